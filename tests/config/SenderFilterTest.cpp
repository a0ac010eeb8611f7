/*
 * Tests SenderFilter, built from the [Expediteurs] section or from a list of entries, and
 * SenderGate, which applies a filter to raw socket addresses. An absent or empty list lets
 * everyone in. Entries are single addresses or networks given with a prefix length or a dotted
 * mask, split by commas or blanks, and spread over Autorises and numbered Autorises_ keys. IPv4
 * entries also match IPv4-mapped IPv6 senders. Entries that are no address, such as names or a
 * prefix wider than the family, are reported and widen nothing. The gate counts refusals and logs
 * a flood once.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QTemporaryDir>

#include "ConfigTestFiles.h"
#include "IniDocument.h"
#include "SenderFilter.h"

namespace bv5 {
namespace {

// The allowed-senders list as the settings file holds it, against senders as
// the listening socket reports them.
TEST(SenderFilterTest, ListFromTheSettingsDecidesWhoIsAllowed) {
    const struct {
        const char* section;  // the lines of [Expediteurs], or nullptr: no section
        const char* sender;
        bool allowed;
    } cases[] = {
        {nullptr, "203.0.113.7", true},  // no list: everyone, as always
        {"", "203.0.113.7", true},
        {"Autorises=\r\n", "203.0.113.7", true},
        {"Autorises=192.168.1.20\r\n", "192.168.1.20", true},
        {"Autorises=192.168.1.20\r\n", "192.168.1.21", false},
        {"Autorises=192.168.1.20\r\n", "::ffff:192.168.1.20", true},  // dual-stack socket
        {"Autorises=10.0.0.0/24, 192.168.1.20\r\n", "10.0.0.77", true},
        {"Autorises=10.0.0.0/24;192.168.1.20\r\n", "10.0.1.1", false},
        {"Autorises=10.0.0.0/24 192.168.1.20\r\n", "192.168.1.20", true},
        {"autorises = 10.0.0.0/255.255.255.0\r\n", "10.0.0.9", true},
        {"Autorises=127.0.0.3\r\nAutorises_1=172.16.0.0/12\r\n", "172.20.1.1", true},
        {"Autorises=fd00::/8\r\n", "fd12::1", true},
        {"Autorises=fd00::/8\r\n", "fe80::1", false},
        {"Autorises=::ffff:10.0.0.0/104\r\n", "10.9.9.9", true},
        // Names are never resolved: a name allows nobody, not everybody.
        {"Autorises=player.local\r\n", "127.0.0.1", false},
        {"Autorises=10.0.0.0/33\r\n", "10.0.0.1", false},
    };
    // The listen section always comes first, so a missing [Expediteurs] differs from an empty one
    // only by its header line. Both must let everyone in.
    for (const auto& c : cases) {
        // Labels any failure with the section text and the sender, since all the cases run in one
        // test.
        SCOPED_TRACE(std::string(c.section ? c.section : "(none)") + " / " + c.sender);
        IniDocument ini;
        QByteArray bytes = "[Ecoute]\r\nPort=5000\r\n";
        if (c.section) bytes += QByteArray("[Expediteurs]\r\n") + c.section;
        ini.setBytes(bytes);
        const SenderFilter filter = SenderFilter::FromSettings(ini);
        // The "::ffff:" sender parses as an IPv6 address. A match there shows that the filter
        // compares the IPv4 address it carries.
        EXPECT_EQ(filter.allows(QHostAddress(QString::fromLatin1(c.sender))), c.allowed);
    }
}

TEST(SenderFilterTest, EntriesThatAreNoAddressAreReported) {
    QStringList invalid;
    const SenderFilter filter = SenderFilter::FromEntries(
        {QStringLiteral("10.0.0.1"), QStringLiteral("player.local"), QStringLiteral("1.2.3.4/40")},
        &invalid);
    // One valid entry is enough to make the filter restricted.
    EXPECT_TRUE(filter.restricted());
    EXPECT_EQ(invalid, (QStringList{QStringLiteral("player.local"), QStringLiteral("1.2.3.4/40")}));
    // A bare IPv4 address is described as a network with the full prefix, /32.
    EXPECT_EQ(filter.describe(), QStringList{QStringLiteral("10.0.0.1/32")});
}

// A stranger's flood is dropped and counted without a log line per datagram.
TEST(SenderFilterTest, GateCountsRefusalsAndLogsThemSparingly) {
    // The handler is a captureless lambda turned into a function pointer, so the count lives in a
    // static. It is reset because the static outlives the test.
    static int lines = 0;
    lines = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString&) {
            // Only messages of the bv5.config category are counted; other logging does not move
            // the count.
            if (context.category != nullptr && qstrcmp(context.category, "bv5.config") == 0)
                ++lines;
        });
    SenderGate gate(SenderFilter::FromEntries({QStringLiteral("127.0.0.5")}));
    sockaddr_in stranger{};
    stranger.sin_family = AF_INET;
    // The address is built in host order and converted to network order, as sockaddr_in requires.
    stranger.sin_addr.s_addr = htonl(0x7F000009);  // 127.0.0.9
    // A copy of the stranger, so only the address differs between the two senders.
    sockaddr_in friendly = stranger;
    friendly.sin_addr.s_addr = htonl(0x7F000005);
    for (int i = 0; i < 10000; ++i) {
        EXPECT_FALSE(gate.admit(reinterpret_cast<const sockaddr*>(&stranger)));
    }
    EXPECT_TRUE(gate.admit(reinterpret_cast<const sockaddr*>(&friendly)));
    // The previous handler is restored before checking, leaving later tests with the handler they
    // had.
    qInstallMessageHandler(previous);
    EXPECT_EQ(gate.refused(), 10000);
    // 10000 refusals give one line, and admitting the friendly sender adds none.
    EXPECT_EQ(lines, 1);

    // A default-constructed gate has no list and admits any sender.
    SenderGate open;
    EXPECT_TRUE(open.admit(reinterpret_cast<const sockaddr*>(&stranger)));
}

}  // namespace
}  // namespace bv5
