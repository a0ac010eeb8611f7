#pragma once
// Log lines of the window, start-up and shutdown (category "bv5.ui"): failures and recoveries, once
// per change.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUi)
