#pragma once
// Log lines of the network side (category "bv5.net"): failures and recoveries, once per change.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcNet)
