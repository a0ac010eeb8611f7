/*
 * Turns a status snapshot and the page server's figures into one Prometheus text exposition.
 * RenderMetrics writes everything through a single MetricsText, declaring each family before its
 * samples. Bits gives one labelled sample per character of a bit string. Seconds turns a time into
 * seconds since the epoch, or NaN when the time is invalid. Families that depend on optional data,
 * such as the read back and the last-change timestamps, appear only when the snapshot holds that
 * data.
 */
#include "WebMetrics.h"

#include <QDateTime>
#include <cmath>

#include "MetricsText.h"

namespace bv5 {

namespace {

using Type = MetricsText::Type;

// Seconds since the epoch, or NaN for none.
double Seconds(const QDateTime& time) {
    // Dividing milliseconds by 1000.0 keeps the fraction, so 1500 ms gives 1.5. An invalid time
    // gives NaN, which the caller either leaves out by checking isValid first or passes on, as for
    // the start time.
    return time.isValid() ? static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0 : std::nan("");
}

// One sample per bit of "0110..." (bit i first), labelled with its number.
void Bits(MetricsText& out, const char* label, const QString& bits) {
    for (qsizetype i = 0; i < bits.size(); ++i) {
        // Any character other than '1' counts as 0. For example, "01x" gives the samples 0, 1 and
        // 0 under the labels 0, 1 and 2.
        out.sample({{label, QString::number(i)}}, bits.at(i) == u'1' ? 1LL : 0LL);
    }
}

}  // namespace

QByteArray RenderMetrics(const StatusSnapshot& status, const WebServerStats& web) {
    // Each metric name below is given without this prefix, so "up" stands for the metric the
    // header lists as bv5_tools_r8u8_up.
    MetricsText out("bv5_tools_r8u8_");
    const auto& counters = status.counters;

    // The info family has a constant value of 1; what it reports lives in its labels. It is
    // declared with family() so that the sample that follows can carry three labels.
    out.family("info", Type::Gauge, "The program's version, card spec and mode.");
    out.sample({{"version", status.version}, {"card", status.card.spec}, {"mode", status.mode}},
               1LL);
    out.gauge("up", "1 while the program runs.", 1);
    // Only CardRun::Running counts as up; every other card state reports 0.
    out.gauge("card_up", "1 while the card runs and answers, 0 while stopped or away.",
              status.card.state == CardRun::Running ? 1 : 0);
    out.gauge("start_time_seconds", "Start of the program, seconds since the epoch.",
              Seconds(status.started));

    out.family("input", Type::Gauge, "Each input as last read (1 closed).");
    Bits(out, "input", status.inputs.bits);
    out.family("output", Type::Gauge, "Each output as last written (1 on).");
    Bits(out, "output", status.outputs.bits);
    // The read-back family is written only when the snapshot holds a read-back word. It reuses the
    // label name "output", so its samples line up bit for bit with the output family.
    if (status.outputs.readBack) {
        out.family("output_read_back", Type::Gauge, "Each output as the card reads it back.");
        Bits(out, "output", *status.outputs.readBack);
    }
    out.counter("output_mismatches_total", "Read backs that differed from the word written.",
                status.outputs.mismatches);

    // When the time is invalid the metric is left out entirely instead of being exported as NaN.
    // The start time above is always exported.
    if (status.inputs.lastChange.isValid()) {
        out.gauge("last_input_change_timestamp_seconds",
                  "Last change of the inputs, seconds since the epoch.",
                  Seconds(status.inputs.lastChange));
    }
    if (counters.lastCommand.isValid()) {
        out.gauge("last_command_timestamp_seconds",
                  "Last command handled, seconds since the epoch.", Seconds(counters.lastCommand));
    }

    // Rows are walked twice because every sample of a family must follow its own declaration. The
    // info samples and the count samples therefore cannot share one loop.
    out.family("reply_row_info", Type::Gauge, "Each filled reply row and its destination.");
    for (const StatusSnapshot::Row& row : status.rows) {
        out.sample(
            {{"row", QString::number(row.row)}, {"address", row.address}, {"port", row.port}}, 1LL);
    }
    out.family("row_notifications_sent_total", Type::Counter,
               "Notifications written to each filled reply row.");
    for (const StatusSnapshot::Row& row : status.rows) {
        // The count is cast to long long, the integer type the other samples here also use.
        out.sample({{"row", QString::number(row.row)}}, static_cast<long long>(row.sent));
    }

    out.counter("notifications_sent_total", "Notifications written to every row.",
                counters.notificationsSent);
    out.counter("commands_handled_total", "Commands handled (R8U8Out:, Link:, UnLink:).",
                counters.commandsHandled);
    out.counter("senders_refused_total", "Datagrams and switches from senders not allowed.",
                counters.sendersRefused);
    out.counter("arrivals_dropped_total",
                "Arrivals dropped (queue full, or commands while the card is stopped).",
                counters.arrivalsDropped);
    out.counter("notifications_dropped_total",
                "Notifications dropped from a full destination queue.",
                counters.notificationsDropped);
    out.counter("card_recoveries_total", "Times the card's reads worked again after failing.",
                counters.cardRecoveries);

    out.counter("web_requests_total", "Requests the page server answered.", web.requests);
    out.counter("web_requests_refused_total",
                "Requests the page server answered with an error status.", web.requestsRefused);
    out.counter("web_switches_refused_total",
                "Switches refused (token, allowed senders, origin, body).", web.switchesRefused);
    out.counter("web_connections_dropped_total",
                "Connections closed without a complete request (idle, too large, malformed).",
                web.connectionsDropped);
    out.counter("web_connections_refused_total", "Connections refused at a connection limit.",
                web.connectionsRefused);
    // This is the only page-server figure that can fall as well as rise, because it counts the
    // streams open right now.
    out.gauge("web_event_streams", "Pages following the state now.",
              static_cast<double>(web.eventStreams));
    // The families come out in the order they were written above.
    return out.text();
}

}  // namespace bv5
