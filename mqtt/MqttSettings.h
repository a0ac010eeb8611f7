#pragma once
// The [MQTT] section: where the broker is, how the program names itself there
// and what it may do. Read once at start-up, checked whole: a value that
// cannot be taken gives one line naming its key, and the interface stays off
// (the program runs as it would without the section).
//
//   [MQTT]
//   Serveur=mqtts://broker.lan:8883   mqtt://host[:port] (1883) or mqtts:// (8883)
//   FichierCA=/etc/bv5/ca.pem         mqtts only; default: the system's CAs
//   Prefixe=studio/bv5                topics <prefix>/...; default from the host name
//   IdClient=studio-bv5               default: the prefix, '/' made '-'
//   Keepalive=30                      seconds, 5 to 3600
//   Utilisateur=bv5
//   FichierMotDePasse=mqtt-password   an absolute path, or a credential's name
//                                     in $CREDENTIALS_DIRECTORY
//   Decouverte=1                      discovery messages (default 1)
//   PrefixeDecouverte=homeassistant
//   Commandes=0                       set topics switch outputs (default 0)

#include <QByteArray>
#include <QString>

namespace bv5 {

class IniDocument;

struct MqttSettings {
    QString host;
    quint16 port = 0;
    bool tls = false;
    QString caFile;  // empty: the system's CAs
    QString prefix;
    QString clientId;
    int keepaliveSeconds = 30;
    QString user;
    QByteArray password;  // from the file; never logged nor shown
    QString passwordFile;
    bool discovery = true;
    QString discoveryPrefix;
    bool commands = false;

    static constexpr int kMinKeepalive = 5;  // the client library's floor
    static constexpr int kMaxKeepalive = 3600;
    static constexpr qsizetype kMaxPasswordBytes = 4096;

    // "mqtt://host:port" or "mqtts://host:port", for logs and --status.
    QString broker() const;
    // [a-zA-Z0-9_-] only, from the prefix: the discovery node and the root of
    // every unique id, stable as long as the prefix is.
    QString nodeId() const;
};

// What the program's surroundings give the section's defaults and files.
struct MqttEnvironment {
    QString hostName;              // for the default prefix
    QString credentialsDirectory;  // $CREDENTIALS_DIRECTORY, empty when unset
};

struct MqttSettingsRead {
    bool configured = false;  // the file names a server
    bool usable = false;      // and every value was taken: the interface runs
    MqttSettings settings;
    QString error;  // why not usable: one line naming the key
};

MqttSettingsRead ReadMqttSettings(const IniDocument& ini, const MqttEnvironment& environment);

// The environment of this process (host name, $CREDENTIALS_DIRECTORY).
MqttEnvironment ProcessMqttEnvironment();

}  // namespace bv5
