#pragma once
// Log lines of the page and /metrics (category "bv5.web"): start, stop, and
// each kind of trouble with clients once when it starts and once when it ends.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcWeb)
