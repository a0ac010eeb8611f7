#pragma once
// /metrics: the program's state and counters (the status snapshot, as
// `--status` shows it) and the page server's own figures, in the Prometheus text format
// with the prefix "bv5_tools_r8u8_" (docs/web.md lists every metric).

#include <QByteArray>

#include "StatusSnapshot.h"
#include "WebServer.h"

namespace bv5 {

QByteArray RenderMetrics(const StatusSnapshot& status, const WebServerStats& web);

}  // namespace bv5
