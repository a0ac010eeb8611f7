/*
 * Drives PollingCycle over the fake driver, with a sender that records every notification.
 * Timer1_Timer reads the input port and mirrors each scanned bit into cbxIn. It sends the bit
 * string to every usable address row on the first read and whenever the state differs from the
 * last good read. It also emits arrivalsDue on every tick; ReadInputs reads and notifies the same
 * way without that signal. The card's PortWidth in the panel sets how many bits are scanned.
 */
#include <gtest/gtest.h>

#include "CardSession.h"
#include "FakeDriver.h"
#include "Messaging.h"
#include "PanelState.h"
#include "PollingCycle.h"

using namespace bv5;

namespace {

struct Sent {
    int index;
    QString address;
    std::int32_t port;
    QString message;
    bool operator==(const Sent&) const = default;
};

// Keeps each call in order, so tests can compare the row index, trimmed address, rounded port and
// message exactly.
class RecordingSender : public NotificationSender {
  public:
    void SendDataUDPSocketWrench(std::int16_t Index, const QString& AdresseIP, std::int32_t NoPort,
                                 const QString& Message) override {
        sent.push_back({Index, AdresseIP, NoPort, Message});
    }
    std::vector<Sent> sent;
};

class PollingCycleTest : public ::testing::Test {
  protected:
    // cycle is the last member, so the panel, session, driver and sender it is built over already
    // exist here.
    PollingCycleTest() : cycle(panel, session, driver, sender) {
        QObject::connect(&cycle, &PollingCycle::arrivalsDue, [this] { ++drains; });
        // Eight scanned bits and a usable row 0 are the starting point that every test below
        // assumes.
        panel.card.PortWidth = 8;
        panel.setText(Control::TexteAdresseReponse, 0, QStringLiteral("10.0.0.1"));
        panel.setText(Control::TextePortReponse, 0, QStringLiteral("5000"));
    }
    QString message(const char* bits) {
        return QStringLiteral("<ToolsR8U8In:") + QString::fromLatin1(bits) + u'>';
    }
    PanelState panel;
    CardSession session;
    test::FakeDriver driver;
    RecordingSender sender;
    int drains = 0;
    PollingCycle cycle;
};

}  // namespace

TEST_F(PollingCycleTest, FirstReadNotifiesEvenWithAllInputsOff) {
    cycle.Timer1_Timer();
    ASSERT_EQ(sender.sent.size(), 1U);
    EXPECT_EQ(sender.sent[0], (Sent{0, QStringLiteral("10.0.0.1"), 5000, message("00000000")}));
    EXPECT_EQ(cycle.DernierEtatEntrees(), QStringLiteral("00000000"));
    // drains counts arrivalsDue, which fires on every tick whether or not anything was sent.
    EXPECT_EQ(drains, 1);
    cycle.Timer1_Timer();  // unchanged: no second notification
    EXPECT_EQ(sender.sent.size(), 1U);
    EXPECT_EQ(drains, 2);
}

TEST_F(PollingCycleTest, BitStringStartsWithInputZeroAndMirrorsTheIndicators) {
    driver.input = 0b1001;
    cycle.Timer1_Timer();
    // 0b1001 sets inputs 0 and 3, and the leftmost character is input 0, which gives 10010000.
    EXPECT_EQ(sender.sent.back().message, message("10010000"));
    EXPECT_EQ(panel.value(Control::cbxIn, 0), 1);
    EXPECT_EQ(panel.value(Control::cbxIn, 1), 0);
    EXPECT_EQ(panel.value(Control::cbxIn, 3), 1);
    // Positions beyond the port width are left alone.
    panel.setValue(Control::cbxIn, 12, 1);
    driver.input = 0;
    cycle.Timer1_Timer();
    EXPECT_EQ(panel.value(Control::cbxIn, 12), 1);
    EXPECT_EQ(sender.sent.back().message, message("00000000"));
}

TEST_F(PollingCycleTest, WidthIsCappedAtSixteenAndZeroScansNothing) {
    panel.card.PortWidth = 32;
    // A width of 32 is scanned as 16: of 0xFFFF8001 only the low word 0x8001 counts, which sets
    // inputs 0 and 15.
    driver.input = 0xFFFF8001;
    cycle.Timer1_Timer();
    EXPECT_EQ(sender.sent.back().message, message("1000000000000001"));
    // A second cycle over the same parts, whose first read would otherwise notify; with width 0,
    // neither tick sends anything.
    PollingCycle zero(panel, session, driver, sender);
    panel.card.PortWidth = 0;
    sender.sent.clear();
    zero.Timer1_Timer();
    zero.Timer1_Timer();
    EXPECT_TRUE(sender.sent.empty());
}

TEST_F(PollingCycleTest, FailedReadLeavesEverythingButStillDrains) {
    driver.input = 1;
    cycle.Timer1_Timer();
    driver.readResult = 7;
    driver.input = 2;
    cycle.Timer1_Timer();
    // The failed read's result is kept in ErrCode, while the indicators keep the last good state.
    EXPECT_EQ(panel.card.ErrCode, 7);
    EXPECT_EQ(panel.value(Control::cbxIn, 0), 1);
    EXPECT_EQ(sender.sent.size(), 1U);
    EXPECT_EQ(drains, 2);
    driver.readResult = 0;
    driver.input = 1;  // back with unchanged inputs: nothing to notify
    // Input 1 equals the last good read, not the failed one, so the state counts as unchanged.
    cycle.Timer1_Timer();
    EXPECT_EQ(sender.sent.size(), 1U);
}

TEST_F(PollingCycleTest, RowsAreServedInOrderWithThePortRules) {
    struct Row {
        const char* address;
        const char* port;
    } rows[] = {
        {"10.0.0.1", "   "},          // blank port: skipped
        {"   ", "5000"},              // blank address: skipped
        {" 10.0.0.3 ", " 5000 "},     // trimmed address, port 5000
        {"10.0.0.4", "5000.5"},       // 5000
        {"10.0.0.5", "5001.5"},       // 5002
        {"10.0.0.6", "abc"},          // 0, still sent
        {"10.0.0.7", "99999999999"},  // beyond 32 bits: skipped this time
        {"10.0.0.8", "6000"},
    };
    // Rows 0 to 7 are all rewritten, which replaces the fixture's row 0.
    for (int k = 0; k < 8; ++k) {
        panel.setText(Control::TexteAdresseReponse, k, QString::fromLatin1(rows[k].address));
        panel.setText(Control::TextePortReponse, k, QString::fromLatin1(rows[k].port));
    }
    cycle.Timer1_Timer();
    const QString m = message("00000000");
    const std::vector<Sent> expected = {
        {2, QStringLiteral("10.0.0.3"), 5000, m}, {3, QStringLiteral("10.0.0.4"), 5000, m},
        {4, QStringLiteral("10.0.0.5"), 5002, m}, {5, QStringLiteral("10.0.0.6"), 0, m},
        {7, QStringLiteral("10.0.0.8"), 6000, m},
    };
    // Rows 0, 1 and 6 are absent because a blank field or a port beyond 32 bits skips a row. The
    // unparsable abc becomes port 0 and is still sent. 5000.5 and 5001.5 round half to even.
    EXPECT_EQ(sender.sent, expected);
}

TEST_F(PollingCycleTest, NewDestinationWaitsForTheNextChange) {
    cycle.Timer1_Timer();
    panel.setText(Control::TexteAdresseReponse, 1, QStringLiteral("10.0.0.2"));
    panel.setText(Control::TextePortReponse, 1, QStringLiteral("6000"));
    // Row 1 was added with no change of the inputs, so this tick sends nothing.
    cycle.Timer1_Timer();
    EXPECT_EQ(sender.sent.size(), 1U);
    driver.input = 4;
    cycle.Timer1_Timer();
    // Input 4 is a change, so rows 0 and 1 are both served, row 0 first.
    ASSERT_EQ(sender.sent.size(), 3U);
    EXPECT_EQ(sender.sent[2].index, 1);
}

// Reactive mode reads the inputs between ticks: a change is notified once,
// by whichever read sees it first, and only the tick drains the queue.
TEST_F(PollingCycleTest, ReadBetweenTicksNotifiesOnceAndDrainsNothing) {
    cycle.Timer1_Timer();
    ASSERT_EQ(sender.sent.size(), 1U);
    driver.input = 1;
    cycle.ReadInputs();
    ASSERT_EQ(sender.sent.size(), 2U);
    EXPECT_EQ(sender.sent[1].message, message("10000000"));
    EXPECT_EQ(drains, 1);
    cycle.Timer1_Timer();
    EXPECT_EQ(sender.sent.size(), 2U);
    EXPECT_EQ(drains, 2);
    // Three driver reads: two ticks and one ReadInputs, and the second tick finds input 1 already
    // notified.
    EXPECT_EQ(driver.reads, 3);
}
