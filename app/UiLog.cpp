/*
 * Defines lcUi, named bv5.ui, logging info messages and above by default.
 */
#include "UiLog.h"

Q_LOGGING_CATEGORY(lcUi, "bv5.ui", QtInfoMsg)
