#pragma once
// /metrics: the program's state and counters (the object `--status --json`
// prints) and the page server's own figures, in the Prometheus text format
// with the prefix "bv5_tools_r8u8_" (docs/web.md lists every metric).

#include <QByteArray>
#include <QJsonObject>

#include "WebServer.h"

namespace bv5 {

QByteArray RenderMetrics(const QJsonObject& status, const WebServerStats& web);

}  // namespace bv5
