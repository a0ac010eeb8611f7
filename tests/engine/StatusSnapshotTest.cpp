// The status snapshot (its JSON form and the texts made from it) and the board
// that produces it and tells its changes.

#include <gtest/gtest.h>

#include <QJsonArray>

#include "CardSession.h"
#include "FakeDriver.h"
#include "InboundMessages.h"
#include "Inbox.h"
#include "Messaging.h"
#include "PanelState.h"
#include "PollingCycle.h"
#include "StatusBoard.h"
#include "WaitFor.h"

namespace bv5 {
namespace {

// A fixed start time; the sample's other times are offsets of 30, 60 and 120 seconds from it, so
// their printed forms all follow from this one value.
const QDateTime kStart(QDate(2026, 12, 17), QTime(14, 0, 0));

// Fills every field with a distinct value, so each key and each text line can be checked; the bit
// strings and words agree, with input 0 leftmost.
StatusSnapshot Sample() {
    StatusSnapshot s;
    s.version = QStringLiteral("2026.1217.1602");
    s.pid = 29714;
    s.started = kStart;
    // 7385.25 seconds is 2 hours, 3 minutes and 5.25 seconds, printed below as up 2 h 3 min.
    s.uptimeS = 7385.25;
    s.settings = QStringLiteral("/var/lib/bv5-tools-r8u8/BV5_Tools_R8U8.ini");
    s.mode = QStringLiteral("reactive");
    s.card = {QStringLiteral("gpio:gpiochip0,in=0-7,out=8-15"), CardRun::Away, kStart.addSecs(60),
              kStart.addSecs(60), QStringLiteral("line 3: EIO")};
    // Bits 1100 set inputs 0 and 1, hence word 0x3; false marks the inputs as stale in the text.
    s.inputs = {QStringLiteral("1100"), false, kStart.addSecs(30), 0x3};
    s.outputs = {
        QStringLiteral("0010"), QStringLiteral("0000"), QStringLiteral("0010"), 2, 0x4, 0x0, 0x4};
    s.listening = {true, QStringLiteral("0.0.0.0"), QStringLiteral("5000")};
    s.rows = {{0, QStringLiteral("10.0.0.5"), QStringLiteral("6000"), 1432},
              {3, QStringLiteral("host.example"), QStringLiteral("6001"), 7}};
    // In order: notifications sent, commands handled, last command, senders refused, arrivals
    // dropped, notifications dropped and card recoveries, as the status text spells them out.
    s.counters = {1439, 212, kStart.addSecs(120), 3, 4, 5, 1};
    s.journal = StatusSnapshot::Journal{{QStringLiteral("14:05:09: R8U8Out:A1")},
                                        {QStringLiteral("14:05:09: [MQTT] R8U8Out:A1")}};
    return s;
}

// The field names a monitoring script reads (docs/protocol.md): renaming one
// breaks it.
TEST(StatusSnapshot, JsonCarriesTheDocumentedFieldsAndReadsBackTheSame) {
    const StatusSnapshot sample = Sample();
    const QJsonObject json = ToJson(sample);
    const struct {
        const char* object;
        std::vector<const char*> keys;
    } objects[] = {
        {"",
         {"version", "pid", "started", "uptime_s", "settings", "mode", "card", "inputs", "outputs",
          "listening", "rows", "counters", "journal"}},
        {"card", {"spec", "state", "since", "away_since", "last_error"}},
        {"inputs", {"bits", "fresh", "last_change"}},
        {"outputs", {"bits", "read_back", "mismatch", "mismatches"}},
        {"listening", {"open", "address", "port"}},
        {"counters",
         {"notifications_sent", "commands_handled", "last_command", "senders_refused",
          "arrivals_dropped", "notifications_dropped", "card_recoveries"}},
        {"journal", {"received", "handled"}},
    };
    // QJsonObject keeps its keys sorted, so each expected list is sorted before an exact compare,
    // which fails on a missing key and on an extra key alike.
    for (const auto& o : objects) {
        SCOPED_TRACE(o.object);
        const QJsonObject part =
            *o.object == '\0' ? json : json.value(QString::fromLatin1(o.object)).toObject();
        QStringList expected;
        for (const char* key : o.keys) expected.append(QString::fromLatin1(key));
        expected.sort();
        EXPECT_EQ(part.keys(), expected);
    }
    // The row objects are checked through the second row, whose keys are listed here already in
    // sorted order.
    EXPECT_EQ(json.value(QStringLiteral("rows")).toArray().at(1).toObject().keys(),
              (QStringList{QStringLiteral("address"), QStringLiteral("port"), QStringLiteral("row"),
                           QStringLiteral("sent")}));
    EXPECT_EQ(json.value(QStringLiteral("card")).toObject().value(QStringLiteral("state")),
              QStringLiteral("away"));
    // Times are written as local ISO text with milliseconds and no zone.
    EXPECT_EQ(json.value(QStringLiteral("started")), QStringLiteral("2026-12-17T14:00:00.000"));

    // What the client reads is what the instance sent.
    const StatusSnapshot read = FromJson(json);
    // Converting back and writing again must give the same JSON, so FromJson loses nothing that
    // ToJson writes.
    EXPECT_EQ(ToJson(read), json);
    EXPECT_EQ(read.inputs.word, 0x3U);
    EXPECT_EQ(read.outputs.readBackWord, 0x0U);
    EXPECT_EQ(read.outputs.mismatchWord, 0x4U);

    // Null where nothing is known: no read-back, no error, never changed.
    StatusSnapshot bare;
    // A default snapshot writes null for unknown values but leaves the journal key out entirely,
    // and it reads back with no read-back value.
    const QJsonObject none = ToJson(bare);
    EXPECT_TRUE(none.value(QStringLiteral("outputs"))
                    .toObject()
                    .value(QStringLiteral("read_back"))
                    .isNull());
    EXPECT_TRUE(
        none.value(QStringLiteral("card")).toObject().value(QStringLiteral("last_error")).isNull());
    EXPECT_TRUE(none.value(QStringLiteral("inputs"))
                    .toObject()
                    .value(QStringLiteral("last_change"))
                    .isNull());
    EXPECT_FALSE(none.contains(QStringLiteral("journal")));
    EXPECT_FALSE(FromJson(none).outputs.readBack.has_value());
}

TEST(StatusSnapshot, TextsForPeopleAndForTheServiceManager) {
    StatusSnapshot s = Sample();
    // Labels are padded to one width, and each row is printed under its own row index, 0 and 3,
    // not under its position in the list.
    EXPECT_EQ(StatusText(s),
              QStringLiteral(
                  "BV5_Tools_R8U8 2026.1217.1602, pid 29714, up 2 h 3 min, reactive mode\n"
                  "settings:  /var/lib/bv5-tools-r8u8/BV5_Tools_R8U8.ini\n"
                  "card:      gpio:gpiochip0,in=0-7,out=8-15, away since 2026-12-17 14:01:00 "
                  "(last error: line 3: EIO)\n"
                  "inputs:    1100 (stale), last change 2026-12-17 14:00:30\n"
                  "outputs:   0010, read back: 0000, read backs that differed: 2\n"
                  "listening: 0.0.0.0 port 5000\n"
                  "row 0:     10.0.0.5 port 6000, 1432 notifications sent\n"
                  "row 3:     host.example port 6001, 7 notifications sent\n"
                  "counters:  1439 notifications sent, 212 commands handled (last 2026-12-17 "
                  "14:02:00), 3 senders refused, 4 arrivals dropped, 5 notifications dropped, 1 "
                  "card recoveries\n"));
    // The one-line form keeps the card state with its time, the inputs with their last change, and
    // totals of notifications, commands and drops.
    EXPECT_EQ(ShortStatus(s), QStringLiteral("card away since 2026-12-17 14:01:00, inputs 1100 "
                                             "changed 2026-12-17 14:00:30, 1439 notifications, "
                                             "212 commands, 9 dropped"));

    // Before the first read of the card there are no input bits to show.
    StatusSnapshot quiet;
    quiet.card.state = CardRun::Stopped;
    quiet.mode = QStringLiteral("default");
    QString text = StatusText(quiet);
    // An empty card spec still leaves its comma, and with no read-back value the outputs line says
    // the card does not support it.
    EXPECT_TRUE(text.contains(QStringLiteral("card:      , stopped\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("inputs:    not read yet\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("read back: not supported by this card")));
    EXPECT_TRUE(text.contains(QStringLiteral("listening: no\n")));
    EXPECT_EQ(ShortStatus(quiet), QStringLiteral("card stopped, inputs not read yet, 0 "
                                                 "notifications, 0 commands, 0 dropped"));
    // Read, and never changed since.
    quiet.inputs.bits = QStringLiteral("0000");
    text = StatusText(quiet);
    // Bits with no change time print as never, and a default snapshot counts as stale.
    EXPECT_TRUE(text.contains(QStringLiteral("inputs:    0000 (stale), last change never\n")))
        << text.toStdString();
    EXPECT_EQ(ShortStatus(quiet), QStringLiteral("card stopped, inputs 0000 changed never, 0 "
                                                 "notifications, 0 commands, 0 dropped"));
}

// Ports are JSON numbers where a socket can use them, as a monitoring script
// compares them; anything else is given as typed. The client reads either.
TEST(StatusSnapshot, PortsAreNumbersWhenTheyAreUsablePorts) {
    const struct {
        const char* typed;
        QJsonValue json;
        const char* read;
    } cases[] = {
        {"5000", 5000, "5000"},
        {" 6000 ", 6000, "6000"},
        {"0", 0, "0"},
        {"65535", 65535, "65535"},
        {"65536", QStringLiteral("65536"), "65536"},
        {"70000", QStringLiteral("70000"), "70000"},
        {"000080", QStringLiteral("000080"), "000080"},
        {"50a", QStringLiteral("50a"), "50a"},
        {"-1", QStringLiteral("-1"), "-1"},
        {"", QStringLiteral(""), ""},
    };
    // Only a trimmed decimal from 0 to 65535 without leading zeros becomes a JSON number; 65536,
    // 000080, -1, 50a and the empty text stay strings as typed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        StatusSnapshot s;
        s.listening.port = QString::fromLatin1(c.typed);
        s.rows = {{2, QStringLiteral("10.0.0.5"), QString::fromLatin1(c.typed), 0}};
        const QJsonObject json = ToJson(s);
        const QJsonValue listening =
            json.value(QStringLiteral("listening")).toObject().value(QStringLiteral("port"));
        const QJsonValue row = json.value(QStringLiteral("rows"))
                                   .toArray()
                                   .at(0)
                                   .toObject()
                                   .value(QStringLiteral("port"));
        // The listening port and the row port follow the same rule, and the type is compared
        // first, so a string 5000 cannot pass for the number 5000.
        for (const QJsonValue& port : {listening, row}) {
            EXPECT_EQ(port.type(), c.json.type());
            EXPECT_EQ(port, c.json);
        }
        const StatusSnapshot read = FromJson(json);
        // Reading back gives the number's decimal text, so the padded 6000 comes back trimmed.
        EXPECT_EQ(read.listening.port, QString::fromLatin1(c.read));
        ASSERT_EQ(read.rows.size(), 1);
        EXPECT_EQ(read.rows.at(0).port, QString::fromLatin1(c.read));
    }
}

// Counts sends per row index in eight slots, for rows 0 to 7, and reports them through written.
class CountingSender : public NotificationSender {
  public:
    void SendDataUDPSocketWrench(std::int16_t Index, const QString&, std::int32_t,
                                 const QString&) override {
        ++sent[static_cast<std::size_t>(Index)];
    }
    long long written(int index) const override { return sent[static_cast<std::size_t>(index)]; }
    std::array<long long, 8> sent{};
};

// The board over the parts a run is made of, with the fake card.
class StatusBoardTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so inbox, inbound and polling exist before board is
    // handed pointers to them, and board, declared last, is destroyed first.
    StatusBoardTest()
        : inbox(panel, session),
          inbound(panel, inbox),
          polling(panel, session, driver, sender),
          board(panel, session,
                StatusSources{&polling, &inbound, &inbox, &sender, nullptr, &driver}) {
        panel.card.PortWidth = 8;
        panel.setText(Control::TexteAdresseReponse, 0, QStringLiteral("10.0.0.1"));
        panel.setText(Control::TextePortReponse, 0, QStringLiteral("5000"));
        board.setContext(
            {QStringLiteral("v1"), QStringLiteral("sim"), QStringLiteral("/x.ini"), kStart, false});
    }
    PanelState panel;
    CardSession session;
    test::FakeDriver driver;
    CountingSender sender;
    Inbox inbox;
    InboundMessages inbound;
    PollingCycle polling;
    StatusBoard board;
};

// A pulse that lasts one read is told twice, each time inside the read that
// sees it, so a reader connected directly sees it before the next read.
TEST_F(StatusBoardTest, EveryChangeOfTheInputsIsToldByTheReadThatSeesIt) {
    std::vector<std::pair<quint32, quint32>> seen;
    std::vector<int> readsAtSignal;
    QObject::connect(&board, &StatusBoard::inputsChanged, [&](quint32 before, quint32 now) {
        seen.emplace_back(before, now);
        readsAtSignal.push_back(driver.reads);
    });
    session.start(true);
    // The starting word is 0, so an all-off read is no change and tells nothing.
    polling.ReadInputs();  // all off: no change of the word
    driver.input = 0b100;
    polling.ReadInputs();
    driver.input = 0;
    polling.ReadInputs();
    polling.ReadInputs();
    driver.input = 0xFF01;  // beyond the eight positions scanned
    polling.ReadInputs();
    // Five reads give three changes: 0 to 4, 4 back to 0, then 0xFF01, of which the eight scanned
    // bits leave 1; the fourth read repeats 0.
    EXPECT_EQ(seen, (std::vector<std::pair<quint32, quint32>>{{0, 4}, {4, 0}, {0, 1}}));
    // At each signal the driver's read count equals that read's own number, 2, 3 and 5, so the
    // signal fires inside the read.
    EXPECT_EQ(readsAtSignal, (std::vector<int>{2, 3, 5}));
    EXPECT_EQ(board.snapshot().inputs.word, 1U);
    EXPECT_EQ(board.snapshot().inputs.bits, QStringLiteral("10000000"));
}

TEST_F(StatusBoardTest, CardRowsJournalsAndListeningAreToldAsTheyChange) {
    int card = 0;
    std::vector<int> rows;
    std::vector<int> journal;
    int listening = 0;
    QObject::connect(&board, &StatusBoard::cardChanged, [&] { ++card; });
    QObject::connect(&board, &StatusBoard::rowsChanged, [&](int row) { rows.push_back(row); });
    QObject::connect(&board, &StatusBoard::journalChanged, [&](int i) { journal.push_back(i); });
    QObject::connect(&board, &StatusBoard::listeningChanged, [&] { ++listening; });

    session.start(true);
    EXPECT_EQ(board.snapshot().card.state, CardRun::Running);
    driver.readResult = 7;
    // A failed read takes the running card away; the next good read brings it back and counts one
    // recovery.
    polling.ReadInputs();
    driver.readResult = 0;
    polling.ReadInputs();
    session.stop();
    EXPECT_EQ(card, 4);  // started, away, back, stopped
    EXPECT_EQ(board.snapshot().card.state, CardRun::Stopped);
    EXPECT_EQ(board.snapshot().counters.cardRecoveries, 1);

    inbox.submit(QStringLiteral("Link:<A:10.0.0.2><P:6000>"), QStringLiteral("MQTT"));
    session.start(true);
    // The drain finishes later, so the test polls draining for up to five seconds.
    inbound.DrainArrivalQueue();
    ASSERT_TRUE(test::WaitFor([&] { return !inbound.draining(); }, 5000));
    EXPECT_EQ(rows, (std::vector<int>{1, 1}));     // its address, its port
    EXPECT_EQ(journal, (std::vector<int>{0, 1}));  // received, handled

    board.setListening(true);
    board.setListening(true);
    panel.setText(Control::TextePortEcoute, QStringLiteral("5000"));
    // The second setListening(true) is no change, so the port typed into TextePortEcoute is the
    // second listening change.
    EXPECT_EQ(listening, 2);

    // With argument 1 the snapshot carries the journal, which the assertions below need.
    const StatusSnapshot s = board.snapshot(1);
    EXPECT_TRUE(s.listening.open);
    EXPECT_EQ(s.listening.port, QStringLiteral("5000"));
    ASSERT_EQ(s.rows.size(), 2);
    EXPECT_EQ(s.rows.at(1).address, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(s.counters.commandsHandled, 1);
    ASSERT_TRUE(s.journal.has_value());
    EXPECT_EQ(s.journal->handled.size(), 1);
    EXPECT_TRUE(
        s.journal->handled.first().endsWith(QStringLiteral("[MQTT] Link:<A:10.0.0.2><P:6000>")));
}

// Counters move with every notification; a receiver of countersChanged hears
// of them once per look, not once per notification.
TEST_F(StatusBoardTest, CountersAreToldCoalescedOnlyWhileSomeoneListens) {
    session.start(true);
    int told = 0;
    QObject receiver;
    QObject::connect(&board, &StatusBoard::countersChanged, &receiver, [&] { ++told; });
    // Fifty reads of 0 to 49 fit within eight bits and each differs from the last, and the first
    // read notifies anyway, so 50 notifications are sent.
    for (quint32 i = 0; i < 50; ++i) {
        driver.input = i;
        polling.ReadInputs();
    }
    // Waits up to five intervals for the coalesced signal, then expects just one for all fifty
    // changes.
    ASSERT_TRUE(test::WaitFor([&] { return told > 0; }, 5 * StatusBoard::kCounterIntervalMs));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(board.snapshot().counters.notificationsSent, 50);
    // Nothing moves: nothing told.
    test::WaitFor([] { return false; }, 2 * StatusBoard::kCounterIntervalMs);
    EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace bv5
