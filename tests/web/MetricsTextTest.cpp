// The Prometheus text: escaping, numbers, and what the status becomes.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <cmath>

#include "MetricsText.h"
#include "WebMetrics.h"

namespace bv5 {
namespace {

// Escaping differs by place. HELP text escapes backslash and newline, and label values also escape
// the double quote; the expected string shows each escape with its backslash doubled. A non-ASCII
// label value goes out as its UTF-8 bytes.
TEST(MetricsText, FamiliesSamplesAndEscaping) {
    MetricsText out("app_");
    out.family("thing_total", MetricsText::Type::Counter, "Back\\slash and\nline.");
    out.sample({{"a", QStringLiteral("q\"uote")}, {"b", QStringLiteral("back\\slash\nnew")}}, 3LL);
    // An integer too large for a double to hold exactly must still print digit for digit, so
    // integer samples do not pass through a double.
    out.sample({{"a", QStringLiteral("é")}}, 9007199254740993LL);
    out.gauge("level", "A level.", 0.25);
    // Not-a-number and negative infinity are spelled NaN and -Inf in the output.
    out.gauge("none", "Not a number.", std::nan(""));
    out.gauge("big", "Infinite.", -INFINITY);
    EXPECT_EQ(out.text(),
              "# HELP app_thing_total Back\\\\slash and\\nline.\n"
              "# TYPE app_thing_total counter\n"
              "app_thing_total{a=\"q\\\"uote\",b=\"back\\\\slash\\nnew\"} 3\n"
              "app_thing_total{a=\"\xc3\xa9\"} 9007199254740993\n"
              "# HELP app_level A level.\n# TYPE app_level gauge\napp_level 0.25\n"
              "# HELP app_none Not a number.\n# TYPE app_none gauge\napp_none NaN\n"
              "# HELP app_big Infinite.\n# TYPE app_big gauge\napp_big -Inf\n");
}

TEST(WebMetrics, StatusBecomesMetrics) {
    // RenderMetrics takes a snapshot, not JSON, so the status document is first read through
    // FromJson.
    const StatusSnapshot status = FromJson(QJsonDocument::fromJson(R"({
        "version": "2026.1217.1602", "started": "2026-12-17T16:00:00.000", "mode": "default",
        "card": {"spec": "sim", "state": "away", "away_since": "2026-12-17T16:05:00.000"},
        "inputs": {"bits": "1001", "fresh": false, "last_change": null},
        "outputs": {"bits": "0110", "read_back": "0100", "mismatches": 7},
        "rows": [{"row": 3, "address": "10.0.0.5", "port": "6000", "sent": 12}],
        "counters": {"notifications_sent": 12, "commands_handled": 5, "last_command": null,
                     "senders_refused": 1, "arrivals_dropped": 2, "notifications_dropped": 0,
                     "card_recoveries": 4}})")
                                               .object());
    WebServerStats web;
    web.eventStreams = 2;
    const QByteArray text = RenderMetrics(status, web);
    // Bit strings are read from the left: "1001" sets inputs 0 and 3 and leaves input 2 at 0.
    // Outputs "0110" set output 1, and read-back "0100" leaves output 2 at 0. State "away" makes
    // card_up 0 while up stays 1.
    for (const char* line :
         {"bv5_tools_r8u8_info{version=\"2026.1217.1602\",card=\"sim\",mode=\"default\"} 1\n",
          "bv5_tools_r8u8_up 1\n", "bv5_tools_r8u8_card_up 0\n",
          "bv5_tools_r8u8_input{input=\"0\"} 1\n", "bv5_tools_r8u8_input{input=\"2\"} 0\n",
          "bv5_tools_r8u8_input{input=\"3\"} 1\n", "bv5_tools_r8u8_output{output=\"1\"} 1\n",
          "bv5_tools_r8u8_output_read_back{output=\"2\"} 0\n",
          "bv5_tools_r8u8_output_mismatches_total 7\n",
          "bv5_tools_r8u8_row_notifications_sent_total{row=\"3\"} 12\n",
          "bv5_tools_r8u8_reply_row_info{row=\"3\",address=\"10.0.0.5\",port=\"6000\"} 1\n",
          "bv5_tools_r8u8_commands_handled_total 5\n", "bv5_tools_r8u8_card_recoveries_total 4\n",
          "bv5_tools_r8u8_web_event_streams 2\n"}) {
        EXPECT_TRUE(text.contains(line)) << line;
    }
    EXPECT_FALSE(text.contains("input{input=\"4\"}"));  // as many as the card has
    EXPECT_FALSE(text.contains("last_input_change"));   // never changed: no sample
    // Every family written has both a HELP and a TYPE line.
    EXPECT_EQ(text.count("# TYPE "), text.count("# HELP "));
}

}  // namespace
}  // namespace bv5
