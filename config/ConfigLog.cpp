/*
 * Defines the bv5.config category; by default, messages below info level are off.
 */
#include "ConfigLog.h"

Q_LOGGING_CATEGORY(lcConfig, "bv5.config", QtInfoMsg)
