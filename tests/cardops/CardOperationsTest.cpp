/*
 * Tests CardOperations against a PanelState, a CardSession, a fake or scripted driver and a
 * message recorder. The fixture connects panel changes to the operations, so each panel.setValue
 * runs the same handler a click would. The start-up order matters: InitialiseDriver, then
 * EnumerateBoards, then selecting board 0, because selection is what fills the ports and shows the
 * channels. The tests cover driver and backend failure texts, board listing, port and channel
 * display, start and stop, direction masks, the output word written on each switch, and read-back
 * mismatch episodes logged against an injected clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "BackendDriver.h"
#include "CardOperations.h"
#include "CardSession.h"
#include "FakeDriver.h"
#include "OperatorMessages.h"
#include "PanelState.h"
#include "ScriptedBackend.h"

using namespace bv5;

namespace {

// Members are built in declaration order, so ops comes last and its references to panel, session,
// driver and messages point at objects that already exist; ops must stay declared after them.
class CardOpsTest : public ::testing::Test {
  protected:
    // Connecting clicks lets tests drive handlers through panel values; the caption is set because
    // failure messages take it as their title.
    CardOpsTest() : ops(panel, session, driver, messages) {
        ConnectPanelClicks(panel, ops, &panel);
        panel.setText(Control::Caption, QStringLiteral("Zezuv A8R8 - test"));
    }
    // Initialisation, enumeration and selection of board 0, as the start-up does.
    void startUp() {
        // An ASSERT inside a helper returns only from startUp, so a failed initialisation still
        // lets the calling test go on.
        ASSERT_TRUE(ops.InitialiseDriver());
        ops.EnumerateBoards();
        // Selecting the board through the panel runs the selection handler, which fills the port
        // lists and the channel boxes.
        panel.setValue(Control::cbxBoardNo, 0);
    }
    // The fake driver logs each call as its name followed by its arguments, so filtering on the
    // name keeps lines such as "Ixud_SetDIOModes32 0 4".
    QStringList directionCalls() const {
        return driver.calls.filter(QStringLiteral("Ixud_SetDIOModes32"));
    }
    PanelState panel;
    CardSession session;
    test::FakeDriver driver;
    RecordedMessages messages;
    CardOperations ops;
};

}  // namespace

// Known codes map to fixed texts and any other code falls back to "Err:" with the number; a
// positive number gets an extra space where a minus sign would go, so 40 gives "Err:  40" and -2
// gives "Err: -2".
TEST(DriverInitMessage, TextForEveryCode) {
    struct Case {
        std::int16_t code;
        const char* text;
    } cases[] = {
        {1, "Erreur d'initialisation. Erreur de Driver."},
        {3, "Erreur d'initialisation. Driver non lancé."},
        {6, "Erreur d'initialisation. Carte R8U8 absente."},
        {12, "Erreur d'initialisation. Modèle de carte non supporté."},
        {40, "Erreur d'initialisation. Err:  40"},
        {-2, "Erreur d'initialisation. Err: -2"},
    };
    // The expected texts hold accented letters, so they are decoded from UTF-8 before comparing.
    for (const auto& c : cases) EXPECT_EQ(DriverInitMessage(c.code), QString::fromUtf8(c.text));
}

namespace {

// The one message the operator reads when a backend's open() fails so; a
// text that says so when there is not exactly one.
QString MessageOfFailedOpen(const BackendError& failure) {
    // The failure goes through a real BackendDriver around a scripted backend, so the test covers
    // the mapping from backend errors to driver codes and texts.
    auto backend = std::make_unique<test::ScriptedBackend>();
    backend->openResult = failure;
    BackendDriver driver(std::move(backend));
    PanelState panel;
    CardSession session;
    RecordedMessages messages;
    CardOperations ops(panel, session, driver, messages);
    // Marker strings stand in place of a failure, so the EXPECT_EQ in the caller shows what
    // happened in its diff.
    if (ops.InitialiseDriver()) return QStringLiteral("(the start succeeded)");
    if (messages.entries.size() != 1) {
        return QStringLiteral("(%1 messages)").arg(messages.entries.size());
    }
    return messages.entries[0].text;
}

}  // namespace

// What the operator reads when a backend fails to open: each kind of failure
// gives the driver message that explains it, and a backend's own driver code
// wins over its kind.
TEST(CardOpsHintTest, EachKindOfBackendFailureGivesTheMessageThatExplainsIt) {
    using Kind = BackendErrorKind;
    // A nonzero driver code overrides the kind: NoDevice with 40 reads "Err:  40", not the no-card
    // text.
    const struct {
        Kind kind;
        std::int16_t driverCode;
        const char* text;
    } cases[] = {
        {Kind::NotOpen, 0, "Driver non lancé."},
        {Kind::NoDevice, 0, "Carte R8U8 absente."},
        {Kind::BadBoard, 0, "Erreur sur le n° de carte."},
        {Kind::BadPort, 0, "N° de port invalide."},
        {Kind::Unsupported, 0, "Modèle de carte non supporté."},
        {Kind::Config, 0, "Invalid size."},
        {Kind::Io, 0, "Erreur de Driver."},
        {Kind::Permission, 0, "Erreur de Driver."},
        {Kind::Busy, 0, "Erreur de Driver."},
        {Kind::NoDevice, 40, "Err:  40"},
        {Kind::Io, -3, "Err: -3"},
        {Kind::None, 9, "Adresse invalide."},  // a code alone is a failure too
    };
    // Fails takes a kind, a message, a driver code and a hint; the hint is empty here, so each
    // expected text is a single line.
    for (const auto& c : cases) {
        EXPECT_EQ(MessageOfFailedOpen(test::Fails(c.kind, "failed", c.driverCode, {})),
                  QStringLiteral("Erreur d'initialisation. ") + QString::fromUtf8(c.text))
            << "kind " << static_cast<int>(c.kind) << " code " << c.driverCode;
    }
}

// A backend that knows what the operator can do adds it on a second line.
TEST(CardOpsHintTest, FailedInitialisationShowsTheBackendsHintBelowTheMessage) {
    // An empty hint leaves the message alone, while a non-empty one is appended after a newline.
    for (const std::string& hint : {std::string(), std::string("Vérifiez le câble réseau.")}) {
        QString expected = QStringLiteral("Erreur d'initialisation. Carte R8U8 absente.");
        if (!hint.empty()) expected += QStringLiteral("\nVérifiez le câble réseau.");
        EXPECT_EQ(
            MessageOfFailedOpen(test::Fails(BackendErrorKind::NoDevice, "no module", 0, hint)),
            expected);
    }
}

// An init result of 6 fails initialisation; the code is kept in panel.card.ErrCode, and one
// critical message appears with the fixture's caption as its title.
TEST_F(CardOpsTest, FailedInitialisationShowsItsMessage) {
    driver.initResult = 6;
    EXPECT_FALSE(ops.InitialiseDriver());
    ASSERT_EQ(messages.entries.size(), 1U);
    EXPECT_EQ(messages.entries[0].icon, MessageIcon::Critical);
    EXPECT_EQ(messages.entries[0].title, QStringLiteral("Zezuv A8R8 - test"));
    EXPECT_EQ(messages.entries[0].text,
              QStringLiteral("Erreur d'initialisation. Carte R8U8 absente."));
    EXPECT_EQ(panel.card.ErrCode, 6);
}

// Board 1 reports error 5 when it is described; it is still listed at its index, and only one
// message is shown for the whole enumeration.
TEST_F(CardOpsTest, BoardsAreListedAtTheirNumberEvenWhenUndescribed) {
    driver.totalBoards = 3;
    driver.boards = {{1, 1, 0, 8, 0, "R8U8"}, {1, 1, 0, 8, 5, "X"}, {0, 0, 2, 16, 0, "DUO"}};
    ASSERT_TRUE(ops.InitialiseDriver());
    ops.EnumerateBoards();
    // The name buffer is not cleared between boards, so board 1 shows the last name read.
    EXPECT_EQ(panel.items(Control::cbxBoardNo),
              (QStringList{QStringLiteral(" 0 R8U8"), QStringLiteral(" 1 R8U8"),
                           QStringLiteral(" 2 DUO")}));
    ASSERT_EQ(messages.entries.size(), 1U);
    EXPECT_EQ(messages.entries[0].text, QStringLiteral("Pas d'information sur le carte. Err:  5"));
}

// The driver reports 40 boards but the list stops at 32, and the info call is made once per listed
// board only.
TEST_F(CardOpsTest, MoreThanThirtyTwoBoardsListsTheFirstThirtyTwo) {
    driver.totalBoards = 40;
    ASSERT_TRUE(ops.InitialiseDriver());
    ops.EnumerateBoards();
    EXPECT_EQ(panel.items(Control::cbxBoardNo).size(), 32);
    EXPECT_EQ(driver.calls.filter(QStringLiteral("Ixud_GetCardInfo")).size(), 32);
}

// The four columns after each board give the port names expected in each combo, then the counts of
// output and input channel boxes left visible.
TEST_F(CardOpsTest, SelectionFillsPortsAndShowsTheChannels) {
    struct Case {
        test::FakeBoard board;
        QStringList outputs;
        QStringList inputs;
        int shownOut;
        int shownIn;
    } cases[] = {
        {{1, 1, 0, 8}, {QStringLiteral("Port 0")}, {QStringLiteral("Port 0")}, 8, 8},
        {{0, 0, 2, 16},
         {QStringLiteral("Port 0"), QStringLiteral("Port 1")},
         {QStringLiteral("Port 0"), QStringLiteral("Port 1")},
         16,
         16},
        {{1, 1, 0, 24}, {QStringLiteral("Port 0")}, {QStringLiteral("Port 0")}, 16, 16},
        {{1, 0, 0, 8}, {}, {QStringLiteral("Port 0")}, 0, 8},
    };
    // Each case builds its own panel, session and driver so selections do not carry over; only the
    // recorded messages are shared.
    for (const auto& c : cases) {
        PanelState p;
        CardSession s;
        test::FakeDriver d;
        d.boards = {c.board};
        CardOperations o(p, s, d, messages);
        ConnectPanelClicks(p, o, &p);
        ASSERT_TRUE(o.InitialiseDriver());
        o.EnumerateBoards();
        p.setValue(Control::cbxBoardNo, 0);
        EXPECT_TRUE(p.enabled(Control::cmdActive));
        EXPECT_EQ(p.items(Control::cbxOutputPort), c.outputs);
        EXPECT_EQ(p.items(Control::cbxInputPort), c.inputs);
        EXPECT_EQ(p.enabled(Control::cbxOutputPort), !c.outputs.isEmpty());
        // A combo with no ports has no selection, which reads as -1.
        EXPECT_EQ(p.value(Control::cbxOutputPort), c.outputs.isEmpty() ? -1 : 0);
        EXPECT_EQ(p.value(Control::cbxInputPort), c.inputs.isEmpty() ? -1 : 0);
        for (int i = 0; i < kChannels; ++i) {
            // With 24 channels only 16 boxes are shown, while PortWidth below keeps the full 24.
            EXPECT_EQ(p.visible(Control::cbxOut, i), i < c.shownOut) << i;
            EXPECT_EQ(p.visible(Control::lblOut, i), i < c.shownOut) << i;
            EXPECT_EQ(p.visible(Control::cbxIn, i), i < c.shownIn) << i;
            EXPECT_EQ(p.visible(Control::lblIn, i), i < c.shownIn) << i;
        }
        EXPECT_EQ(p.card.PortWidth, c.board.channels);
    }
}

// With three bidirectional ports, the selected index becomes the port number directly.
TEST_F(CardOpsTest, PortSelectionSetsThePortNumbers) {
    driver.boards = {{0, 0, 3, 16}};
    startUp();
    panel.setValue(Control::cbxOutputPort, 2);
    panel.setValue(Control::cbxInputPort, 1);
    EXPECT_EQ(panel.card.OutputPortNo, 2);
    EXPECT_EQ(panel.card.InputPortNo, 1);
}

// cmdActive_Click acts on the button caption: "Activer" starts and turns the caption into
// "Stopper", and "Stopper" stops. Exit stays disabled while running.
TEST_F(CardOpsTest, StartAndStopFollowTheCaption) {
    startUp();
    ops.cmdActive_Click();
    EXPECT_EQ(panel.text(Control::cmdActive), QStringLiteral("Stopper"));
    EXPECT_FALSE(panel.enabled(Control::cmdExit));
    EXPECT_TRUE(session.polling());
    EXPECT_TRUE(panel.enabled(Control::MyFrameInput));
    EXPECT_TRUE(panel.enabled(Control::MyFrameOutput));
    EXPECT_TRUE(directionCalls().isEmpty());
    ops.cmdActive_Click();
    EXPECT_EQ(panel.text(Control::cmdActive), QStringLiteral("Activer"));
    EXPECT_TRUE(panel.enabled(Control::cmdExit));
    EXPECT_FALSE(session.polling());
    EXPECT_FALSE(panel.enabled(Control::MyFrameInput));
    EXPECT_FALSE(panel.enabled(Control::MyFrameOutput));
}

// A card with output ports only starts without polling, since there are no inputs to read, and
// leaves the input frame disabled.
TEST_F(CardOpsTest, OutputOnlyCardStartsWithoutTheTimer) {
    driver.boards = {{0, 2, 0, 8}};
    startUp();
    ops.cmdActive_Click();
    EXPECT_EQ(panel.text(Control::cmdActive), QStringLiteral("Stopper"));
    EXPECT_FALSE(session.polling());
    EXPECT_FALSE(panel.enabled(Control::MyFrameInput));
    EXPECT_TRUE(panel.enabled(Control::MyFrameOutput));
}

// Output port 2 of four bidirectional ports gives mask 1<<2 = 4 for board 0; start and stop
// together send two identical calls. A card with a single bidirectional port gets none.
TEST_F(CardOpsTest, DirectionMaskForTwoOrMoreBidirectionalPorts) {
    driver.boards = {{0, 0, 4, 16}};
    startUp();
    panel.setValue(Control::cbxOutputPort, 2);
    ops.cmdActive_Click();
    ops.cmdActive_Click();
    EXPECT_EQ(directionCalls(), (QStringList{QStringLiteral("Ixud_SetDIOModes32 0 4"),
                                             QStringLiteral("Ixud_SetDIOModes32 0 4")}));
    PanelState p;
    CardSession s;
    test::FakeDriver one;
    one.boards = {{0, 0, 1, 16}};
    CardOperations o(p, s, one, messages);
    ConnectPanelClicks(p, o, &p);
    o.InitialiseDriver();
    o.EnumerateBoards();
    p.setValue(Control::cbxBoardNo, 0);
    o.cmdActive_Click();
    o.cmdActive_Click();
    EXPECT_TRUE(one.calls.filter(QStringLiteral("Ixud_SetDIOModes32")).isEmpty());
}

// Each change writes the whole word: bit 3 gives 8, adding bit 0 gives 9, adding bit 7 gives 137,
// clearing bit 3 gives 129, and adding bit 15 gives 129+32768 = 32897.
TEST_F(CardOpsTest, EverySwitchChangeWritesTheWholeWord) {
    startUp();
    panel.setValue(Control::cbxOut, 3, 1);
    panel.setValue(Control::cbxOut, 0, 1);
    panel.setValue(Control::cbxOut, 7, 1);
    panel.setValue(Control::cbxOut, 3, 0);
    panel.setValue(Control::cbxOut, 15, 1);
    std::vector<std::uint32_t> words;
    for (const auto& w : driver.writes) {
        EXPECT_EQ(w.board, 0);
        EXPECT_EQ(w.port, 0);
        EXPECT_EQ(w.value2, 0U);
        words.push_back(w.value);
    }
    // Bit 15 goes out as built: bits 16 to 31 stay clear.
    EXPECT_EQ(words, (std::vector<std::uint32_t>{8, 9, 137, 129, 32897}));
}

// A card with input ports only still writes on a switch change while stopped; the write goes out
// with port -1 and word 2 for bit 1.
TEST_F(CardOpsTest, SwitchWritesWhileStoppedAndWithoutPort) {
    driver.boards = {{1, 0, 0, 8}};
    startUp();
    ASSERT_EQ(panel.text(Control::cmdActive), QStringLiteral("Activer"));
    panel.setValue(Control::cbxOut, 1, 1);
    ASSERT_EQ(driver.writes.size(), 1U);
    EXPECT_EQ(driver.writes[0].port, -1);  // no output port selected
    EXPECT_EQ(driver.writes[0].value, 2U);
}

// The word a switch writes is the word last written with that switch's new
// value: a box changed without its handler (as an interlock's partner is)
// follows the card, it does not lead it.
TEST_F(CardOpsTest, SwitchWritesFromTheWordLastWrittenAndKeepsIt) {
    // The quiet change to box 3 fires no handler, so bit 3 never enters the word: the writes are
    // 1, then 1|32768, then 32768 once bit 0 clears. outputWordChanged reports each (before,
    // after) pair.
    startUp();
    std::vector<std::pair<quint32, quint32>> told;
    QObject::connect(&session, &CardSession::outputWordChanged,
                     [&](quint32 before, quint32 now) { told.emplace_back(before, now); });
    panel.setValue(Control::cbxOut, 0, 1);
    panel.setValueQuietly(Control::cbxOut, 3, 1);  // shown on, never written
    panel.setValue(Control::cbxOut, 15, 1);
    panel.setValue(Control::cbxOut, 0, 0);
    std::vector<std::uint32_t> words;
    for (const auto& w : driver.writes) words.push_back(w.value);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{1, 32769, 32768}));
    EXPECT_EQ(session.outputWord(), 32768U);
    EXPECT_EQ(ops.OutputWord(), 32768U);
    EXPECT_EQ(told, (std::vector<std::pair<quint32, quint32>>{{0, 1}, {1, 32769}, {32769, 32768}}));
}

namespace {

// A card whose output bits in stuckMask read back as stuckValue, whatever is
// written (a welded relay); it counts the read backs that differ, as the
// backends do.
class StuckOutputDriver : public test::FakeDriver {
  public:
    std::uint32_t stuckMask = 0;
    std::uint32_t stuckValue = 0;
    // Bits in stuckMask read back as stuckValue. With mask 1 and value 0, writing 1 reads back 0
    // and counts as a mismatch, while writing 0 reads back 0 and matches.
    std::int16_t Ixud_WriteDO32(std::int16_t board, std::int16_t port, std::uint32_t v,
                                std::uint32_t v2) override {
        feedback_.known = true;
        feedback_.written = v;
        feedback_.readBack = (v & ~stuckMask) | (stuckValue & stuckMask);
        if (feedback_.readBack != v) ++feedback_.mismatches;
        return FakeDriver::Ixud_WriteDO32(board, port, v, v2);
    }
    // Board and port are ignored; the feedback of the last write is returned whatever is asked.
    OutputFeedback outputFeedback(std::int16_t, std::int16_t) const override { return feedback_; }

  private:
    OutputFeedback feedback_{true, false, 0, 0, 0};
};

// The lines logged in the card's category while it lives.
class CardLogCapture {
  public:
    // A static instance pointer lets the plain-function handler reach this object, so only one
    // capture can be live at a time; the previous handler is restored on destruction.
    CardLogCapture() {
        instance_ = this;
        previous_ = qInstallMessageHandler(&CardLogCapture::handle);
    }
    ~CardLogCapture() {
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
    }
    // Copies are deleted because instance_ holds this object's address.
    CardLogCapture(const CardLogCapture&) = delete;
    CardLogCapture& operator=(const CardLogCapture&) = delete;
    QStringList lines;

  private:
    // Only lines in the "bv5.card" category are kept; others are dropped and not passed on to the
    // previous handler.
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& text) {
        if (instance_ != nullptr && context.category != nullptr &&
            std::strcmp(context.category, "bv5.card") == 0) {
            instance_->lines.append(text);
        }
    }
    static inline CardLogCapture* instance_ = nullptr;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace

// A stuck output switched on and off by a chatty peer: one line when the read
// backs start to differ, one when the outputs have followed for the hold time,
// with the count; the counter keeps every differing read back.
TEST(CardOpsReadBackTest, StuckOutputUnderAChattyPeerIsOneEpisodeInTheLog) {
    PanelState panel;
    CardSession session;
    StuckOutputDriver driver;
    driver.stuckMask = 0x1;  // output 0 reads back off
    RecordedMessages messages;
    CardOperations ops(panel, session, driver, messages);
    ConnectPanelClicks(panel, ops, &panel);
    // Time starts at the epoch and moves only when the test advances now, so the hold time is
    // crossed exactly when the test decides.
    auto now = std::chrono::steady_clock::time_point{};
    ops.clock = [&now] { return now; };
    ASSERT_TRUE(ops.InitialiseDriver());
    ops.EnumerateBoards();
    panel.setValue(Control::cbxBoardNo, 0);
    const auto hold = CardOperations::kMismatchEpisodeHold;

    CardLogCapture log;
    // 4,000 switches, one a second, each followed by a tick.
    for (int i = 0; i < 4000; ++i) {
        now += std::chrono::seconds(1);
        panel.setValue(Control::cbxOut, 0, i % 2 == 0 ? 1 : 0);
        ops.CheckOutputs();
    }
    EXPECT_EQ(session.mismatches(), 2000U);
    ASSERT_EQ(log.lines.size(), 1) << log.lines.join(u'\n').toStdString();
    EXPECT_TRUE(log.lines[0].startsWith(
        QStringLiteral("outputs read back 0x0000 where 0x0001 was written")))
        << log.lines[0].toStdString();

    // Following since the last switch, but not yet for the whole hold time:
    // the episode stays open.
    now += hold - std::chrono::seconds(1);
    // The last write (0, which matches) was at 4000 s and this check comes hold−1 s later, so the
    // episode stays open; one more second reaches the hold and closes it with the count.
    ops.CheckOutputs();
    EXPECT_EQ(log.lines.size(), 1) << log.lines.join(u'\n').toStdString();
    now += std::chrono::seconds(1);
    ops.CheckOutputs();
    ASSERT_EQ(log.lines.size(), 2) << log.lines.join(u'\n').toStdString();
    EXPECT_TRUE(log.lines[1].startsWith(QStringLiteral("outputs read back as written again")))
        << log.lines[1].toStdString();
    EXPECT_TRUE(log.lines[1].contains(QStringLiteral("stopped following: 2000")))
        << log.lines[1].toStdString();
    // A closed episode logs nothing further while the outputs keep following.
    ops.CheckOutputs();
    EXPECT_EQ(log.lines.size(), 2);

    // A new mismatch opens a new episode, counted from there.
    panel.setValue(Control::cbxOut, 0, 1);
    ASSERT_EQ(log.lines.size(), 3);
    EXPECT_TRUE(log.lines[2].startsWith(QStringLiteral("outputs read back 0x0000 where 0x0001")));
    panel.setValue(Control::cbxOut, 0, 0);
    // This check starts the following period at the current time, and the one after the full hold
    // closes the episode with a count of 1.
    ops.CheckOutputs();
    now += hold;
    ops.CheckOutputs();
    ASSERT_EQ(log.lines.size(), 4) << log.lines.join(u'\n').toStdString();
    EXPECT_TRUE(log.lines[3].contains(QStringLiteral("stopped following: 1")))
        << log.lines[3].toStdString();
    // The session counter is cumulative across episodes: 2000 + 1.
    EXPECT_EQ(session.mismatches(), 2001U);
}
