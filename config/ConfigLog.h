#pragma once
// Log lines of the settings file (category "bv5.config"): failures and recoveries, once per change.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcConfig)
