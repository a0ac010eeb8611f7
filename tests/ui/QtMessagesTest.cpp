#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "PrintQt.h"
#include "QtMessages.h"

namespace bv5 {
namespace {

// What the modal box showed, read once it is up, before `answer` closes it.
struct SeenBox {
    bool seen = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

void AnswerWhenShown(SeenBox& seen, std::function<void(QMessageBox*)> answer) {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &seen, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        seen.seen = true;
        seen.icon = box->icon();
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.buttons = box->standardButtons();
        seen.defaultButton = box->defaultButton() ? box->standardButton(box->defaultButton())
                                                  : QMessageBox::NoButton;
        answer(box);
    });
    poll->start(10);
}

const QString kTitle = QStringLiteral("Zezuv A8R8 - 2024.0111.1740");

struct AskCase {
    Qt::Key key;
    MessageAnswer expected;
};

TEST(GuiMessages, QuestionDefaultsToYesAndEscapeMeansNo) {
    const AskCase cases[] = {{Qt::Key_Return, MessageAnswer::Yes},
                             {Qt::Key_Escape, MessageAnswer::No}};
    QtMessages messages;
    for (const auto& c : cases) {
        SeenBox seen;
        AnswerWhenShown(seen, [&](QMessageBox* box) { QTest::keyClick(box, c.key); });
        const QString text = QStringLiteral("Voulez-vous vraiment quitter le programme ?");
        EXPECT_EQ(messages.askYesNo(kTitle, text), c.expected);
        ASSERT_TRUE(seen.seen);
        EXPECT_EQ(seen.icon, QMessageBox::Question);
        EXPECT_EQ(seen.title, kTitle);
        EXPECT_EQ(seen.text, text);
        EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(seen.defaultButton, QMessageBox::Yes);
    }
}

TEST(GuiMessages, NoticesShowTheirIconWithAnOkButton) {
    const std::pair<MessageIcon, QMessageBox::Icon> cases[] = {
        {MessageIcon::Critical, QMessageBox::Critical},
        {MessageIcon::Information, QMessageBox::Information},
        {MessageIcon::Question, QMessageBox::Question},
    };
    QtMessages messages;
    for (const auto& [icon, boxIcon] : cases) {
        SeenBox seen;
        AnswerWhenShown(seen, [](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
        const QString text = QStringLiteral("Vous devez d'abord stopper la carte GPIO");
        messages.show(icon, kTitle, text);
        ASSERT_TRUE(seen.seen);
        EXPECT_EQ(seen.icon, boxIcon);
        EXPECT_EQ(seen.title, kTitle);
        EXPECT_EQ(seen.text, text);
        EXPECT_EQ(seen.buttons, QMessageBox::Ok);
    }
}

}  // namespace
}  // namespace bv5
