/*
 * Applies payloads of letter-and-state pairs to the sixteen output switches, either directly or
 * through the association rows, and checks the result. Each card write is recorded as the word of
 * all switches at that moment, so the list of words shows both the order of the writes and what
 * was on after each one.
 */
#include <gtest/gtest.h>

#include "OutputCommands.h"
#include "PanelState.h"

using namespace bv5;

namespace {

// A panel with the association lists filled and every card write recorded as
// the word of the sixteen switches at that moment.
class OutputCommandsTest : public ::testing::Test {
  protected:
    // Each row offers "Aucun" at index 0 and "Port 00" to "Port 07" at indexes 1 to 8, and starts
    // on "Aucun", so no port is associated until a test calls associate.
    void SetUp() override {
        for (int r = 0; r < kAssociationRows; ++r) {
            panel.addItem(Control::ComboContactAssocie, r, QStringLiteral("Aucun"));
            for (int n = 0; n < 8; ++n) {
                panel.addItem(Control::ComboContactAssocie, r, QStringLiteral("Port 0%1").arg(n));
            }
            panel.setValue(Control::ComboContactAssocie, r, 0);
        }
        // Bit i of the word is switch i; with switch 5 already on, ticking switch 0 records 0x21.
        QObject::connect(&panel, &PanelState::clicked, [this](Control control, int) {
            if (control != Control::cbxOut) return;
            unsigned word = 0;
            for (int i = 0; i < kChannels; ++i)
                word |= panel.value(Control::cbxOut, i) != 0 ? 1U << i : 0U;
            writes.push_back(word);
        });
    }
    void associate(int row, int port, std::initializer_list<int> boxes) {
        // The port is stored as index port + 1 because index 0 is "Aucun"; only a mask value of 1
        // ticks a box.
        panel.setValue(Control::ComboContactAssocie, row, port + 1);
        for (int j : boxes) panel.setValue(AssociationMask(row), j, 1);
    }
    PanelState panel;
    std::vector<unsigned> writes;
};

}  // namespace

// With no association, letters A to P drive outputs 0 to 15 directly: "H1" sets bit 7, so "A1B1H1"
// records 0x1, 0x3 and 0x83.
TEST_F(OutputCommandsTest, DirectDriveAndIgnoredPayloads) {
    struct Case {
        const char* payload;
        std::vector<unsigned> writes;
    } cases[] = {
        {"", {}},
        {"A", {}},
        {"C1", {1U << 2}},
        {"K1", {1U << 10}},
        {"a1", {}},       // lower case names no port
        {"A1B", {1U}},    // final odd character ignored
        {"A1 B1", {1U}},  // pairs "A1", " B", final "1" ignored
        {"A1B1H1", {1U, 3U, 0x83U}},
        {"P1", {1U << 15}},  // the word with bit 15 goes out as built
        {"Q1", {}},          // beyond the sixteen switches
        {"\xff\x31", {}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < kChannels; ++i) panel.setValue(Control::cbxOut, i, 0);
        // Writes are cleared after the reset, so whatever the reset records does not count against
        // the case.
        writes.clear();
        ApplyOutputPayload(panel, QString::fromLatin1(c.payload));
        EXPECT_EQ(writes, c.writes) << c.payload;
    }
}

TEST_F(OutputCommandsTest, StateCharacterOtherThanOneMeansOff) {
    ApplyOutputPayload(panel, QStringLiteral("A1"));
    ApplyOutputPayload(panel, QStringLiteral("A2"));
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 0);
    ApplyOutputPayload(panel, QStringLiteral("A1"));
    ApplyOutputPayload(panel, QStringLiteral("A0"));
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 0);
}

TEST_F(OutputCommandsTest, AssociatedRowSwitchesItsBoxesOneWriteEach) {
    associate(0, 0, {0, 3});
    panel.setValue(Control::cbxOut, 5, 1);
    writes.clear();
    ApplyOutputPayload(panel, QStringLiteral("A1"));
    // Output 5 stays on, so the words are 0x20 plus bit 0, then plus bit 3: one write per box, in
    // box order.
    EXPECT_EQ(writes, (std::vector<unsigned>{0x21U, 0x29U}));
    ApplyOutputPayload(panel, QStringLiteral("A0"));
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 0);
    EXPECT_EQ(panel.value(Control::cbxOut, 3), 0);
    EXPECT_EQ(panel.value(Control::cbxOut, 5), 1);
}

// Row 0 names port 00 first and has no boxes, so row 2's box 5 is never reached, and output 0 is
// not driven directly either.
TEST_F(OutputCommandsTest, FirstRowForThePortWinsEvenWithoutBoxes) {
    associate(0, 0, {});
    associate(2, 0, {5});
    ApplyOutputPayload(panel, QStringLiteral("A1"));
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 0);
}

TEST_F(OutputCommandsTest, AssociatedPortNeverDrivesItsOwnOutput) {
    associate(3, 1, {0});
    ApplyOutputPayload(panel, QStringLiteral("B1"));
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 1);
    EXPECT_EQ(panel.value(Control::cbxOut, 1), 0);
}

// Value 2 is not 1, so box 4 counts as unticked.
TEST_F(OutputCommandsTest, IndeterminateBoxIsNotTicked) {
    associate(0, 0, {});
    panel.setValue(AssociationMask(0), 4, 2);
    ApplyOutputPayload(panel, QStringLiteral("A1"));
    EXPECT_EQ(panel.value(Control::cbxOut, 4), 0);
}

TEST_F(OutputCommandsTest, RowWithoutSelectionAnswersToNoPort) {
    panel.setValue(Control::ComboContactAssocie, 0, -1);
    // An unselected combo (-1) gives -2, "Aucun" gives -1, and row 8 also gives -2.
    EXPECT_EQ(AssociationRowPort(panel, 0), -2);
    EXPECT_EQ(AssociationRowPort(panel, 1), -1);
    EXPECT_EQ(AssociationRowPort(panel, 8), -2);
}

TEST_F(OutputCommandsTest, PairsAppliedOneAtATimeReadTheGridAfresh) {
    associate(0, 0, {0});
    OutputPayload command(QStringLiteral("A0A1"));
    ASSERT_TRUE(command.applyNextPair(panel));
    EXPECT_FALSE(command.done());
    // Between the pairs the operator moves port 00 to box 7.
    panel.setValue(AssociationMask(0), 0, 0);
    panel.setValue(AssociationMask(0), 7, 1);
    // The second pair reads the grid as it is now, so it ticks box 7, while box 0 keeps the off
    // from the first pair.
    ASSERT_TRUE(command.applyNextPair(panel));
    EXPECT_TRUE(command.done());
    EXPECT_FALSE(command.applyNextPair(panel));
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 0);
    EXPECT_EQ(panel.value(Control::cbxOut, 7), 1);

    // A final odd character makes no pair; an empty payload none at all.
    OutputPayload odd(QStringLiteral("C1D"));
    // "C1D" holds one pair, so the first call both applies it and leaves the payload done.
    EXPECT_TRUE(odd.applyNextPair(panel));
    EXPECT_TRUE(odd.done());
    EXPECT_FALSE(odd.applyNextPair(panel));
    EXPECT_EQ(panel.value(Control::cbxOut, 2), 1);
    EXPECT_EQ(panel.value(Control::cbxOut, 3), 0);
    EXPECT_TRUE(OutputPayload(QString()).done());
}
