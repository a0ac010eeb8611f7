/*
 * Exercises PanelState, the store of control values, texts, items and enabled and visible flags,
 * read and written by Control and index. A setValue that really changes a value runs that
 * control's clicked handler, if it has one. setValueQuietly and setItems change values without
 * running any handler. Every real change of any property emits changed once, with the control and
 * index. A write outside a control's range returns false and leaves the state and both signals
 * untouched.
 */
#include <gtest/gtest.h>

#include "PanelState.h"

using namespace bv5;

namespace {

// Every clicked signal while it lives, with the control's value as the
// handler sees it.
struct Clicks {
    // The connection is tied to context, so it ends when this Clicks is destroyed; each loop pass
    // below therefore counts only its own case.
    explicit Clicks(PanelState& p) {
        QObject::connect(&p, &PanelState::clicked, &context, [this, &p](Control c, int i) {
            // Reading the value inside the handler shows the new value is already stored when
            // clicked is emitted.
            seen.push_back({c, i, p.value(c, i)});
        });
    }
    struct Click {
        Control control;
        int index;
        int valueSeen;
        bool operator==(const Click&) const = default;
    };
    std::vector<Click> seen;
    // Declared after seen, so it is destroyed first, and the handler is disconnected before the
    // vector it appends to goes away.
    QObject context;
};

}  // namespace

TEST(PanelState, StartsAsTheWindowIsCreated) {
    PanelState p;
    EXPECT_EQ(p.text(Control::cmdActive), QStringLiteral("Activer"));
    EXPECT_FALSE(p.enabled(Control::cmdActive));
    EXPECT_TRUE(p.enabled(Control::cmdExit));
    EXPECT_FALSE(p.enabled(Control::MyFrameInput));
    EXPECT_EQ(p.value(Control::CheckEcoute), 0);
    // A combo box with no items holds -1, meaning nothing is selected.
    EXPECT_EQ(p.value(Control::cbxBoardNo), -1);
    EXPECT_TRUE(p.items(Control::cbxBoardNo).isEmpty());
    for (int i = 0; i < kChannels; ++i) {
        EXPECT_EQ(p.value(Control::cbxOut, i), 0);
        EXPECT_EQ(p.text(Control::lblIn, i), QString::number(i));
    }
    // lblOut texts are not the index itself: index 16 shows 0, 23 shows 7, and 55 (24 + 16 + 15)
    // shows 15.
    EXPECT_EQ(p.text(Control::lblOut, 16), QStringLiteral("0"));
    EXPECT_EQ(p.text(Control::lblOut, 23), QStringLiteral("7"));
    EXPECT_EQ(p.text(Control::lblOut, 24 + 16 + 15), QStringLiteral("15"));
    for (int r = 0; r < kAssociationRows; ++r) {
        EXPECT_EQ(p.value(Control::ComboContactAssocie, r), -1);
    }
    EXPECT_EQ(PanelState::info(Control::cbxOutAssocieOct).name, std::string("cbxOutAssocieOct"));
    EXPECT_EQ(PanelState::count(Control::lblOut), kLblOutCount);
}

// A new value of each control with a handler runs it once, after the value is
// set and before the write returns; the same value again runs nothing.
TEST(PanelState, ControlsWithHandlersRunThemOnANewValueOnly) {
    PanelState p;
    // A combo box takes a value only once it has items, so the three combo boxes get two items
    // each before their cases run.
    p.setItems(Control::cbxBoardNo, {QStringLiteral("0"), QStringLiteral("1")});
    p.setItems(Control::cbxInputPort, {QStringLiteral("Port 0"), QStringLiteral("Port 1")});
    p.setItems(Control::cbxOutputPort, {QStringLiteral("Port 0"), QStringLiteral("Port 1")});
    // The cbxOutputPort case writes 0, which still counts as new because setItems leaves the
    // selection at -1.
    const struct {
        Control control;
        int index;
        int value;
    } cases[] = {{Control::cbxOut, 3, 1},       {Control::cbxOut, 15, 2},
                 {Control::CheckEcoute, 0, 1},  {Control::cbxBoardNo, 0, 1},
                 {Control::cbxInputPort, 0, 1}, {Control::cbxOutputPort, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(PanelState::info(c.control).name);
        Clicks clicks(p);
        // The second, identical write still returns true but must add no click, so the expected
        // vector holds exactly one.
        ASSERT_TRUE(p.setValue(c.control, c.index, c.value));
        ASSERT_TRUE(p.setValue(c.control, c.index, c.value));
        EXPECT_EQ(clicks.seen, (std::vector<Clicks::Click>{{c.control, c.index, c.value}}));
        // Changed without its handler, for a change the caller carries out.
        ASSERT_TRUE(p.setValueQuietly(c.control, c.index, c.value == 0 ? 1 : 0));
        // setValueQuietly flips 0 to 1 or 1 to 0, a real change, yet the count stays at one.
        EXPECT_EQ(clicks.seen.size(), 1u);
    }
}

TEST(PanelState, ControlsWithoutHandlersRunNothing) {
    PanelState p;
    Clicks clicks(p);
    p.setValue(Control::cbxIn, 2, 1);
    // Each association mask is also written at index 2, and none of them has a handler.
    for (Control mask : kAssociationMasks) p.setValue(mask, 2, 1);
    p.setItems(Control::ComboContactAssocie, 0, {QStringLiteral("Aucun")});
    p.setValue(Control::ComboContactAssocie, 0, 0);
    p.setText(Control::TexteAdresseReponse, 0, QStringLiteral("x"));
    p.setValue(Control::SftTabsMain, 2);
    EXPECT_TRUE(clicks.seen.empty());
    // New items leave nothing selected, without a handler.
    p.addItem(Control::cbxInputPort, QStringLiteral("Port 0"));
    // cbxInputPort has a handler, so this selection is the one click counted below.
    p.setValue(Control::cbxInputPort, 0);
    p.setItems(Control::cbxInputPort, {});
    // Clearing the items drops the selection back to -1 while seen stays at one.
    EXPECT_EQ(p.value(Control::cbxInputPort), -1);
    EXPECT_EQ(clicks.seen.size(), 1u);
}

TEST(PanelState, OutOfRangeWritesAreSkipped) {
    PanelState p;
    Clicks clicks(p);
    // cbxOut has indexes 0 to 15, so 16 and -1 both fail.
    EXPECT_FALSE(p.setValue(Control::cbxOut, 16, 1));
    EXPECT_FALSE(p.setValue(Control::cbxOut, -1, 1));
    EXPECT_FALSE(p.setValue(Control::cbxOut, 0, 3));  // a check box takes 0, 1 or 2
    EXPECT_FALSE(p.setValue(Control::cbxOut, 1));     // an array needs its index
    EXPECT_FALSE(p.setText(Control::TexteAdresseReponse, 8, QStringLiteral("x")));
    EXPECT_FALSE(p.setValue(Control::cbxOutAssocieOct, 16, 1));
    EXPECT_FALSE(p.setValue(Control::cbxBoardNo, 0));  // no items yet
    EXPECT_FALSE(p.setValue(Control::SftTabsMain, 4));
    EXPECT_FALSE(p.setValue(Control::SftTabsDivers, 8));
    EXPECT_FALSE(p.setValue(Control::TexteAdresseEcoute, 1));  // a text box has no value
    EXPECT_FALSE(p.setItems(Control::cbxOut, 0, {QStringLiteral("x")}));
    EXPECT_FALSE(p.addJournalLine(2, QStringLiteral("x")));
    // Visibility writes are range checked like values, and index 152 is outside lblOut.
    EXPECT_FALSE(p.setVisible(Control::lblOut, 152, false));
    EXPECT_TRUE(clicks.seen.empty());
    // The rejected write stored nothing, so the out-of-range index still reads 0.
    EXPECT_EQ(p.value(Control::cbxOut, 16), 0);
    EXPECT_TRUE(p.setValue(Control::cbxOutAssocie, 15, 2));  // the indeterminate state
    EXPECT_EQ(p.value(Control::cbxOutAssocie, 15), 2);
}

TEST(PanelState, ChangedSignalNamesTheControlOncePerChange) {
    PanelState p;
    std::vector<std::pair<Control, int>> seen;
    QObject::connect(&p, &PanelState::changed, &p,
                     [&](Control c, int i) { seen.emplace_back(c, i); });
    p.setValue(Control::cbxIn, 5, 1);
    p.setText(Control::TextePortReponse, 2, QStringLiteral("6000"));
    // An identical text is no change, so seen gets no entry for it.
    p.setText(Control::TextePortReponse, 2, QStringLiteral("6000"));  // no change
    p.setEnabled(Control::cmdExit, false);
    p.setVisible(Control::lblOut, 40, false);
    // A scalar control such as cmdExit is reported with index 0, and changes to enabled and
    // visible flags signal just as values and texts do.
    EXPECT_EQ(seen, (std::vector<std::pair<Control, int>>{{Control::cbxIn, 5},
                                                          {Control::TextePortReponse, 2},
                                                          {Control::cmdExit, 0},
                                                          {Control::lblOut, 40}}));
}
