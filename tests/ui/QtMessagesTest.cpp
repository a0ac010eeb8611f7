/*
 * Drives QtMessages against real message boxes on the offscreen platform. Each test opens a box,
 * finds it with BoxUp as the active modal widget, checks its icon, title, text and buttons, then
 * answers it by key or click and waits for the callback. Every box must be gone before the next
 * one opens, or BoxUp would find the old box still active. A test that leaves a box up would also
 * spoil the tests after it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <optional>

#include "PrintQt.h"
#include "QtMessages.h"
#include "WaitFor.h"

namespace bv5 {
namespace {

// The modal box that is up now, if any (once shown, it is the active modal one).
QMessageBox* BoxUp() {
    // Polls for up to 5000 ms. On timeout it returns what the last poll saw, so it returns null
    // when no message box was the active modal widget.
    QMessageBox* box = nullptr;
    test::WaitFor(
        [&] {
            box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            return box != nullptr && box->isVisible();
        },
        5000);
    return box;
}

const QString kTitle = QStringLiteral("Zezuv A8R8 - 2024.0111.1740");

// Each box is opened and the call returns at once, with the box up: nothing
// waits for the operator in a nested event loop. The answer comes later.
TEST(GuiMessages, QuestionDefaultsToYesAndEscapeMeansNo) {
    const std::pair<Qt::Key, MessageAnswer> cases[] = {{Qt::Key_Return, MessageAnswer::Yes},
                                                       {Qt::Key_Escape, MessageAnswer::No}};
    QtMessages messages;
    for (const auto& [key, expected] : cases) {
        // Reset for each case, so the answer from the previous key cannot satisfy the wait below.
        std::optional<MessageAnswer> answer;
        const QString text = QStringLiteral("Voulez-vous vraiment quitter le programme ?");
        messages.askYesNo(kTitle, text, [&answer](MessageAnswer a) { answer = a; });
        EXPECT_FALSE(answer.has_value()) << "the call waited for the answer";
        QMessageBox* box = BoxUp();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->icon(), QMessageBox::Question);
        EXPECT_EQ(box->windowTitle(), kTitle);
        EXPECT_EQ(box->text(), text);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
        ASSERT_NE(box->defaultButton(), nullptr);
        // Return presses the default button, so this check is what lets the Return case expect
        // Yes.
        EXPECT_EQ(box->standardButton(box->defaultButton()), QMessageBox::Yes);
        QTest::keyClick(box, key);
        ASSERT_TRUE(test::WaitFor([&] { return answer.has_value(); }, 5000));
        EXPECT_EQ(*answer, expected);
        // Waiting until no modal widget is left keeps the next iteration's BoxUp from picking up
        // the box just answered.
        EXPECT_TRUE(
            test::WaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 5000));
    }
}

// Qt's own French texts are loaded: the buttons of a question read "Oui" and
// "Non", as in the rest of the window.
TEST(GuiMessages, QuestionButtonsReadInFrench) {
    // The test fails here rather than skipping, so a machine without the translations shows the
    // reason in the message.
    ASSERT_TRUE(InstallQtFrenchTranslations(*QCoreApplication::instance()))
        << "Qt's French translations are missing (Debian package qt6-translations-l10n, "
           "installed by tools/install-deps.sh)";
    QtMessages messages;
    messages.askYesNo(kTitle, QStringLiteral("Voulez-vous vraiment quitter le programme ?"),
                      [](MessageAnswer) {});
    QMessageBox* box = BoxUp();
    ASSERT_NE(box, nullptr);
    // The ampersand marks the mnemonic letter, so it belongs to the expected text.
    EXPECT_EQ(box->button(QMessageBox::Yes)->text(), QStringLiteral("&Oui"));
    EXPECT_EQ(box->button(QMessageBox::No)->text(), QStringLiteral("&Non"));
    // Escape closes the box, so it is not left up for the tests that follow.
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_TRUE(test::WaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 5000));
}

TEST(GuiMessages, NoticesShowTheirIconWithAnOkButtonAndTellWhenClosed) {
    const std::pair<MessageIcon, QMessageBox::Icon> cases[] = {
        {MessageIcon::Critical, QMessageBox::Critical},
        {MessageIcon::Information, QMessageBox::Information},
        {MessageIcon::Question, QMessageBox::Question},
    };
    QtMessages messages;
    for (const auto& [icon, boxIcon] : cases) {
        bool closed = false;
        const QString text = QStringLiteral("Vous devez d'abord stopper la carte GPIO");
        // show returns with the box still open, so the callback is checked as not yet run once the
        // box is found.
        messages.show(icon, kTitle, text, [&closed] { closed = true; });
        QMessageBox* box = BoxUp();
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(closed);
        EXPECT_EQ(box->icon(), boxIcon);
        EXPECT_EQ(box->windowTitle(), kTitle);
        EXPECT_EQ(box->text(), text);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        // The click goes through the Ok button itself, and closed must turn true only after it.
        box->button(QMessageBox::Ok)->click();
        EXPECT_TRUE(test::WaitFor([&] { return closed; }, 5000));
        EXPECT_TRUE(
            test::WaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 5000));
    }
}

}  // namespace
}  // namespace bv5
