/*
 * Defines the bv5.web logging category; info and above are enabled by default.
 */
#include "WebLog.h"

Q_LOGGING_CATEGORY(lcWeb, "bv5.web", QtInfoMsg)
