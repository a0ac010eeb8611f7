/*
 * Drives a shown MainWindow over a fresh PanelState, CardSession and StatusBoard with Google Test
 * and QTest, checking captions, layout, enabled and visible states, and the two-way link between
 * widgets and panel values. The GuiWindow fixture connects PanelState::clicked before it builds
 * the window and the window's own signals after, so each test can count which handlers a widget or
 * panel write ran. Panel writes reach some widgets at once and others only at the next refresh, so
 * the latter are polled with eventually(). Widgets are found by object name, built by N as a
 * prefix plus "_" and an index.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <array>
#include <memory>
#include <vector>

#include "CardSession.h"
#include "FramePanel.h"
#include "MainWindow.h"
#include "PanelState.h"
#include "PrintQt.h"
#include "StatusBoard.h"
#include "TabStrip.h"
#include "Version.h"

namespace bv5 {
namespace {

QString N(const char* name) {
    return QString::fromLatin1(name);
}
// Appends "_" and the decimal index, so N("cbxOut", 5) gives "cbxOut_5". Indexed controls in the
// window are named this way.
QString N(const char* name, int index) {
    return N(name) + u'_' + QString::number(index);
}

// Name prefix of the mask boxes of each association row. Row r's box j is kMaskNames[r]_j, and the
// panel addresses the same row as AssociationMask(r). For example, AssociationMask(2) maps to the
// cbxOutAssocieTer boxes.
constexpr const char* kMaskNames[kAssociationRows] = {
    "cbxOutAssocie",    "cbxOutAssocieBis", "cbxOutAssocieTer", "cbxOutAssocieQua",
    "cbxOutAssocieQui", "cbxOutAssocieSex", "cbxOutAssocieSep", "cbxOutAssocieOct"};
// Index of the MyFrameUDP frame that holds each association row. Row 0, the inner tab captioned
// "1", is MyFrameUDP_5 and row 1 is MyFrameUDP_0. Rows 2 to 7 use 6 to 11, so row 3 is
// MyFrameUDP_7.
constexpr int kRowFrames[kAssociationRows] = {5, 0, 6, 7, 8, 9, 10, 11};

// A shown window over a fresh panel whose click signals and window signals
// are recorded.
class GuiWindow : public ::testing::Test {
  protected:
    // The click handler reads the panel value while it runs, so outValueAtClick shows whether the
    // value was stored before clicked was emitted. It is connected before the window exists, so
    // any click the window's construction might cause is also recorded.
    void SetUp() override {
        QObject::connect(&panel, &PanelState::clicked, [this](Control control, int i) {
            if (control == Control::cbxOut) {
                outClicks.push_back(i);
                outValueAtClick.push_back(panel.value(Control::cbxOut, i));
            }
            if (control == Control::CheckEcoute) ++ecouteClicks;
            if (control == Control::cbxBoardNo) ++boardClicks;
        });
        window = std::make_unique<MainWindow>(panel, status);
        QObject::connect(window.get(), &MainWindow::cmdActiveClicked, [this] { ++activeClicks; });
        QObject::connect(window.get(), &MainWindow::cmdExitClicked, [this] { ++exitClicks; });
        QObject::connect(window.get(), &MainWindow::commandSaveClicked,
                         [this](int i) { saves.push_back(i); });
        QObject::connect(window.get(), &MainWindow::closeRequested, [this] { ++closeRequests; });
        window->show();
        // Layout and hit tests need real geometry, so the test stops here if the window never
        // becomes exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Journals, indicators and switches follow the panel at the next refresh
    // (within a frame): waits until the condition holds.
    template <typename F>
    static bool eventually(F condition) {
        // qWaitFor keeps processing events until the condition holds or 5 s pass, and returns the
        // condition's last result.
        return QTest::qWaitFor(condition, 5000);
    }

    // Searches recursively below within, or below the whole window when within is null. A missing
    // child records a non-fatal failure carrying its name and returns nullptr, so callers that
    // must dereference check the result first.
    template <typename W = QWidget>
    W* find(const QString& name, QWidget* within = nullptr) {
        W* widget = (within ? within : window.get())->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }

    PanelState panel;
    // Declared before status because status is built from both panel and session, and members are
    // initialized in declaration order.
    CardSession session;
    StatusBoard status{panel, session};
    std::vector<int> outClicks;
    std::vector<int> outValueAtClick;
    int ecouteClicks = 0;
    int boardClicks = 0;
    int activeClicks = 0;
    int exitClicks = 0;
    std::vector<int> saves;
    int closeRequests = 0;
    // Declared last, so it is destroyed first, before the status board and panel it was built
    // over.
    std::unique_ptr<MainWindow> window;
};

// Every tab caption shows whole, in the bold of the current tab, within the
// window's width.
TEST_F(GuiWindow, EveryTabCaptionShowsWholeWhenCurrent) {
    // The inner strip is searched on page 2 of the main strip, so finding it elsewhere would not
    // count.
    auto* tabsMain = find<TabStrip>(N("SftTabsMain"));
    ASSERT_NE(tabsMain, nullptr);
    for (TabStrip* strip : {tabsMain, find<TabStrip>(N("SftTabsDivers"), tabsMain->page(2))}) {
        ASSERT_NE(strip, nullptr);
        // The current tab is drawn in bold, which is the widest form a caption takes, so the fit
        // is measured in that font.
        QFont bold = strip->font();
        bold.setBold(true);
        const QFontMetrics fm(bold);
        for (int i = 0; i < strip->count(); ++i) {
            strip->setCurrentIndex(i);
            const QRect tab = strip->tabRect(i);
            // The caption is drawn within the tab less its two border pixels,
            // elided when it does not fit.
            EXPECT_EQ(fm.elidedText(strip->tabText(i), Qt::ElideRight, tab.width() - 2),
                      strip->tabText(i))
                << strip->tabText(i).toStdString() << " is cut in a tab of " << tab.width();
            // The tab must also end inside the strip itself, not only fit its caption.
            EXPECT_LE(tab.right(), strip->width() - 1) << strip->tabText(i).toStdString();
        }
        // Leaves each strip back on its first tab once all its tabs have been checked.
        strip->setCurrentIndex(0);
    }
}

TEST_F(GuiWindow, TabsFramesAndButtonsCarryTheirCaptions) {
    EXPECT_EQ(window->objectName(), N("Frm_Main"));
    // The window has this fixed size, and the caption tests above rely on it.
    EXPECT_EQ(window->size(), QSize(219, 349));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Brontavo Zezuv A8R8"));
    // Writing the Caption control in the panel retitles the window.
    panel.setText(Control::Caption, WindowCaption());
    EXPECT_EQ(window->windowTitle(), WindowCaption());

    auto* tabsMain = find<TabStrip>(N("SftTabsMain"));
    ASSERT_NE(tabsMain, nullptr);
    const QStringList mainTabs = {QStringLiteral("Général"), QStringLiteral("Réseau"),
                                  QStringLiteral("Divers"), QStringLiteral("Traitement")};
    ASSERT_EQ(tabsMain->count(), mainTabs.size());
    for (int i = 0; i < tabsMain->count(); ++i) EXPECT_EQ(tabsMain->tabText(i), mainTabs.at(i));

    auto* tabsDivers = find<TabStrip>(N("SftTabsDivers"), tabsMain->page(2));
    ASSERT_NE(tabsDivers, nullptr);
    ASSERT_EQ(tabsDivers->count(), kAssociationRows);

    struct FrameCase {
        QString name;
        QString caption;
        QWidget* page;  // the tab page that holds the frame
    };
    // Each frame is searched only inside its own tab page, so a frame placed on the wrong page
    // fails even if the name exists.
    std::vector<FrameCase> frames = {
        {N("MyFrameOutput"), QStringLiteral("Output"), tabsMain->page(0)},
        {N("MyFrameInput"), QStringLiteral("Input"), tabsMain->page(0)},
        {N("MyFrameUDP", 2), QStringLiteral("Adresse d'écoute"), tabsMain->page(1)},
        {N("MyFrameUDP", 1), QStringLiteral("Adresses de réponse"), tabsMain->page(1)},
        {N("MyFrameUDP", 3), QStringLiteral("Données arrivées"), tabsMain->page(3)},
        {N("MyFrameUDP", 4), QStringLiteral("Données traitées"), tabsMain->page(3)},
    };
    // Inner tabs are captioned 1 to 8. Row r's frame comes from kRowFrames, so for r = 0 the test
    // expects MyFrameUDP_5 captioned "Contacts associés 1" on inner page 0.
    for (int r = 0; r < kAssociationRows; ++r) {
        EXPECT_EQ(tabsDivers->tabText(r), QString::number(r + 1));
        frames.push_back({N("MyFrameUDP", kRowFrames[r]),
                          QStringLiteral("Contacts associés %1").arg(r + 1), tabsDivers->page(r)});
    }
    for (const auto& f : frames) {
        auto* frame = find<FramePanel>(f.name, f.page);
        // find has already reported a missing frame, so the caption check is skipped to avoid
        // dereferencing null.
        if (frame) {
            EXPECT_EQ(frame->caption(), f.caption) << f.name.toStdString();
        }
    }

    struct ButtonCase {
        QString name;
        QString caption;
        QWidget* within;
    };
    const ButtonCase buttons[] = {
        {N("cmdActive"), QStringLiteral("Activer"), window.get()},
        {N("cmdExit"), QStringLiteral("Quitter"), window.get()},
        {N("CommandSave", 0), QStringLiteral("Sauvegarder"), tabsMain->page(1)},
        {N("CommandSave", 1), QStringLiteral("Sauvegarder"), tabsMain->page(2)},
    };
    for (const auto& b : buttons) {
        auto* button = find<QPushButton>(b.name, b.within);
        if (button) {
            EXPECT_EQ(button->text(), b.caption) << b.name.toStdString();
        }
    }
    EXPECT_EQ(find<QCheckBox>(N("CheckEcoute"))->text(), QStringLiteral("Activer"));
    // Switches and indicators are bare boxes; their numbers stand in labels.
    EXPECT_TRUE(find<QCheckBox>(N("cbxOut", 0))->text().isEmpty());
    // Label numbers are not always the label's index. lblOut_16+k labels reply row k, so lblOut_23
    // reads 7. lblOut_24+r·kChannels+j labels mask j of row r, so index 24+16+9 reads 9.
    EXPECT_EQ(find<QLabel>(N("lblOut", 15))->text(), N("15"));
    EXPECT_EQ(find<QLabel>(N("lblOut", 23))->text(), N("7"));
    EXPECT_EQ(find<QLabel>(N("lblOut", 24 + 16 + 9))->text(), N("9"));
}

TEST_F(GuiWindow, EachFrameHoldsItsOwnControls) {
    struct Holds {
        QString frame;
        QStringList inside;
        QStringList notInside;
    };
    // The loops below extend these cases by position: [1] is the output frame, [2] the input frame
    // and [4] the reply frame MyFrameUDP_1. Reordering this list would put their controls in the
    // wrong frames.
    std::vector<Holds> cases = {
        {N("MyFrameR8U8"), {N("cbxBoardNo"), N("MyFrameOutput"), N("MyFrameInput")}, {}},
        {N("MyFrameOutput"), {N("cbxOutputPort")}, {N("cbxInputPort"), N("cbxIn_0")}},
        {N("MyFrameInput"), {N("cbxInputPort")}, {N("cbxOutputPort"), N("cbxOut_0")}},
        {N("MyFrameUDP", 2),
         {N("CheckEcoute"), N("TexteAdresseEcoute"), N("TextePortEcoute")},
         {N("TexteAdresseReponse_0")}},
        {N("MyFrameUDP", 1), {}, {N("TexteAdresseEcoute"), N("CheckEcoute")}},
        {N("MyFrameUDP", 3), {N("ListeData_0")}, {N("ListeData_1")}},
        {N("MyFrameUDP", 4), {N("ListeData_1")}, {N("ListeData_0")}},
    };
    for (int i = 0; i < kChannels; ++i) {
        cases[1].inside << N("cbxOut", i) << N("lblOut", i);
        cases[2].inside << N("cbxIn", i) << N("lblIn", i);
    }
    for (int k = 0; k < kReplyRows; ++k) {
        cases[4].inside << N("TexteAdresseReponse", k) << N("TextePortReponse", k)
                        << N("lblOut", 16 + k);
    }
    // Each association row's frame must hold its own combo, masks and mask labels, and none of the
    // other rows' combos or first mask boxes. This catches rows that were built into a shared
    // frame.
    for (int r = 0; r < kAssociationRows; ++r) {
        Holds row{N("MyFrameUDP", kRowFrames[r]), {N("ComboContactAssocie", r)}, {}};
        for (int j = 0; j < kChannels; ++j) {
            row.inside << N(kMaskNames[r], j) << N("lblOut", 24 + r * kChannels + j);
        }
        for (int other = 0; other < kAssociationRows; ++other) {
            if (other == r) continue;
            row.notInside << N("ComboContactAssocie", other) << N(kMaskNames[other], 0);
        }
        cases.push_back(row);
    }

    for (const auto& c : cases) {
        auto* frame = find<FramePanel>(c.frame);
        // Stops at the first missing frame, since findChild cannot be called on null.
        ASSERT_NE(frame, nullptr);
        for (const QString& name : c.inside) {
            EXPECT_NE(frame->findChild<QWidget*>(name), nullptr)
                << name.toStdString() << " in " << c.frame.toStdString();
        }
        for (const QString& name : c.notInside) {
            EXPECT_EQ(frame->findChild<QWidget*>(name), nullptr)
                << name.toStdString() << " not in " << c.frame.toStdString();
        }
    }
    // The never shown arrival queue has no widget.
    EXPECT_EQ(window->findChild<QWidget*>(N("ListeDataArrival")), nullptr);
}

TEST_F(GuiWindow, SwitchesSitInTwoRowsOfEightUnderTheirNumbers) {
    auto* output = find<FramePanel>(N("MyFrameOutput"));
    auto* port = find<QComboBox>(N("cbxOutputPort"), output);
    ASSERT_TRUE(output && port);
    // The port list sits at the right end of the caption band.
    EXPECT_LE(port->geometry().bottom(), output->bandHeight());
    EXPECT_GT(port->geometry().left(), output->width() / 2);

    for (const char* prefix : {"cbxOut", "cbxIn"}) {
        // Pairs each box prefix with its label prefix. The comparison goes through QByteArray so
        // it compares text, not pointers.
        const char* labelPrefix = QByteArray(prefix) == "cbxOut" ? "lblOut" : "lblIn";
        for (int i = 0; i < kChannels; ++i) {
            const QRect box = find(N(prefix, i))->geometry();
            const QRect label = find(N(labelPrefix, i))->geometry();
            // Box i shares a column with box i % 8 of the first row. For example, box 9 must line
            // up with box 1 and sit at least 30 px below it.
            const QRect first = find(N(prefix, i % 8))->geometry();
            EXPECT_EQ(label.center().x(), box.center().x()) << prefix << i;
            EXPECT_LT(label.bottom(), box.top()) << prefix << i;
            EXPECT_EQ(box.left(), first.left()) << prefix << i;  // same column
            // Within a row, each box has the same top as its left neighbour and starts after that
            // neighbour's right edge.
            if (i % 8 > 0) {
                const QRect left = find(N(prefix, i - 1))->geometry();
                EXPECT_EQ(box.top(), left.top()) << prefix << i;
                EXPECT_GT(box.left(), left.right()) << prefix << i;
            }
            if (i >= 8) {
                EXPECT_GE(box.top() - first.top(), 30) << prefix << i;
            }
        }
    }

    // Reply rows use the columns and widths of the listening address and port.
    const QWidget* page = find<TabStrip>(N("SftTabsMain"))->page(1);
    // Maps each field's origin into page 1's coordinates, because the listening fields and the
    // reply fields sit in different frames. A negative k means the name carries no index.
    auto inPage = [&](const char* name, int k = -1) {
        QWidget* w = find(k < 0 ? N(name) : N(name, k));
        return QRect(w->mapTo(page, QPoint(0, 0)), w->size());
    };
    const QRect address = inPage("TexteAdresseEcoute");
    const QRect portEcoute = inPage("TextePortEcoute");
    EXPECT_GT(address.width(), portEcoute.width());
    for (int k = 0; k < kReplyRows; ++k) {
        const QRect a = inPage("TexteAdresseReponse", k);
        const QRect p = inPage("TextePortReponse", k);
        EXPECT_EQ(a.left(), address.left()) << k;
        EXPECT_EQ(a.width(), address.width()) << k;
        EXPECT_EQ(p.left(), portEcoute.left()) << k;
        EXPECT_EQ(p.width(), portEcoute.width()) << k;
        if (k > 0) {
            EXPECT_GT(a.top(), inPage("TexteAdresseReponse", k - 1).bottom()) << k;
        }
    }
}

TEST_F(GuiWindow, HiddenSwitchesLeaveTheirPlacesEmpty) {
    const char* names[] = {"cbxOut", "lblOut", "cbxIn", "lblIn"};
    std::vector<QRect> before;
    for (const char* name : names) {
        // Records the first-row geometry of all four kinds, in the same name and index order that
        // the later loop reads it back.
        for (int i = 0; i < 8; ++i) before.push_back(find(N(name, i))->geometry());
    }

    for (int i = 8; i < kChannels; ++i) {
        panel.setVisible(Control::cbxOut, i, false);
        panel.setVisible(Control::lblOut, i, false);
        panel.setVisible(Control::cbxIn, i, false);
        panel.setVisible(Control::lblIn, i, false);
    }
    // Runs any pending layout, so a reflow caused by hiding the second row would show up in the
    // geometry comparison.
    QCoreApplication::processEvents();

    std::size_t n = 0;
    for (const char* name : names) {
        for (int i = 0; i < kChannels; ++i) {
            QWidget* w = find(N(name, i));
            // Only indices 8 and up were hidden. The first row must also keep its exact place,
            // which means the hidden boxes still hold their space.
            EXPECT_EQ(w->isHidden(), i >= 8) << name << i;
            if (i < 8) {
                EXPECT_EQ(w->geometry(), before[n++]) << name << i;
            }
        }
    }

    // Showing one box again does not touch its label, which was hidden separately.
    panel.setVisible(Control::cbxOut, 12, true);
    EXPECT_FALSE(find(N("cbxOut", 12))->isHidden());
    EXPECT_TRUE(find(N("lblOut", 12))->isHidden());  // labels follow only their own state
}

TEST_F(GuiWindow, DisabledOutputFrameRefusesClicks) {
    auto* box = find<QCheckBox>(N("cbxOut", 0));
    ASSERT_NE(box, nullptr);
    // The card is stopped when the window is created: both frames disabled.
    EXPECT_FALSE(find(N("MyFrameOutput"))->isEnabled());
    EXPECT_FALSE(find(N("MyFrameInput"))->isEnabled());
    // Tries both a mouse click and the space key, since a disabled parent frame must block both.
    QTest::mouseClick(box, Qt::LeftButton);
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 0);
    EXPECT_TRUE(outClicks.empty());
    EXPECT_FALSE(box->isChecked());

    // Enabling the frame in the panel enables its child boxes at once, with no refresh wait.
    panel.setEnabled(Control::MyFrameOutput, true);
    EXPECT_TRUE(box->isEnabled());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 1);
    EXPECT_EQ(outClicks, std::vector<int>{0});

    // Disabling the frame again makes a click leave the stored 1 and run no handler.
    panel.setEnabled(Control::MyFrameOutput, false);
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 1);
    EXPECT_EQ(outClicks.size(), 1u);
}

TEST_F(GuiWindow, OperatorClickOnASwitchRunsItsHandlerWithTheNewValue) {
    panel.setEnabled(Control::MyFrameOutput, true);
    auto* box = find<QCheckBox>(N("cbxOut", 11));
    // Each click toggles the stored value and runs the handler once, so two clicks give 1 then 0
    // with channel 11 recorded twice.
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_EQ(panel.value(Control::cbxOut, 11), 1);
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_EQ(panel.value(Control::cbxOut, 11), 0);
    EXPECT_EQ(outClicks, (std::vector<int>{11, 11}));
    EXPECT_EQ(outValueAtClick, (std::vector<int>{1, 0}));  // value set before the handler
    // A click changes only its own channel.
    for (int i = 0; i < kChannels; ++i) {
        if (i != 11) {
            EXPECT_EQ(panel.value(Control::cbxOut, i), 0) << i;
        }
    }

    // Input indicators only show what the card reads.
    panel.setEnabled(Control::MyFrameInput, true);
    // A click on an input box, even in an enabled frame, changes neither the value nor the check
    // state.
    QTest::mouseClick(find(N("cbxIn", 2)), Qt::LeftButton);
    EXPECT_EQ(panel.value(Control::cbxIn, 2), 0);
    EXPECT_FALSE(find<QCheckBox>(N("cbxIn", 2))->isChecked());
}

TEST_F(GuiWindow, PanelChangesShowWithoutEchoingBack) {
    QSignalSpy changes(&panel, &PanelState::changed);

    // A panel write also runs the click handler, the same way an operator click does. The box
    // itself only catches up at the next refresh, hence the wait.
    panel.setValue(Control::cbxOut, 5, 1);
    EXPECT_EQ(outClicks, std::vector<int>{5});
    auto* out5 = find<QCheckBox>(N("cbxOut", 5));
    EXPECT_TRUE(eventually([&] { return out5->isChecked(); }));

    panel.setValue(Control::CheckEcoute, 1);
    // The listening checkbox updates at once, without waiting for a refresh.
    EXPECT_TRUE(find<QCheckBox>(N("CheckEcoute"))->isChecked());
    EXPECT_EQ(ecouteClicks, 1);

    panel.setValue(Control::cbxIn, 3, 1);
    auto* in3 = find<QCheckBox>(N("cbxIn", 3));
    EXPECT_TRUE(eventually([&] { return in3->isChecked(); }));

    // Filling an empty list selects nothing and runs no handler.
    auto* boards = find<QComboBox>(N("cbxBoardNo"));
    // Appending items leaves the index at -1 and runs no handler. Only the setValue that follows
    // selects an item and counts one board click.
    panel.addItem(Control::cbxBoardNo, QStringLiteral("carte 0"));
    panel.addItem(Control::cbxBoardNo, QStringLiteral("carte 1"));
    EXPECT_EQ(boards->count(), 2);
    EXPECT_EQ(boards->currentIndex(), -1);
    EXPECT_EQ(panel.value(Control::cbxBoardNo), -1);
    EXPECT_EQ(boardClicks, 0);
    panel.setValue(Control::cbxBoardNo, 1);
    EXPECT_EQ(boards->currentIndex(), 1);
    EXPECT_EQ(boardClicks, 1);
    // Emptying the list runs no handler either, so boardClicks stays 1.
    panel.setItems(Control::cbxBoardNo, {});
    EXPECT_EQ(boards->count(), 0);
    EXPECT_EQ(boardClicks, 1);

    // The text is shown exactly as written, spaces included.
    panel.setText(Control::TexteAdresseEcoute, QStringLiteral(" 192.168.1.10 "));
    EXPECT_EQ(find<QLineEdit>(N("TexteAdresseEcoute"))->text(), QStringLiteral(" 192.168.1.10 "));
    panel.setText(Control::TextePortReponse, 6, QStringLiteral("5000"));
    EXPECT_EQ(find<QLineEdit>(N("TextePortReponse", 6))->text(), QStringLiteral("5000"));

    panel.addItem(Control::ComboContactAssocie, 2, QStringLiteral("Aucun"));
    panel.addItem(Control::ComboContactAssocie, 2, QStringLiteral("Port 00"));
    panel.setValue(Control::ComboContactAssocie, 2, 1);
    EXPECT_EQ(find<QComboBox>(N("ComboContactAssocie", 2))->currentText(),
              QStringLiteral("Port 00"));
    // A mask value of 2 is shown in the box's third, partially checked state.
    panel.setValue(AssociationMask(2), 5, 2);  // third state, as a loaded digit 2
    EXPECT_EQ(find<QCheckBox>(N("cbxOutAssocieTer", 5))->checkState(), Qt::PartiallyChecked);
    panel.setValue(AssociationMask(7), 15, 1);
    EXPECT_TRUE(find<QCheckBox>(N("cbxOutAssocieOct", 15))->isChecked());

    // One change signal per write (14 writes above): the widgets wrote nothing back.
    EXPECT_EQ(changes.count(), 14);
    EXPECT_EQ(outClicks.size(), 1u);
    EXPECT_EQ(ecouteClicks, 1);
}

TEST_F(GuiWindow, StatesFollowThePanel) {
    panel.setText(Control::cmdActive, kCaptionStopper);
    panel.setEnabled(Control::cmdActive, true);
    panel.setEnabled(Control::cmdExit, false);
    panel.setEnabled(Control::cbxInputPort, false);
    panel.setEnabled(Control::TexteAdresseEcoute, false);
    panel.setEnabled(Control::MyFrameInput, true);
    auto* active = find<QPushButton>(N("cmdActive"));
    EXPECT_EQ(active->text(), QStringLiteral("Stopper"));
    EXPECT_TRUE(active->isEnabled());
    EXPECT_FALSE(find(N("cmdExit"))->isEnabled());
    EXPECT_FALSE(find(N("cbxInputPort"))->isEnabled());
    // The port lists sit in their frames' caption bands: each follows its own
    // state within the frame, and the frame's state on top of it.
    EXPECT_TRUE(find(N("cbxOutputPort"))->isEnabledTo(find(N("MyFrameOutput"))));
    EXPECT_FALSE(find(N("cbxOutputPort"))->isEnabled());
    EXPECT_FALSE(find(N("TexteAdresseEcoute"))->isEnabled());
    EXPECT_TRUE(find(N("TextePortEcoute"))->isEnabled());
    EXPECT_TRUE(find(N("MyFrameInput"))->isEnabled());
    EXPECT_FALSE(find(N("MyFrameOutput"))->isEnabled());

    QTest::mouseClick(active, Qt::LeftButton);
    QTest::mouseClick(find(N("cmdExit")), Qt::LeftButton);  // disabled: nothing
    EXPECT_EQ(activeClicks, 1);
    EXPECT_EQ(exitClicks, 0);
    panel.setEnabled(Control::cmdExit, true);
    QTest::mouseClick(find(N("cmdExit")), Qt::LeftButton);
    EXPECT_EQ(exitClicks, 1);
}

// Inputs the card could not read are shown as unknown, not as the last values;
// an output the card reads back otherwise shows what it reads, marked: the
// window takes both from the status snapshot.
TEST_F(GuiWindow, StaleInputsAndOutputsThatDoNotFollowAreShownSo) {
    // Sets one input and one output, then checks how the status snapshot changes only their
    // display.
    panel.setValue(Control::cbxIn, 2, 1);
    panel.setValue(Control::cbxOut, 5, 1);
    auto* in2 = find<QCheckBox>(N("cbxIn", 2));
    auto* out5 = find<QCheckBox>(N("cbxOut", 5));
    // Waits 40 ms so a refresh has run before the check state is read.
    auto shown = [](QCheckBox* box) {
        QTest::qWait(40);  // past the refresh of the frame
        return box->checkState();
    };
    EXPECT_EQ(shown(in2), Qt::Checked);

    // While the session is away, input boxes are shown partially checked with a tooltip carrying
    // the time of the last reading.
    session.setAway(true, QDateTime(QDate(2026, 12, 17), QTime(9, 30, 5)));
    EXPECT_EQ(shown(in2), Qt::PartiallyChecked);
    EXPECT_TRUE(in2->toolTip().contains(QStringLiteral("09:30:05")))
        << in2->toolTip().toStdString();
    EXPECT_EQ(panel.value(Control::cbxIn, 2), 1) << "the value itself is kept";
    // Once the session is back, the box shows the stored value again and its tooltip is cleared.
    session.setAway(false);
    EXPECT_EQ(shown(in2), Qt::Checked);
    EXPECT_TRUE(in2->toolTip().isEmpty());

    // With bit 5 set in the third argument and clear in the second, output 5 is shown unchecked
    // and gets a tooltip and a style sheet, even though its panel value is 1. Moving the bit into
    // the second argument shows it checked and clears the style.
    session.setReadBack(true, 0, 1U << 5, 1);
    EXPECT_EQ(shown(out5), Qt::Unchecked);
    EXPECT_EQ(out5->toolTip(), QStringLiteral("Commandée active, relue inactive"));
    EXPECT_FALSE(out5->styleSheet().isEmpty());
    session.setReadBack(true, 1U << 5, 0, 1);
    EXPECT_EQ(shown(out5), Qt::Checked);
    EXPECT_TRUE(out5->styleSheet().isEmpty());
}

TEST_F(GuiWindow, OperatorEditsReachThePanelAtOnce) {
    // Switching the panel to tab 1 shows the page with the address fields, so the key presses can
    // reach them.
    panel.setValue(Control::SftTabsMain, 1);
    auto* address = find<QLineEdit>(N("TexteAdresseReponse", 3));
    ASSERT_TRUE(address->isVisible());
    // Each keystroke is written to the panel at once, so deleting the last character gives the
    // shortened text with no further event.
    QTest::keyClicks(address, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(panel.text(Control::TexteAdresseReponse, 3), QStringLiteral("10.0.0.9"));
    QTest::keyClick(address, Qt::Key_Backspace);
    EXPECT_EQ(panel.text(Control::TexteAdresseReponse, 3), QStringLiteral("10.0.0."));

    auto* port = find<QLineEdit>(N("TextePortEcoute"));
    QTest::keyClicks(port, QStringLiteral(" 5000 "));
    EXPECT_EQ(panel.text(Control::TextePortEcoute), QStringLiteral(" 5000 "));  // untrimmed

    // A click on the listening box stores 1 and runs its handler once.
    QTest::mouseClick(find(N("CheckEcoute")), Qt::LeftButton);
    EXPECT_EQ(panel.value(Control::CheckEcoute), 1);
    EXPECT_EQ(ecouteClicks, 1);

    // The save button on page 1 emits commandSaveClicked with index 0.
    QTest::mouseClick(find(N("CommandSave", 0)), Qt::LeftButton);
    EXPECT_EQ(saves, std::vector<int>{0});
}

TEST_F(GuiWindow, OperatorPicksReachThePanel) {
    for (const char* item : {"carte 0", "carte 1"}) panel.addItem(Control::cbxBoardNo, N(item));
    // Selecting item 0 through the panel already counts one board click, which the key press then
    // adds to.
    panel.setValue(Control::cbxBoardNo, 0);
    ASSERT_EQ(boardClicks, 1);
    auto* boards = find<QComboBox>(N("cbxBoardNo"));
    boards->setFocus();
    // The Down key moves the non-editable combo to item 1, and that writes the panel and runs the
    // handler a second time.
    QTest::keyClick(boards, Qt::Key_Down);
    EXPECT_EQ(panel.value(Control::cbxBoardNo), 1);
    EXPECT_EQ(boardClicks, 2);
    EXPECT_FALSE(boards->isEditable());

    // The association grid on the tab "Divers", row 3 on its own inner tab.
    auto* tabsMain = find<TabStrip>(N("SftTabsMain"));
    // Clicking a tab's centre sets SftTabsMain and shows only that page.
    QTest::mouseClick(tabsMain, Qt::LeftButton, {}, tabsMain->tabRect(2).center());
    EXPECT_EQ(panel.value(Control::SftTabsMain), 2);
    EXPECT_TRUE(tabsMain->page(2)->isVisible());
    EXPECT_FALSE(tabsMain->page(0)->isVisible());

    auto* tabsDivers = find<TabStrip>(N("SftTabsDivers"));
    EXPECT_TRUE(find(N("MyFrameUDP", 5))->isVisible());  // row "1" first
    QTest::mouseClick(tabsDivers, Qt::LeftButton, {}, tabsDivers->tabRect(3).center());
    EXPECT_EQ(panel.value(Control::SftTabsDivers), 3);
    EXPECT_TRUE(find(N("MyFrameUDP", 7))->isVisible());
    EXPECT_FALSE(find(N("MyFrameUDP", 5))->isVisible());

    for (const char* item : {"Aucun", "Port 00", "Port 01"}) {
        panel.addItem(Control::ComboContactAssocie, 3, N(item));
    }
    panel.setValue(Control::ComboContactAssocie, 3, 0);
    auto* contact = find<QComboBox>(N("ComboContactAssocie", 3));
    contact->setFocus();
    // Two Down presses from item 0 move the contact combo to item 2.
    QTest::keyClick(contact, Qt::Key_Down);
    QTest::keyClick(contact, Qt::Key_Down);
    EXPECT_EQ(panel.value(Control::ComboContactAssocie, 3), 2);

    auto* mask = find<QCheckBox>(N("cbxOutAssocieQua", 9));
    QTest::mouseClick(mask, Qt::LeftButton);
    EXPECT_EQ(panel.value(AssociationMask(3), 9), 1);
    // A box in its third state goes to checked on a click, then unchecked.
    panel.setValue(AssociationMask(3), 10, 2);
    auto* third = find<QCheckBox>(N("cbxOutAssocieQua", 10));
    QTest::mouseClick(third, Qt::LeftButton);
    EXPECT_EQ(panel.value(AssociationMask(3), 10), 1);
    QTest::mouseClick(third, Qt::LeftButton);
    EXPECT_EQ(panel.value(AssociationMask(3), 10), 0);
    QTest::mouseClick(third, Qt::LeftButton);
    EXPECT_EQ(panel.value(AssociationMask(3), 10), 1);
    EXPECT_EQ(third->checkState(), Qt::Checked);

    // The save button on the Divers page emits commandSaveClicked with index 1.
    QTest::mouseClick(find(N("CommandSave", 1)), Qt::LeftButton);
    EXPECT_EQ(saves, std::vector<int>{1});
    // Tab switches and grid edits ran no card handler.
    EXPECT_TRUE(outClicks.empty());
    EXPECT_EQ(boardClicks, 2);
}

// Copies the items' texts in row order, so they can be compared with the journal list held by the
// panel.
QStringList Lines(const QListWidget* list) {
    QStringList lines;
    for (int row = 0; row < list->count(); ++row) lines.append(list->item(row)->text());
    return lines;
}

TEST_F(GuiWindow, JournalsShowThePanelLinesNewestFirst) {
    // A fixed clock makes every journal line start with the same time prefix.
    panel.journalClock = [] { return QTime(8, 5, 9); };
    auto* processed = find<QListWidget>(N("ListeData", 1));
    auto* arrived = find<QListWidget>(N("ListeData", 0));
    // Batches of lines between two refreshes: a few on top, up to the full
    // journal, past it (emptied, then fewer lines than shown), emptied and
    // refilled beyond what was shown, and identical lines.
    int n = 0;
    // The batch sizes make the journal grow, overflow and drop old lines between refreshes, and
    // the whole view is compared with the panel after each batch.
    for (const int batch : {1, 1, 7, 60, 32, 1, 1, 150, 99, 3, 101, 120, 5}) {
        for (int k = 0; k < batch; ++k, ++n) {
            // Every 40th line repeats an earlier one: lines need not be unique.
            panel.addJournalLine(1, QStringLiteral("m%1").arg(n % 40 == 7 ? 7 : n));
        }
        ASSERT_TRUE(eventually([&] {
            return Lines(processed) == panel.items(Control::ListeData, 1);
        })) << "after "
            << n << " lines: " << processed->count() << " shown, "
            << panel.items(Control::ListeData, 1).size() << " in the journal";
    }
    // The first row of the view equals the first line the panel holds, so the view shows the
    // panel's order unchanged.
    EXPECT_EQ(processed->item(0)->text(), panel.items(Control::ListeData, 1).first());
    EXPECT_TRUE(processed->item(0)->text().startsWith(QStringLiteral("08:05:09: m")));
    // All lines went to journal 1, so journal 0's view stays empty.
    EXPECT_EQ(arrived->count(), 0);
}

// A burst the way the polling cycle runs it: per message a line in each
// journal and a switch changed, window events let run after each one, and the
// input indicators written once per 50 ms tick. The views show every line and
// the final states, but are refreshed a bounded number of times: at most once
// per frame, not once per message.
TEST_F(GuiWindow, BurstRefreshesTheViewsAtMostOncePerFrame) {
    panel.journalClock = [] { return QTime(23, 59, 58); };
    std::array<QListWidget*, 2> journals = {find<QListWidget>(N("ListeData", 0)),
                                            find<QListWidget>(N("ListeData", 1))};
    // Counts the paints of the switches and indicators on the tab shown, and
    // every change to a journal's rows (it reaches the view through its model).
    // Its connections and filters end with it, before the window goes.
    ASSERT_EQ(panel.value(Control::SftTabsMain), 0);
    // Paint events are counted and passed on unchanged, since the filter returns false. Model
    // signals are connected with counter as the context object, so they drop when counter is
    // destroyed.
    struct Counter : QObject {
        int paints = 0;
        int modelUpdates = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    for (QListWidget* list : journals) {
        QAbstractItemModel* model = list->model();
        const auto count = [&counter] { ++counter.modelUpdates; };
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &counter, count);
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &counter, count);
        QObject::connect(model, &QAbstractItemModel::modelReset, &counter, count);
        QObject::connect(model, &QAbstractItemModel::layoutChanged, &counter, count);
    }
    // Watches channels 0 to 3 of both kinds, which makes the eight boxes used in the paint bound.
    for (int i = 0; i < 4; ++i) {
        find(N("cbxOut", i))->installEventFilter(&counter);
        find(N("cbxIn", i))->installEventFilter(&counter);
    }

    constexpr int kMessages = 3000;
    QElapsedTimer clock;
    clock.start();
    for (int m = 1; m <= kMessages; ++m) {
        // Message m toggles output m % 4. The letter A+m%4 names the channel, followed by the
        // value it is about to receive.
        const QString command = QStringLiteral("R8U8Out:%1%2")
                                    .arg(QChar(u'A' + m % 4))
                                    .arg(panel.value(Control::cbxOut, m % 4) == 0 ? 1 : 0);
        panel.addJournalLine(0, command);
        panel.addJournalLine(1, command);
        panel.setValue(Control::cbxOut, m % 4, panel.value(Control::cbxOut, m % 4) == 0 ? 1 : 0);
        // Every 25th message writes input (m/25) % 4 with the value (m/100) % 2.
        if (m % 25 == 0) panel.setValue(Control::cbxIn, (m / 25) % 4, (m / 100) % 2);
        // Lets queued window events run after each message, as the polling cycle does, so
        // refreshes can fall in the middle of the burst.
        QCoreApplication::processEvents();
    }
    const bool shown = eventually([&] {
        for (int i = 0; i < 2; ++i) {
            if (Lines(journals[static_cast<std::size_t>(i)]) != panel.items(Control::ListeData, i))
                return false;
        }
        for (int i = 0; i < kChannels; ++i) {
            if (find<QCheckBox>(N("cbxOut", i))->isChecked() !=
                    (panel.value(Control::cbxOut, i) == 1) ||
                find<QCheckBox>(N("cbxIn", i))->isChecked() !=
                    (panel.value(Control::cbxIn, i) == 1)) {
                return false;
            }
        }
        return true;
    });
    // Let a last repaint land before counting.
    QTest::qWait(50);
    // The elapsed time covers the burst and the wait, and it sets the refresh budget below.
    const qint64 elapsedMs = clock.elapsed();

    // Every line the journals hold and every final state is on screen.
    EXPECT_TRUE(shown);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Lines(journals[static_cast<std::size_t>(i)]), panel.items(Control::ListeData, i))
            << i;
    }
    // The last message, m = 3000, toggled channel 0, so the newest line names A and its current
    // value.
    EXPECT_EQ(journals[1]->item(0)->text(),
              QStringLiteral("23:59:58: R8U8Out:A%1").arg(panel.value(Control::cbxOut, 0)));
    for (int i = 0; i < kChannels; ++i) {
        EXPECT_EQ(find<QCheckBox>(N("cbxOut", i))->isChecked(),
                  panel.value(Control::cbxOut, i) == 1)
            << i;
        EXPECT_EQ(find<QCheckBox>(N("cbxIn", i))->isChecked(), panel.value(Control::cbxIn, i) == 1)
            << i;
    }
    // The last ticks left inputs 1 to 3 on and input 0 off.
    EXPECT_EQ((std::array{panel.value(Control::cbxIn, 0), panel.value(Control::cbxIn, 1),
                          panel.value(Control::cbxIn, 2), panel.value(Control::cbxIn, 3)}),
              (std::array{0, 1, 1, 1}));

    // At most one refresh per 16 ms frame that passed (plus the first and the
    // last); a refresh changes each journal at most twice (emptied, refilled)
    // and paints each of the eight watched boxes at most once, with room for
    // one extra repaint per box.
    const qint64 refreshes = elapsedMs / 16 + 2;
    EXPECT_LE(counter.modelUpdates, refreshes * 2 * 2)
        << kMessages << " messages in " << elapsedMs << " ms";
    EXPECT_LE(counter.paints, (refreshes + 1) * 8)
        << kMessages << " messages in " << elapsedMs << " ms";
}

// The window never closes itself: its close command goes to the application,
// which ends the program or says why not.
TEST_F(GuiWindow, CloseCommandIsHandedToTheApplication) {
    // close() returns false because the window refuses the close. It stays shown and emits
    // closeRequested exactly once.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(closeRequests, 1);
}

}  // namespace
}  // namespace bv5
