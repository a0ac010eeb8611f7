#include <gtest/gtest.h>

#include "PanelState.h"

using namespace bv5;

TEST(PanelState, StartsAsTheWindowIsCreated) {
    PanelState p;
    EXPECT_EQ(p.cmdActiveCaption(), QStringLiteral("Activer"));
    EXPECT_FALSE(p.cmdActiveEnabled());
    EXPECT_TRUE(p.cmdExitEnabled());
    EXPECT_EQ(p.checkEcoute(), 0);
    EXPECT_EQ(p.cbxBoardNo().index, -1);
    EXPECT_TRUE(p.cbxBoardNo().items.isEmpty());
    for (int i = 0; i < kChannels; ++i) {
        EXPECT_EQ(p.cbxOut(i), 0);
        EXPECT_EQ(p.lblIn(i)->caption, QString::number(i));
    }
    EXPECT_EQ(p.lblOut(16)->caption, QStringLiteral("0"));
    EXPECT_EQ(p.lblOut(23)->caption, QStringLiteral("7"));
    EXPECT_EQ(p.lblOut(24 + 16 + 15)->caption, QStringLiteral("15"));
    EXPECT_EQ(p.comboContactAssocie(0)->index, -1);
}

TEST(PanelState, OutputSwitchRunsItsHandlerBeforeTheAssignmentReturns) {
    PanelState p;
    std::vector<std::pair<int, int>> seen;  // (index, value seen inside the handler)
    QObject::connect(&p, &PanelState::cbxOutClicked,
                     [&](int i) { seen.emplace_back(i, p.cbxOut(i)); });
    ASSERT_TRUE(p.setCbxOut(3, 1));
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0], std::make_pair(3, 1));
    p.setCbxOut(3, 1);  // same value: no change, no handler
    EXPECT_EQ(seen.size(), 1U);
    p.setCbxOut(3, 0);
    EXPECT_EQ(seen.back(), std::make_pair(3, 0));
}

TEST(PanelState, ControlsWithoutHandlersRunNothing) {
    PanelState p;
    int runs = 0;
    QObject::connect(&p, &PanelState::cbxOutClicked, [&](int) { ++runs; });
    QObject::connect(&p, &PanelState::checkEcouteClicked, [&] { ++runs; });
    p.setCbxIn(2, 1);
    p.setCbxOutAssocie(1, 2, 1);
    p.addComboContactAssocieItem(0, QStringLiteral("Aucun"));
    p.setComboContactAssocieIndex(0, 0);
    p.setTexteAdresseReponse(0, QStringLiteral("x"));
    EXPECT_EQ(runs, 0);
    p.setCheckEcoute(1);
    EXPECT_EQ(runs, 1);
}

TEST(PanelState, OutOfRangeWritesAreSkipped) {
    PanelState p;
    int runs = 0;
    QObject::connect(&p, &PanelState::cbxOutClicked, [&](int) { ++runs; });
    QObject::connect(&p, &PanelState::cbxBoardNoClicked, [&] { ++runs; });
    EXPECT_FALSE(p.setCbxOut(16, 1));
    EXPECT_FALSE(p.setCbxOut(-1, 1));
    EXPECT_FALSE(p.setCbxOut(0, 3));  // a check box takes 0, 1 or 2
    EXPECT_FALSE(p.setTexteAdresseReponse(8, QStringLiteral("x")));
    EXPECT_FALSE(p.setCbxOutAssocie(8, 0, 1));
    EXPECT_FALSE(p.setCbxOutAssocie(0, 16, 1));
    EXPECT_FALSE(p.setCbxBoardNoIndex(0));  // no items yet
    EXPECT_FALSE(p.addJournalLine(2, QStringLiteral("x")));
    EXPECT_FALSE(p.setLblOutVisible(152, false));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(p.cbxOut(16), 0);
    EXPECT_TRUE(p.setCbxOutAssocie(0, 15, 2));  // the indeterminate state
    EXPECT_EQ(p.cbxOutAssocie(0, 15), 2);
}

TEST(PanelState, ComboSelectionRunsItsHandlerOnChangeOnly) {
    PanelState p;
    std::vector<int> seen;
    QObject::connect(&p, &PanelState::cbxInputPortClicked,
                     [&] { seen.push_back(p.cbxInputPort().index); });
    p.addCbxInputPortItem(QStringLiteral("Port 0"));
    p.addCbxInputPortItem(QStringLiteral("Port 1"));
    p.setCbxInputPortIndex(1);
    p.setCbxInputPortIndex(1);
    p.clearCbxInputPort();  // clearing selects nothing and runs nothing
    EXPECT_EQ(seen, std::vector<int>{1});
    EXPECT_EQ(p.cbxInputPort().index, -1);
}

TEST(PanelState, ChangedSignalNamesTheControl) {
    PanelState p;
    std::vector<std::pair<Control, int>> seen;
    QObject::connect(&p, &PanelState::changed, &p,
                     [&](Control c, int i) { seen.emplace_back(c, i); });
    p.setCbxIn(5, 1);
    p.setTextePortReponse(2, QStringLiteral("6000"));
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0], std::make_pair(Control::cbxIn, 5));
    EXPECT_EQ(seen[1], std::make_pair(Control::TextePortReponse, 2));
}
