#include <gtest/gtest.h>

#include "InboundMessages.h"
#include "PanelState.h"
#include "ScriptedPump.h"
#include "TextHelpers.h"
#include "TickCounter.h"

using namespace bv5;

TEST(ExtraireBalise, ReadsTheFirstTagUpToItsClosingBracket) {
    struct Case {
        const char* text;
        const char* tag;
        const char* def;
        const char* expected;
    } cases[] = {
        {"x<A:abc>y<A:def>", "<A:", "", "abc"},
        {"<a:abc>", "<A:", "", "abc"},
        {"x>y<A:abc>", "<A:", "", "abc"},
        {"<A:>", "<A:", "dflt", ""},
        {"<A:abc", "<A:", "dflt", "dflt"},
        {"   ", "<A:", "dflt", "dflt"},
        {"", "<A:", "dflt", "dflt"},
        {"<P:6000>", "<A:", "dflt", "dflt"},
        {"<A: 10.0.0.5>", "<A:", "", " 10.0.0.5"},
        {"a>b", "a>", "dflt", "dflt"},  // the ">" inside the tag opening itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtraireBalise(QString::fromLatin1(c.text), QString::fromLatin1(c.tag),
                                 QString::fromLatin1(c.def)),
                  QString::fromLatin1(c.expected))
            << c.text;
    }
}

namespace {

class InboundTest : public ::testing::Test {
  protected:
    InboundTest() : inbound(panel, [this] { ++saves; }) {
        panel.journalClock = [] { return QTime(14, 5, 9); };
        panel.handlers.cbxOut_Click = [this](int i) { switched.push_back(i); };
    }
    void fill(int row, const char* address, const char* port) {
        panel.setTexteAdresseReponse(row, QString::fromLatin1(address));
        panel.setTextePortReponse(row, QString::fromLatin1(port));
    }
    void receive(const QString& text) {
        panel.appendArrival(text);
        inbound.DrainArrivalQueue();
    }
    PanelState panel;
    int saves = 0;
    std::vector<int> switched;
    InboundMessages inbound;
};

}  // namespace

TEST_F(InboundTest, DrainHandlesEveryQueuedMessageInOrderAndJournalsIt) {
    test::ScriptedPump pump;
    panel.appendArrival(QStringLiteral("one"));
    panel.appendArrival(QStringLiteral("R8U8Out:C1"));
    panel.appendArrival(QStringLiteral("three"));
    // A datagram arriving while the loop lets events run is handled by it too.
    pump.onYield = [&](int n) {
        if (n == 1) panel.appendArrival(QStringLiteral("late"));
    };
    inbound.DrainArrivalQueue();
    EXPECT_TRUE(panel.listeDataArrival().isEmpty());
    EXPECT_EQ(
        panel.listeData(1),
        (QStringList{QStringLiteral("14:05:09: late"), QStringLiteral("14:05:09: three"),
                     QStringLiteral("14:05:09: R8U8Out:C1"), QStringLiteral("14:05:09: one")}));
    EXPECT_EQ(switched, std::vector<int>{2});
    // Events run after each command; a message that is no command costs none.
    EXPECT_EQ(pump.yields, 1);
}

TEST_F(InboundTest, PrefixesMatchInAnyCaseAtTheVeryStart) {
    receive(QStringLiteral("link:<a:10.0.0.5><p:6000>"));
    EXPECT_EQ(panel.texteAdresseReponse(0), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(panel.textePortReponse(0), QStringLiteral("6000"));
    receive(QStringLiteral(" Link:<A:10.0.0.6><P:6000>"));  // leading space: journalled only
    EXPECT_TRUE(panel.texteAdresseReponse(1).isEmpty());
    receive(QStringLiteral("r8u8OUT:A1"));
    EXPECT_EQ(panel.cbxOut(0), 1);
    receive(QStringLiteral("UNLINK:<P:6000><A:10.0.0.5>"));
    EXPECT_TRUE(panel.texteAdresseReponse(0).isEmpty());
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(panel.listeData(1).size(), 4);
}

TEST_F(InboundTest, LinkFillsTheFirstFreeRowOnceAndSaves) {
    fill(0, "10.0.0.1", "1");
    fill(1, "10.0.0.2", "2");
    fill(3, "10.0.0.5", "6000");
    receive(QStringLiteral("Link:<P:6000><A:10.0.0.5>"));  // already in row 3
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(panel.texteAdresseReponse(2).isEmpty());
    receive(QStringLiteral("Link:<A:10.0.0.9><P:7000>"));
    EXPECT_EQ(panel.texteAdresseReponse(2), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(panel.textePortReponse(2), QStringLiteral("7000"));
    EXPECT_TRUE(panel.texteAdresseReponse(4).isEmpty());
    EXPECT_EQ(saves, 1);
}

TEST_F(InboundTest, LinkOnAFullTableChangesNothing) {
    for (int k = 0; k < kReplyRows; ++k) fill(k, "10.0.0.1", "1");
    panel.setTextePortReponse(7, QString());
    receive(QStringLiteral("Link:<A:10.0.0.9><P:7000>"));
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(panel.textePortReponse(7).isEmpty());
}

TEST_F(InboundTest, LinkWithMissingTagsUsesEmptyValues) {
    fill(0, "10.0.0.1", "1");
    receive(QStringLiteral("Link:<P:6000>"));
    EXPECT_TRUE(panel.texteAdresseReponse(1).isEmpty());
    EXPECT_EQ(panel.textePortReponse(1), QStringLiteral("6000"));
    EXPECT_EQ(saves, 1);
    // Row 2 holds the empty pair, so a Link with neither tag matches it.
    receive(QStringLiteral("Link:"));
    EXPECT_EQ(saves, 1);
}

TEST_F(InboundTest, UnLinkClearsOnlyTheFirstExactMatch) {
    fill(1, "10.0.0.5", "6000");
    fill(4, "10.0.0.5", "6000");
    receive(QStringLiteral("UnLink:<A:10.0.0.5><P:06000>"));
    EXPECT_EQ(saves, 0);
    receive(QStringLiteral("UnLink:<A:10.0.0.5><P:6000>"));
    EXPECT_TRUE(panel.texteAdresseReponse(1).isEmpty());
    EXPECT_TRUE(panel.textePortReponse(1).isEmpty());
    EXPECT_EQ(panel.texteAdresseReponse(4), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(saves, 1);
}

TEST_F(InboundTest, SpacedAddressIsStoredAsSent) {
    receive(QStringLiteral("Link:<A: 10.0.0.5><P:6000>"));
    EXPECT_EQ(panel.texteAdresseReponse(0), QStringLiteral(" 10.0.0.5"));
    receive(QStringLiteral("UnLink:<A:10.0.0.5><P:6000>"));
    EXPECT_EQ(panel.texteAdresseReponse(0), QStringLiteral(" 10.0.0.5"));
}

TEST_F(InboundTest, JournalIsEmptiedPastOneHundredLines) {
    for (int i = 0; i < 101; ++i) panel.appendArrival(QStringLiteral("m%1").arg(i));
    inbound.DrainArrivalQueue();
    EXPECT_EQ(panel.listeData(1).size(), 101);
    receive(QStringLiteral("next"));
    EXPECT_EQ(panel.listeData(1), QStringList{QStringLiteral("14:05:09: next")});
}

TEST_F(InboundTest, HostileTextsNeverCrash) {
    const QString hostile[] = {
        QString(1024, QChar(u'\0')),
        QStringLiteral("Link:") + QStringLiteral("<A:").repeated(340),
        QStringLiteral("R8U8Out:") + QString(1016, QChar(0xFF)),
        QStringLiteral("UnLink:<A:<P:>>"),
        QStringLiteral("Link:<A:") + QString(40000, u'x') + u'>',
    };
    for (const QString& text : hostile) receive(text);
    EXPECT_EQ(panel.listeData(1).size(), 5);
}

// A tick source that moves on by stepMs at every reading.
class SteppingClock {
  public:
    explicit SteppingClock(std::int32_t stepMs) {
        SetTickSource([this, stepMs] { return now_ += stepMs; });
    }
    ~SteppingClock() { SetTickSource(nullptr); }
    SteppingClock(const SteppingClock&) = delete;
    SteppingClock& operator=(const SteppingClock&) = delete;

  private:
    std::int32_t now_ = 1000;
};

TEST_F(InboundTest, DrainStopsAtItsBudgetAndTheRestWaitsInOrder) {
    test::ScriptedPump pump;
    const int count = 3 * InboundMessages::kDrainBudgetMs;
    // Each command switches one output: on in the first round, off in the next.
    for (int i = 0; i < count; ++i) {
        panel.appendArrival(
            QStringLiteral("R8U8Out:%1%2").arg(QChar(u'A' + i % 16)).arg((i / 16 + 1) % 2));
    }
    // One millisecond per clock reading: about one message per millisecond.
    SteppingClock clock(1);
    std::vector<qsizetype> left;
    while (!panel.listeDataArrival().isEmpty()) {
        const qsizetype before = panel.listeDataArrival().size();
        inbound.DrainArrivalQueue();
        const qsizetype taken = before - panel.listeDataArrival().size();
        ASSERT_GE(taken, 1);
        ASSERT_LE(taken, InboundMessages::kDrainBudgetMs);
        left.push_back(panel.listeDataArrival().size());
        ASSERT_LT(left.size(), 10u);
    }
    EXPECT_GE(left.size(), 3u);
    // Every command handled once, in arrival order, across the drains.
    ASSERT_EQ(switched.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(switched[static_cast<std::size_t>(i)], i % 16) << i;
    }
}

TEST_F(InboundTest, DrainTakesOneMessageEvenPastItsBudget) {
    test::ScriptedPump pump;
    panel.appendArrival(QStringLiteral("R8U8Out:A1"));
    panel.appendArrival(QStringLiteral("R8U8Out:B1"));
    SteppingClock clock(InboundMessages::kDrainBudgetMs * 10);
    inbound.DrainArrivalQueue();
    EXPECT_EQ(switched, std::vector<int>{0});
    inbound.DrainArrivalQueue();
    EXPECT_EQ(switched, (std::vector<int>{0, 1}));
}

TEST_F(InboundTest, RejectedMessagesAreJournalledTogetherWithoutAYieldEach) {
    test::ScriptedPump pump;
    for (int i = 0; i < 100; ++i) panel.addJournalLine(1, QStringLiteral("before %1").arg(i));
    QStringList expected = panel.listeData(1);
    // Runs of rejected messages around commands, longer than the journal.
    QStringList messages;
    int commands = 0;
    for (int i = 0; i < 700; ++i) {
        const bool command = i == 3 || i == 350 || i == 351 || i == 690;
        messages.append(command ? QStringLiteral("R8U8Out:A%1").arg(i % 2)
                                : QStringLiteral("noise %1").arg(i));
        commands += command ? 1 : 0;
    }
    for (const QString& m : messages) {
        panel.appendArrival(m);
        JournalAdd(expected, JournalLine(QTime(14, 5, 9), m));
    }
    inbound.DrainArrivalQueue();
    EXPECT_TRUE(panel.listeDataArrival().isEmpty());
    EXPECT_EQ(panel.listeData(1), expected);
    // One yield per command, and one per kRejectedPerYield rejected messages.
    const int rejected = static_cast<int>(messages.size()) - commands;
    EXPECT_LE(pump.yields, commands + rejected / InboundMessages::kRejectedPerYield);
    EXPECT_GE(pump.yields, commands);
}

// A storm of registrations and removals costs one save per drain, made before
// the drain returns and covering every row as the drain left it; a drain that
// changes no row saves nothing.
TEST_F(InboundTest, OneSavePerDrainCoversEveryChangeOfIt) {
    QStringList rowsAtSave;
    InboundMessages batched(panel, [&] {
        ++saves;
        rowsAtSave.clear();
        for (int k = 0; k < kReplyRows; ++k) {
            rowsAtSave << panel.texteAdresseReponse(k) + u':' + panel.textePortReponse(k);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const QString tags = QStringLiteral("<A:10.0.%1.%2><P:6000>").arg(i / 250).arg(i % 250);
        panel.appendArrival(QStringLiteral("Link:") + tags);
        panel.appendArrival(QStringLiteral("UnLink:") + tags);
    }
    panel.appendArrival(QStringLiteral("Link:<A:10.9.9.9><P:7000>"));
    // A drain may stop at its time budget: the rest waits for the next one.
    int drains = 0;
    while (!panel.listeDataArrival().isEmpty()) {
        const int before = saves;
        batched.DrainArrivalQueue();
        ++drains;
        EXPECT_LE(saves - before, 1);
    }
    EXPECT_GE(saves, 1);
    EXPECT_LE(saves, drains);
    ASSERT_EQ(rowsAtSave.size(), kReplyRows);
    EXPECT_EQ(rowsAtSave.first(), QStringLiteral("10.9.9.9:7000"));

    const int saved = saves;
    panel.appendArrival(QStringLiteral("R8U8Out:A1"));
    panel.appendArrival(QStringLiteral("Link:<A:10.9.9.9><P:7000>"));  // already there
    batched.DrainArrivalQueue();
    EXPECT_EQ(saves, saved);

    // Outside a drain a change is saved at once, as before.
    batched.UnLink(QStringLiteral("<A:10.9.9.9><P:7000>"));
    EXPECT_EQ(saves, saved + 1);
}
