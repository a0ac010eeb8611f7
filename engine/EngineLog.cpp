/*
 * Defines the engine log category; debug lines stay off unless enabled.
 */
#include "EngineLog.h"

Q_LOGGING_CATEGORY(lcEngine, "bv5.engine", QtInfoMsg)
