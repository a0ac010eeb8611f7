/*
 * Defines the "bv5.card" log category, where debug messages are off by default and info and above
 * are on.
 */
#include "CardLog.h"

Q_LOGGING_CATEGORY(lcCard, "bv5.card", QtInfoMsg)
