#pragma once
// Log lines of the polling engine (category "bv5.engine"): what happens to the
// messages received, once per change.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcEngine)
