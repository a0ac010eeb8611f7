/*
 * Shows operator messages as application-modal boxes that return at once and report through
 * callbacks, and installs Qt's French translations. Each box is created on the heap, parented to
 * the window if it still exists, and handed to Open, which deletes it on close and forwards its
 * finished signal.
 */
#include "QtMessages.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

namespace bv5 {

namespace {
// Information and any value outside the enum fall through to the Information icon.
QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Critical:
            return QMessageBox::Critical;
        case MessageIcon::Question:
            return QMessageBox::Question;
        case MessageIcon::Information:
            break;
    }
    return QMessageBox::Information;
}
}  // namespace

namespace {
// Shows the box application-modal and returns; it deletes itself once closed,
// after telling its result.
void Open(QMessageBox* box, std::function<void(int)> finished) {
    // The callers never keep the box, so closing it is what frees it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    QObject::connect(box, &QMessageBox::finished, box, [finished = std::move(finished)](int r) {
        if (finished) finished(r);
    });
    box->show();
}
}  // namespace

void QtMessages::show(MessageIcon icon, const QString& title, const QString& text,
                      std::function<void()> closed) {
    auto* box = new QMessageBox(BoxIcon(icon), title, text, QMessageBox::Ok, parent_.data());
    box->setDefaultButton(QMessageBox::Ok);
    Open(box, [closed = std::move(closed)](int) {
        if (closed) closed();
    });
}

void QtMessages::askYesNo(const QString& title, const QString& text,
                          std::function<void(MessageAnswer)> answered) {
    auto* box = new QMessageBox(QMessageBox::Question, title, text,
                                QMessageBox::Yes | QMessageBox::No, parent_.data());
    box->setDefaultButton(QMessageBox::Yes);
    // Closing the box without an answer (Escape, the title bar) means No.
    box->setEscapeButton(QMessageBox::No);
    // Reads the clicked button from the box itself; no clicked button gives NoButton, which also
    // counts as No.
    Open(box, [box, answered = std::move(answered)](int) {
        const bool yes = box->standardButton(box->clickedButton()) == QMessageBox::Yes;
        if (answered) answered(yes ? MessageAnswer::Yes : MessageAnswer::No);
    });
}

// The translator is parented to the application, so it lives as long as the application once
// installed; QTranslator tries the most specific French file name first, then falls back to less
// specific ones.
bool InstallQtFrenchTranslations(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::French, QLocale::France), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // Nothing was loaded, so the translator is dropped rather than left attached to the
        // application.
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace bv5
