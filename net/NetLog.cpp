/*
 * Defines the network log category; debug messages stay off by default.
 */
#include "NetLog.h"

Q_LOGGING_CATEGORY(lcNet, "bv5.net", QtInfoMsg)
