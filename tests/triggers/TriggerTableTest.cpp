// The trigger table of the settings: the lines it takes, what each sends,
// and the lines it refuses with the reason.

#include <gtest/gtest.h>

#include "../ui/PrintQt.h"
#include "IniDocument.h"
#include "Peers.h"
#include "TriggerTable.h"

namespace {

using bv5::osc::Argument;
using namespace bv5::triggers;

// Each line of the section is taken as one trigger, in the order of the file. "ON" is taken as an
// edge and "put" becomes the method "PUT", so the edge and the method words are read without
// regard to case.
TEST(TriggerTable, TheDocumentedLinesAreTakenInFileOrder) {
    bv5::IniDocument ini;
    ini.setBytes(
        "[Declencheurs]\r\n"
        "Bouton=3 on osc 10.0.0.9:12321 /location/1/0/0/press\r\n"
        "Cue=3 on osc 10.0.0.7:53000 /cue/12/start\r\n"
        "Presse=4 ON http POST http://10.0.0.9:8888/api/location/1/0/1/press\r\n"
        "Fader=5 both osc [fd00::20]:10023 /ch/01/mix/on i:$level tf:$level s:\"a b\" f:0.5\r\n"
        "Player=6 off udp player.local:6000 STOP $input  now\r\n"
        "Json=7 both http timeout=500 type=application/json put https://h/x/$input "
        "{\"on\": $level}\r\n");
    // ReadTable reads the [Declencheurs] section of the document; every other section is left to
    // the rest of the program.
    const Table table = ReadTable(ini);
    EXPECT_TRUE(table.ignored.isEmpty()) << table.ignored.join(u'\n').toStdString();
    // All six lines are taken and none is ignored, so the indexes below follow the file: 0 Bouton,
    // 1 Cue, 2 Presse, 3 Fader, 4 Player, 5 Json.
    ASSERT_EQ(table.triggers.size(), 6U);

    const Trigger& bouton = table.triggers[0];
    EXPECT_EQ(bouton.name, QStringLiteral("Bouton"));
    EXPECT_EQ(bouton.input, 3);
    EXPECT_EQ(bouton.edge, Edge::On);
    EXPECT_EQ(bouton.kind, Kind::Osc);
    EXPECT_EQ(bouton.host, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(bouton.port, 12321);
    // The argument of oscMessage is the level at the edge. A line with an address and no arguments
    // sends the address alone.
    EXPECT_EQ(bouton.oscMessage(true), (bv5::osc::Message{"/location/1/0/0/press", {}}));
    EXPECT_EQ(table.triggers[1].name, QStringLiteral("Cue"));

    const Trigger& presse = table.triggers[2];
    EXPECT_EQ(presse.kind, Kind::Http);
    EXPECT_EQ(presse.method, "POST");
    EXPECT_EQ(presse.httpUrl(true),
              QStringLiteral("http://10.0.0.9:8888/api/location/1/0/1/press"));
    EXPECT_TRUE(presse.httpBody(true).isEmpty());
    // An HTTP line without timeout= gets kDefaultHttpTimeoutMs.
    EXPECT_EQ(presse.timeoutMs, kDefaultHttpTimeoutMs);

    const Trigger& fader = table.triggers[3];
    EXPECT_EQ(fader.edge, Edge::Both);
    // The brackets around an IPv6 host are needed to split off its port, and they are not kept in
    // the host.
    EXPECT_EQ(fader.host, QStringLiteral("fd00::20"));
    // With the level on, i:$level gives 1 and tf:$level gives true. s:"a b" keeps its space
    // because it is quoted, and f:0.5 is a float.
    EXPECT_EQ(fader.oscMessage(true).arguments,
              (QList<Argument>{Argument::Int32(1), Argument::Bool(true), Argument::String("a b"),
                               Argument::Float(0.5f)}));
    // With the level off, the two $level arguments become 0 and false. The quoted string and the
    // float do not depend on the edge.
    EXPECT_EQ(fader.oscMessage(false).arguments.mid(0, 2),
              (QList<Argument>{Argument::Int32(0), Argument::Bool(false)}));

    const Trigger& player = table.triggers[4];
    EXPECT_EQ(player.kind, Kind::Udp);
    EXPECT_EQ(player.host, QStringLiteral("player.local"));
    // $input becomes 6, the trigger's own input. The text after HOST:PORT is sent as written, with
    // the double space before "now" still in it.
    EXPECT_EQ(player.udpDatagram(false), "STOP 6  now");

    const Trigger& json = table.triggers[5];
    EXPECT_EQ(json.method, "PUT");
    EXPECT_EQ(json.timeoutMs, 500);
    EXPECT_EQ(json.contentType, "application/json");
    EXPECT_EQ(json.httpUrl(false), QStringLiteral("https://h/x/7"));
    // $input in the URL becomes 7. $level in the body becomes 1 with the level on, giving {"on":
    // 1}.
    EXPECT_EQ(json.httpBody(true), "{\"on\": 1}");
}

TEST(TriggerTable, EdgesSayWhenATriggerFires) {
    const struct {
        Edge edge;
        bool onFires;
        bool offFires;
    } cases[] = {{Edge::On, true, false}, {Edge::Off, false, true}, {Edge::Both, true, true}};
    for (const auto& c : cases) {
        Trigger t;
        t.input = 3;
        t.edge = c.edge;
        // firesOn(input, level) holds only for the trigger's own input when the edge matches the
        // level. Both fires at either level.
        EXPECT_EQ(t.firesOn(3, true), c.onFires);
        EXPECT_EQ(t.firesOn(3, false), c.offFires);
        EXPECT_FALSE(t.firesOn(4, true));
    }
}

TEST(TriggerTable, LinesThatCannotBeTakenAreNamedWithTheReason) {
    const struct {
        const char* line;
        const char* why;
    } cases[] = {
        {"16 on osc 10.0.0.9:1 /a", "no input from 0 to 15"},
        {"x on osc 10.0.0.9:1 /a", "no input"},
        {"3", "the edge (on, off or both) is missing"},
        {"3 up osc 10.0.0.9:1 /a", "no edge"},
        {"3 on", "the kind (osc, udp or http) is missing"},
        {"3 on mqtt h:1 /a", "no kind"},
        {"3 on osc 10.0.0.9 /a", "not HOST:PORT"},
        {"3 on osc 10.0.0.9:0 /a", "not HOST:PORT"},
        {"3 on osc 10.0.0.9:70000 /a", "not HOST:PORT"},
        {"3 on osc fd00::1:9000 /a", "not HOST:PORT"},
        {"3 on osc 10.0.0.9:9000", "the OSC address is missing"},
        {"3 on osc 10.0.0.9:9000 a/b", "no OSC address"},
        {"3 on osc 10.0.0.9:9000 /a i:x", "no OSC argument"},
        {"3 on osc 10.0.0.9:9000 /a q:1", "no OSC argument"},
        {"3 on osc 10.0.0.9:9000 /a f:inf", "no OSC argument"},
        {"3 on osc 10.0.0.9:9000 /a tf:$input", "no OSC argument"},
        {"3 on osc 10.0.0.9:9000 /a s:\"open", "double quote is not closed"},
        {"3 on udp 10.0.0.9:9000", "the text to send is missing"},
        {"3 on http", "the HTTP method is missing"},
        {"3 on http POST", "the URL is missing"},
        {"3 on http POST ftp://h/x", "no http:// or https:// URL"},
        {"3 on http POST /api/x", "no http:// or https:// URL"},
        {"3 on http P0ST http://h/x", "no HTTP method"},
        {"3 on http timeout=0 POST http://h/x", "timeout=0 is not from 1 to 60000 ms"},
        {"3 on http retries=3 POST http://h/x", "no HTTP option"},
    };
    for (const auto& c : cases) {
        // ParseTable takes the keys and the values as two parallel lists, so this single line is
        // the value of key T.
        const Table table = ParseTable({QStringLiteral("T")}, {QString::fromUtf8(c.line)});
        EXPECT_TRUE(table.triggers.empty()) << c.line;
        ASSERT_EQ(table.ignored.size(), 1) << c.line;
        EXPECT_TRUE(table.ignored[0].contains(QString::fromUtf8(c.why)))
            << c.line << " -> " << table.ignored[0].toStdString();
        // The refusal names the section and the key first, so the line can be found in the
        // settings file.
        EXPECT_TRUE(table.ignored[0].startsWith(QStringLiteral("[Declencheurs] T=")));
    }
    // A blank value is no trigger and no error; the good lines around a bad one stay.
    const Table mixed =
        ParseTable(bv5::test::Texts({"A", "B", "C", "D"}),
                   bv5::test::Texts({"1 on udp h:1 x", "", "oops", "2 off udp h:1 y"}));
    // Of the four values, the blank one is skipped without an error and "oops" is refused. The two
    // good lines on either side of it are kept.
    EXPECT_EQ(mixed.triggers.size(), 2U);
    EXPECT_EQ(mixed.ignored.size(), 1);
}

}  // namespace
