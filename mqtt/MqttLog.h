#pragma once
// Log lines of the MQTT interface (category "bv5.mqtt"): the connection going
// and holding again, once each; commands refused, once per topic.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcMqtt)
