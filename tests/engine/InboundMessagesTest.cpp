#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "CardSession.h"
#include "InboundMessages.h"
#include "Inbox.h"
#include "PanelState.h"
#include "TextHelpers.h"
#include "WaitFor.h"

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
    InboundTest() : inbox(panel, session), inbound(panel, inbox) {
        QObject::connect(&inbound, &InboundMessages::networkChanged, [this] { ++saves; });
        panel.journalClock = [] { return QTime(14, 5, 9); };
        QObject::connect(&panel, &PanelState::clicked, [this](Control control, int i) {
            if (control == Control::cbxOut) switched.push_back(i);
        });
    }
    void fill(int row, const char* address, const char* port) {
        panel.setText(Control::TexteAdresseReponse, row, QString::fromLatin1(address));
        panel.setText(Control::TextePortReponse, row, QString::fromLatin1(port));
    }
    void receive(const QString& text) {
        inbox.append(text);
        drainAll();
    }
    // Starts a drain and lets the event loop run its slices to the end.
    void drainAll(InboundMessages* which = nullptr) {
        InboundMessages& drain = which != nullptr ? *which : inbound;
        drain.DrainArrivalQueue();
        ASSERT_TRUE(test::WaitFor([&] { return !drain.draining(); }, 30000));
    }
    PanelState panel;
    int saves = 0;
    std::vector<int> switched;
    CardSession session;
    Inbox inbox;
    InboundMessages inbound;
};

}  // namespace

TEST_F(InboundTest, DrainHandlesEveryQueuedMessageInOrderAndJournalsIt) {
    inbox.append(QStringLiteral("one"));
    inbox.append(QStringLiteral("R8U8Out:C1"));
    inbox.append(QStringLiteral("three"));
    // One message per slice: the drain goes on at later turns of the event
    // loop, and a datagram that arrives meanwhile is handled by it too.
    inbound.setSliceBudget(std::chrono::nanoseconds(0));
    inbound.DrainArrivalQueue();
    EXPECT_EQ(inbox.texts().size(), 2);
    EXPECT_TRUE(inbound.draining());
    inbox.append(QStringLiteral("late"));
    int drained = 0;
    QObject::connect(&inbound, &InboundMessages::drained, [&] { ++drained; });
    ASSERT_TRUE(test::WaitFor([&] { return !inbound.draining(); }, 5000));
    EXPECT_TRUE(inbox.texts().isEmpty());
    EXPECT_EQ(
        panel.items(Control::ListeData, 1),
        (QStringList{QStringLiteral("14:05:09: late"), QStringLiteral("14:05:09: three"),
                     QStringLiteral("14:05:09: R8U8Out:C1"), QStringLiteral("14:05:09: one")}));
    EXPECT_EQ(switched, std::vector<int>{2});
    EXPECT_EQ(drained, 1);
    // A drain under way is not started again: the tick's call adds nothing.
    inbox.append(QStringLiteral("R8U8Out:A1"));
    inbox.append(QStringLiteral("R8U8Out:B1"));
    inbound.DrainArrivalQueue();
    inbound.DrainArrivalQueue();
    EXPECT_EQ(switched, (std::vector<int>{2, 0}));
    ASSERT_TRUE(test::WaitFor([&] { return !inbound.draining(); }, 5000));
    EXPECT_EQ(switched, (std::vector<int>{2, 0, 1}));
}

// A long payload is applied over several turns of the event loop; what the
// operator changes between two of them applies to the pairs that follow, and
// the messages behind the payload wait for its last pair.
TEST_F(InboundTest, LongPayloadIsSpreadOverTurnsAndFollowsTheOperator) {
    for (int r = 0; r < kAssociationRows; ++r) {
        panel.setItems(Control::ComboContactAssocie, r,
                       {QStringLiteral("Aucun"), QStringLiteral("Port 00")});
        panel.setValue(Control::ComboContactAssocie, r, 0);
    }
    panel.setValue(Control::ComboContactAssocie, 0, 1);  // port 00 drives output 3
    panel.setValue(AssociationMask(0), 3, 1);
    inbound.setSliceBudget(std::chrono::nanoseconds(0));  // one pair per slice
    inbox.append(QStringLiteral("R8U8Out:A1A0A1"));
    inbox.append(QStringLiteral("R8U8Out:P1"));
    inbound.DrainArrivalQueue();
    EXPECT_EQ(switched, std::vector<int>{3});
    // The operator moves port 00 from output 3 to output 9 between two pairs.
    panel.setValue(AssociationMask(0), 3, 0);
    panel.setValue(AssociationMask(0), 9, 1);
    ASSERT_TRUE(test::WaitFor([&] { return !inbound.draining(); }, 5000));
    EXPECT_EQ(switched, (std::vector<int>{3, 9, 15}));
    EXPECT_EQ(panel.value(Control::cbxOut, 3), 1);
    EXPECT_EQ(panel.value(Control::cbxOut, 9), 1);
    EXPECT_EQ(panel.items(Control::ListeData, 1).size(), 2);  // each message journalled once
}

TEST_F(InboundTest, PrefixesMatchInAnyCaseAtTheVeryStart) {
    receive(QStringLiteral("link:<a:10.0.0.5><p:6000>"));
    EXPECT_EQ(panel.text(Control::TexteAdresseReponse, 0), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(panel.text(Control::TextePortReponse, 0), QStringLiteral("6000"));
    receive(QStringLiteral(" Link:<A:10.0.0.6><P:6000>"));  // leading space: journalled only
    EXPECT_TRUE(panel.text(Control::TexteAdresseReponse, 1).isEmpty());
    receive(QStringLiteral("r8u8OUT:A1"));
    EXPECT_EQ(panel.value(Control::cbxOut, 0), 1);
    receive(QStringLiteral("UNLINK:<P:6000><A:10.0.0.5>"));
    EXPECT_TRUE(panel.text(Control::TexteAdresseReponse, 0).isEmpty());
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(panel.items(Control::ListeData, 1).size(), 4);
}

TEST_F(InboundTest, LinkFillsTheFirstFreeRowOnceAndSaves) {
    fill(0, "10.0.0.1", "1");
    fill(1, "10.0.0.2", "2");
    fill(3, "10.0.0.5", "6000");
    receive(QStringLiteral("Link:<P:6000><A:10.0.0.5>"));  // already in row 3
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(panel.text(Control::TexteAdresseReponse, 2).isEmpty());
    receive(QStringLiteral("Link:<A:10.0.0.9><P:7000>"));
    EXPECT_EQ(panel.text(Control::TexteAdresseReponse, 2), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(panel.text(Control::TextePortReponse, 2), QStringLiteral("7000"));
    EXPECT_TRUE(panel.text(Control::TexteAdresseReponse, 4).isEmpty());
    EXPECT_EQ(saves, 1);
}

TEST_F(InboundTest, LinkOnAFullTableChangesNothing) {
    for (int k = 0; k < kReplyRows; ++k) fill(k, "10.0.0.1", "1");
    panel.setText(Control::TextePortReponse, 7, QString());
    receive(QStringLiteral("Link:<A:10.0.0.9><P:7000>"));
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(panel.text(Control::TextePortReponse, 7).isEmpty());
}

TEST_F(InboundTest, LinkWithMissingTagsUsesEmptyValues) {
    fill(0, "10.0.0.1", "1");
    receive(QStringLiteral("Link:<P:6000>"));
    EXPECT_TRUE(panel.text(Control::TexteAdresseReponse, 1).isEmpty());
    EXPECT_EQ(panel.text(Control::TextePortReponse, 1), QStringLiteral("6000"));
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
    EXPECT_TRUE(panel.text(Control::TexteAdresseReponse, 1).isEmpty());
    EXPECT_TRUE(panel.text(Control::TextePortReponse, 1).isEmpty());
    EXPECT_EQ(panel.text(Control::TexteAdresseReponse, 4), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(saves, 1);
}

TEST_F(InboundTest, SpacedAddressIsStoredAsSent) {
    receive(QStringLiteral("Link:<A: 10.0.0.5><P:6000>"));
    EXPECT_EQ(panel.text(Control::TexteAdresseReponse, 0), QStringLiteral(" 10.0.0.5"));
    receive(QStringLiteral("UnLink:<A:10.0.0.5><P:6000>"));
    EXPECT_EQ(panel.text(Control::TexteAdresseReponse, 0), QStringLiteral(" 10.0.0.5"));
}

TEST_F(InboundTest, JournalIsEmptiedPastOneHundredLines) {
    for (int i = 0; i < 101; ++i) inbox.append(QStringLiteral("m%1").arg(i));
    drainAll();
    EXPECT_EQ(panel.items(Control::ListeData, 1).size(), 101);
    receive(QStringLiteral("next"));
    EXPECT_EQ(panel.items(Control::ListeData, 1), QStringList{QStringLiteral("14:05:09: next")});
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
    EXPECT_EQ(panel.items(Control::ListeData, 1).size(), 5);
}

TEST_F(InboundTest, RejectedMessagesAreJournalledTogetherAsIfOneByOne) {
    for (int i = 0; i < 100; ++i) panel.addJournalLine(1, QStringLiteral("before %1").arg(i));
    QStringList expected = panel.items(Control::ListeData, 1);
    // Runs of rejected messages around commands, longer than the journal.
    QStringList messages;
    for (int i = 0; i < 700; ++i) {
        const bool command = i == 3 || i == 350 || i == 351 || i == 690;
        messages.append(command ? QStringLiteral("R8U8Out:A%1").arg(i % 2)
                                : QStringLiteral("noise %1").arg(i));
    }
    for (const QString& m : messages) {
        inbox.append(m);
        JournalAdd(expected, JournalLine(QTime(14, 5, 9), m));
    }
    drainAll();
    EXPECT_TRUE(inbox.texts().isEmpty());
    EXPECT_EQ(panel.items(Control::ListeData, 1), expected);
}

// A storm of registrations and removals costs one save per drain, made before
// the drain returns and covering every row as the drain left it; a drain that
// changes no row saves nothing.
TEST_F(InboundTest, OneSavePerDrainCoversEveryChangeOfIt) {
    QStringList rowsAtSave;
    InboundMessages batched(panel, inbox);
    QObject::connect(&batched, &InboundMessages::networkChanged, [&] {
        ++saves;
        rowsAtSave.clear();
        for (int k = 0; k < kReplyRows; ++k) {
            rowsAtSave << panel.text(Control::TexteAdresseReponse, k) + u':' +
                              panel.text(Control::TextePortReponse, k);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const QString tags = QStringLiteral("<A:10.0.%1.%2><P:6000>").arg(i / 250).arg(i % 250);
        inbox.append(QStringLiteral("Link:") + tags);
        inbox.append(QStringLiteral("UnLink:") + tags);
    }
    inbox.append(QStringLiteral("Link:<A:10.9.9.9><P:7000>"));
    QElapsedTimer clock;
    clock.start();
    drainAll(&batched);
    // Once when the drain ends; a drain that goes on longer saves at most once
    // per kSaveDelay on the way.
    EXPECT_GE(saves, 1);
    EXPECT_LE(saves, 1 + clock.elapsed() / InboundMessages::kSaveDelay.count());
    ASSERT_EQ(rowsAtSave.size(), kReplyRows);
    EXPECT_EQ(rowsAtSave.first(), QStringLiteral("10.9.9.9:7000"));

    const int saved = saves;
    inbox.append(QStringLiteral("R8U8Out:A1"));
    inbox.append(QStringLiteral("Link:<A:10.9.9.9><P:7000>"));  // already there
    drainAll(&batched);
    EXPECT_EQ(saves, saved);

    // Outside a drain a change is saved at once, as before.
    batched.UnLink(QStringLiteral("<A:10.9.9.9><P:7000>"));
    EXPECT_EQ(saves, saved + 1);
}
