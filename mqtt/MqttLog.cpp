/*
 * Defines the bv5.mqtt category, with info messages and above on by default.
 */
#include "MqttLog.h"

Q_LOGGING_CATEGORY(lcMqtt, "bv5.mqtt", QtInfoMsg)
