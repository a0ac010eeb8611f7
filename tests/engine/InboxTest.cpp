// The arrival queue and its admission, on plain lists of texts (no socket):
// order and journal, the bound, what is kept while the card is stopped, and
// the command entry that the other ways in use.

#include <gtest/gtest.h>

#include <QTime>
#include <cstring>

#include "CardSession.h"
#include "InboundMessages.h"
#include "Inbox.h"
#include "PanelState.h"
#include "WaitFor.h"

namespace bv5 {
namespace {

// Collects the lines logged in the engine's category while it lives.
class EngineLogCapture {
  public:
    EngineLogCapture() {
        instance_ = this;
        previous_ = qInstallMessageHandler(&EngineLogCapture::handle);
    }
    ~EngineLogCapture() {
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
    }
    EngineLogCapture(const EngineLogCapture&) = delete;
    EngineLogCapture& operator=(const EngineLogCapture&) = delete;
    // How many lines contain part.
    qsizetype count(const QString& part) const { return lines.filter(part).size(); }
    std::string all() const { return lines.join(u'\n').toStdString(); }
    QStringList lines;

  private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& text) {
        if (instance_ != nullptr && context.category != nullptr &&
            std::strcmp(context.category, "bv5.engine") == 0) {
            instance_->lines.append(text);
        }
    }
    static inline EngineLogCapture* instance_ = nullptr;
    QtMessageHandler previous_ = nullptr;
};

class InboxTest : public ::testing::Test {
  protected:
    InboxTest() : inbox(panel, session) {
        panel.journalClock = [] { return QTime(14, 5, 9); };
        // As the program wires them: a stop of the polling reaches the inbox.
        QObject::connect(&session, &CardSession::stateChanged, &inbox, &Inbox::pollingChanged);
        // The card runs: the polling cycle will take what is queued.
        session.start(true);
        QObject::connect(&inbox, &Inbox::queued, [this] { ++queuedSignals; });
    }
    // Datagrams as the listener hands them over.
    void admit(const QStringList& texts) {
        QList<QString> list = texts;
        inbox.admit(list);
    }
    static QStringList Lines(const QStringList& texts) {
        QStringList lines;
        for (const QString& text : texts) lines.prepend(QStringLiteral("14:05:09: ") + text);
        return lines;
    }
    PanelState panel;
    CardSession session;
    Inbox inbox;
    int queuedSignals = 0;
};

TEST_F(InboxTest, QueuedOldestFirstAndJournalledNewestOnTop) {
    admit({QStringLiteral("  A  "), QStringLiteral("B")});
    admit({QStringLiteral("C")});
    EXPECT_EQ(inbox.texts(),
              (QStringList{QStringLiteral("  A  "), QStringLiteral("B"), QStringLiteral("C")}));
    EXPECT_EQ(panel.items(Control::ListeData, 0),
              Lines({QStringLiteral("  A  "), QStringLiteral("B"), QStringLiteral("C")}));
    EXPECT_EQ(queuedSignals, 2);
    Arrival arrival;
    ASSERT_TRUE(inbox.takeFirst(arrival));
    EXPECT_EQ(arrival.text, QStringLiteral("  A  "));
    EXPECT_TRUE(arrival.source.isEmpty());
    EXPECT_EQ(inbox.size(), 2);
    EXPECT_EQ(inbox.chars(), 2);
}

TEST_F(InboxTest, FullJournalIsClearedByTheNextArrival) {
    for (int i = 0; i < 101; ++i) panel.addJournalLine(0, QStringLiteral("old"));
    ASSERT_EQ(panel.items(Control::ListeData, 0).size(), 101);
    admit({QStringLiteral("new")});
    EXPECT_EQ(panel.items(Control::ListeData, 0), QStringList{QStringLiteral("14:05:09: new")});
}

// The bound holds by characters and by messages; what does not fit is
// counted and gets no journal line; taking one message makes room again.
TEST_F(InboxTest, QueueIsBoundedAndCountsWhatItDrops) {
    const QString big(1024, u'x');
    const qsizetype fit = Inbox::kBound.chars / big.size();
    for (qsizetype i = 0; i < fit; ++i) ASSERT_TRUE(inbox.append(big));
    admit({big, QStringLiteral("x")});
    EXPECT_EQ(inbox.droppedQueueFull(), 2);
    EXPECT_TRUE(panel.items(Control::ListeData, 0).isEmpty());
    Arrival arrival;
    ASSERT_TRUE(inbox.takeFirst(arrival));
    EXPECT_TRUE(inbox.append(big));
    EXPECT_EQ(inbox.size(), fit);

    PanelState otherPanel;
    Inbox other(otherPanel, session);
    for (qsizetype i = 0; i < Inbox::kBound.items; ++i) other.append(QStringLiteral("m"));
    EXPECT_FALSE(other.append(QStringLiteral("m")));
    EXPECT_EQ(other.droppedQueueFull(), 1);
}

TEST_F(InboxTest, OverflowIsLoggedOncePerEpisodeWithItsCount) {
    EngineLogCapture log;
    const QString big(Inbox::kBound.chars / 16, u'x');
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(inbox.append(big));
    const long long before = inbox.droppedQueueFull();
    admit({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
    inbox.noteDropped(1);  // the reading thread's buffer was full too
    admit({QStringLiteral("five"), QStringLiteral("six")});
    EXPECT_EQ(inbox.droppedQueueFull() - before, 6);
    EXPECT_EQ(log.count(QStringLiteral("arrival queue full")), 1) << log.all();
    EXPECT_EQ(log.count(QStringLiteral("room again")), 0) << log.all();

    // Worked off: the episode ends with its count as soon as the queue has
    // room again, whether or not anything arrives after that.
    Arrival arrival;
    while (inbox.takeFirst(arrival)) {
    }
    EXPECT_EQ(log.count(QStringLiteral("room again: 6 arrivals were dropped")), 1) << log.all();
    admit({QStringLiteral("seven")});
    EXPECT_EQ(inbox.texts(), QStringList{QStringLiteral("seven")});
    EXPECT_EQ(log.count(QStringLiteral("room again")), 1);

    // A second episode is logged again.
    ASSERT_TRUE(inbox.takeFirst(arrival));
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(inbox.append(big));
    admit({QStringLiteral("eight")});
    EXPECT_EQ(log.count(QStringLiteral("arrival queue full")), 2);
}

TEST_F(InboxTest, WhileTheCardIsStoppedOnlyRegistrationsAreQueued) {
    EngineLogCapture log;
    InboundMessages inbound(panel, inbox);
    std::vector<int> switched;
    QObject::connect(&panel, &PanelState::clicked, [&](Control control, int i) {
        if (control == Control::cbxOut) switched.push_back(i);
    });

    // Queued while the card runs, not drained before it stops: dropped at the stop.
    admit({QStringLiteral("R8U8Out:A1"), QStringLiteral("Link:<A:10.0.0.1><P:6000>"),
           QStringLiteral("junk")});
    session.stop();
    EXPECT_EQ(inbox.texts(), QStringList{QStringLiteral("Link:<A:10.0.0.1><P:6000>")});

    // Arriving while it is stopped: journalled as received, only the
    // registrations queued.
    admit({QStringLiteral("R8U8Out:B1"), QStringLiteral("UnLink:<A:10.0.0.1><P:6000>"),
           QStringLiteral("noise"), QStringLiteral("Link:<A:10.0.0.2><P:7000>")});
    EXPECT_EQ(panel.items(Control::ListeData, 0).mid(0, 4),
              Lines({QStringLiteral("R8U8Out:B1"), QStringLiteral("UnLink:<A:10.0.0.1><P:6000>"),
                     QStringLiteral("noise"), QStringLiteral("Link:<A:10.0.0.2><P:7000>")}));
    EXPECT_EQ(inbox.texts(), (QStringList{QStringLiteral("Link:<A:10.0.0.1><P:6000>"),
                                          QStringLiteral("UnLink:<A:10.0.0.1><P:6000>"),
                                          QStringLiteral("Link:<A:10.0.0.2><P:7000>")}));
    EXPECT_EQ(inbox.droppedCardStopped(), 4);

    // Started again: the registrations run in order, no output switches.
    session.start(true);
    inbound.DrainArrivalQueue();
    ASSERT_TRUE(test::WaitFor([&] { return !inbound.draining(); }, 5000));
    EXPECT_TRUE(switched.empty());
    EXPECT_EQ(panel.text(Control::TexteAdresseReponse, 0), QStringLiteral("10.0.0.2"));
    EXPECT_EQ(panel.text(Control::TextePortReponse, 0), QStringLiteral("7000"));

    // One line when the dropping starts, one with the count when it ends.
    EXPECT_EQ(log.count(QStringLiteral("card stopped")), 1) << log.all();
    EXPECT_EQ(log.count(QStringLiteral("running again: 4 commands")), 1) << log.all();

    // Running: commands are queued again.
    admit({QStringLiteral("R8U8Out:A1")});
    EXPECT_EQ(inbox.texts(), QStringList{QStringLiteral("R8U8Out:A1")});
}

// A command handed in by another way than the UDP port meets the same rules
// and its journal lines name where it came from; the datagrams queued around
// it keep their places and their lines name nothing.
TEST_F(InboxTest, CommandEntryJournalsTheSourceAndKeepsTheOrder) {
    InboundMessages inbound(panel, inbox);
    std::vector<int> switched;
    QObject::connect(&panel, &PanelState::clicked, [&](Control control, int i) {
        if (control == Control::cbxOut) switched.push_back(i);
    });

    admit({QStringLiteral("R8U8Out:A1")});
    EXPECT_EQ(inbox.submit(QStringLiteral("R8U8Out:B1"), QStringLiteral("MQTT")),
              Inbox::Admission::Queued);
    admit({QStringLiteral("R8U8Out:C1")});
    EXPECT_EQ(inbox.submit(QStringLiteral("hello"), QStringLiteral("Web 192.0.2.4")),
              Inbox::Admission::Queued);
    EXPECT_EQ(queuedSignals, 4);
    const QStringList received = {QStringLiteral("R8U8Out:A1"), QStringLiteral("[MQTT] R8U8Out:B1"),
                                  QStringLiteral("R8U8Out:C1"),
                                  QStringLiteral("[Web 192.0.2.4] hello")};
    EXPECT_EQ(panel.items(Control::ListeData, 0), Lines(received));

    inbound.DrainArrivalQueue();
    ASSERT_TRUE(test::WaitFor([&] { return !inbound.draining(); }, 5000));
    EXPECT_EQ(switched, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(panel.items(Control::ListeData, 1), Lines(received));
    EXPECT_EQ(inbound.commandsHandled(), 3);
}

TEST_F(InboxTest, CommandEntryFollowsTheStoppedCardAndTheBound) {
    // Queued before the stop: a command goes, a registration stays, and the
    // source stays with its message.
    ASSERT_EQ(inbox.submit(QStringLiteral("R8U8Out:A1"), QStringLiteral("OSC 127.0.0.1:9000")),
              Inbox::Admission::Queued);
    ASSERT_EQ(inbox.submit(QStringLiteral("Link:<A:10.0.0.1><P:6000>"), QStringLiteral("MQTT")),
              Inbox::Admission::Queued);
    session.stop();
    EXPECT_EQ(inbox.submit(QStringLiteral("R8U8Out:B1"), QStringLiteral("MQTT")),
              Inbox::Admission::DroppedStopped);
    EXPECT_EQ(panel.items(Control::ListeData, 0).first(),
              QStringLiteral("14:05:09: [MQTT] R8U8Out:B1"));
    EXPECT_EQ(inbox.droppedCardStopped(), 2);
    Arrival arrival;
    ASSERT_TRUE(inbox.takeFirst(arrival));
    EXPECT_EQ(arrival.text, QStringLiteral("Link:<A:10.0.0.1><P:6000>"));
    EXPECT_EQ(arrival.source, QStringLiteral("MQTT"));
    EXPECT_FALSE(inbox.takeFirst(arrival));

    session.start(true);
    const QString big(Inbox::kBound.chars / 4, u'x');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(inbox.append(big));
    const qsizetype lines = panel.items(Control::ListeData, 0).size();
    EXPECT_EQ(inbox.submit(QStringLiteral("R8U8Out:C1"), QStringLiteral("MQTT")),
              Inbox::Admission::DroppedFull);
    EXPECT_EQ(panel.items(Control::ListeData, 0).size(), lines);
    EXPECT_EQ(inbox.droppedQueueFull(), 1);
}

}  // namespace
}  // namespace bv5
