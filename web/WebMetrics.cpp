#include "WebMetrics.h"

#include <QDateTime>
#include <QJsonArray>

#include "MetricsText.h"

namespace bv5 {

namespace {

using Type = MetricsText::Type;

QJsonObject Object(const QJsonObject& o, const char* key) {
    return o.value(QLatin1StringView(key)).toObject();
}

long long Integer(const QJsonObject& o, const char* key) {
    return o.value(QLatin1StringView(key)).toInteger();
}

// Seconds since the epoch of an ISO 8601 time of the status, or NaN for none.
double Seconds(const QJsonValue& value) {
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return time.isValid() ? static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0 : std::nan("");
}

// One sample per bit of "0110..." (bit i first), labelled with its number.
void Bits(MetricsText& out, const char* label, const QString& bits) {
    for (qsizetype i = 0; i < bits.size(); ++i) {
        out.sample({{label, QString::number(i)}}, bits.at(i) == u'1' ? 1LL : 0LL);
    }
}

}  // namespace

QByteArray RenderMetrics(const QJsonObject& status, const WebServerStats& web) {
    MetricsText out("bv5_tools_r8u8_");
    const QJsonObject card = Object(status, "card");
    const QJsonObject inputs = Object(status, "inputs");
    const QJsonObject outputs = Object(status, "outputs");
    const QJsonObject counters = Object(status, "counters");

    out.family("info", Type::Gauge, "The program's version and card spec.");
    out.sample({{"version", status.value(QLatin1StringView("version")).toString()},
                {"card", card.value(QLatin1StringView("spec")).toString()},
                {"mode", status.value(QLatin1StringView("mode")).toString()}},
               1LL);
    out.gauge("up", "1 while the program runs.", 1);
    out.gauge(
        "card_up", "1 while the card runs and answers, 0 while stopped or away.",
        card.value(QLatin1StringView("state")).toString() == QLatin1StringView("running") ? 1 : 0);
    out.gauge("start_time_seconds", "Start of the program, seconds since the epoch.",
              Seconds(status.value(QLatin1StringView("started"))));

    out.family("input", Type::Gauge, "Each input as last read (1 closed).");
    Bits(out, "input", inputs.value(QLatin1StringView("bits")).toString());
    out.family("output", Type::Gauge, "Each output as last written (1 on).");
    Bits(out, "output", outputs.value(QLatin1StringView("bits")).toString());
    const QJsonValue readBack = outputs.value(QLatin1StringView("read_back"));
    if (readBack.isString()) {
        out.family("output_read_back", Type::Gauge, "Each output as the card reads it back.");
        Bits(out, "output", readBack.toString());
    }
    out.counter("output_mismatches_total", "Read backs that differed from the word written.",
                Integer(outputs, "mismatches"));

    const QJsonValue lastChange = inputs.value(QLatin1StringView("last_change"));
    if (!lastChange.isNull()) {
        out.gauge("last_input_change_timestamp_seconds",
                  "Last change of the inputs, seconds since the epoch.", Seconds(lastChange));
    }
    const QJsonValue lastCommand = counters.value(QLatin1StringView("last_command"));
    if (!lastCommand.isNull()) {
        out.gauge("last_command_timestamp_seconds",
                  "Last command handled, seconds since the epoch.", Seconds(lastCommand));
    }

    const QJsonArray rows = status.value(QLatin1StringView("rows")).toArray();
    out.family("reply_row_info", Type::Gauge, "Each filled reply row and its destination.");
    for (const QJsonValue value : rows) {
        const QJsonObject row = value.toObject();
        out.sample({{"row", QString::number(row.value(QLatin1StringView("row")).toInt())},
                    {"address", row.value(QLatin1StringView("address")).toString()},
                    {"port", row.value(QLatin1StringView("port")).toString()}},
                   1LL);
    }
    out.family("row_notifications_sent_total", Type::Counter,
               "Notifications written to each filled reply row.");
    for (const QJsonValue value : rows) {
        const QJsonObject row = value.toObject();
        out.sample({{"row", QString::number(row.value(QLatin1StringView("row")).toInt())}},
                   Integer(row, "sent"));
    }

    out.counter("notifications_sent_total", "Notifications written to every row.",
                Integer(counters, "notifications_sent"));
    out.counter("commands_handled_total", "Commands handled (R8U8Out:, Link:, UnLink:).",
                Integer(counters, "commands_handled"));
    out.counter("senders_refused_total", "Datagrams and switches from senders not allowed.",
                Integer(counters, "senders_refused"));
    out.counter("arrivals_dropped_total",
                "Arrivals dropped (queue full, or commands while the card is stopped).",
                Integer(counters, "arrivals_dropped"));
    out.counter("notifications_dropped_total",
                "Notifications dropped from a full destination queue.",
                Integer(counters, "notifications_dropped"));
    out.counter("card_recoveries_total", "Times the card's reads worked again after failing.",
                Integer(counters, "card_recoveries"));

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
    out.gauge("web_event_streams", "Pages following the state now.",
              static_cast<double>(web.eventStreams));
    return out.text();
}

}  // namespace bv5
