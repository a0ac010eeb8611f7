#pragma once
// Log lines of the card backends and the driver seam (category "bv5.card"): failures and
// recoveries, once per change.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCard)
