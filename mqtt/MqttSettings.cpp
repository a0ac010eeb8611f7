/*
 * Reads the [MQTT] section into MqttSettings with one Reader, whose steps run in a fixed order and
 * stop at the first value that fails, leaving its message in error(). Later steps use what earlier
 * ones set: the CA file needs tls from the server, the client id defaults from the prefix, and the
 * password needs the user. ReadMqttSettings calls the section configured when it holds any key,
 * and zeroes the password bytes when the settings are not usable.
 */
#include "MqttSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QUrl>
#include <optional>

#include "IniDocument.h"
#include "SettingsKeys.h"

namespace bv5 {

namespace {

namespace keys = settings;

constexpr quint16 kMqttPort = 1883;
constexpr quint16 kMqttsPort = 8883;
// Counted in QString characters (UTF-16 units), not in bytes.
constexpr qsizetype kMaxTopicPrefix = 200;

// "[MQTT] Key=value: why".
QString Bad(const keys::Key& key, const QString& value, const QString& why) {
    // For example, the key Keepalive with value "2" gives "[MQTT] Keepalive=2: " followed by the
    // reason.
    return QStringLiteral("[MQTT] %1=%2: %3").arg(key.name.text(), value, why);
}

bool HasControl(const QString& text) {
    for (QChar c : text) {
        // Only C0 controls and DEL count; every other character passes.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    }
    return false;
}

// A topic prefix: levels separated by '/', none empty, no wildcard, not a
// broker's own ($SYS...) tree.
std::optional<QString> TopicPrefixProblem(const QString& prefix) {
    // The order of the checks decides which reason is given: "/a+" is reported for its wildcard,
    // not for its leading '/'.
    if (prefix.isEmpty()) return QStringLiteral("empty");
    if (prefix.size() > kMaxTopicPrefix) {
        return QStringLiteral("longer than %1 characters").arg(kMaxTopicPrefix);
    }
    if (prefix.contains(u'+') || prefix.contains(u'#')) {
        return QStringLiteral("a topic prefix holds no wildcard (+ or #)");
    }
    if (prefix.startsWith(u'$')) return QStringLiteral("topics starting with $ are the broker's");
    if (HasControl(prefix)) return QStringLiteral("holds a control character");
    // For example, "studio//bv5" fails here.
    if (prefix.startsWith(u'/') || prefix.endsWith(u'/') || prefix.contains(QStringLiteral("//"))) {
        return QStringLiteral("a topic level is empty (a '/' at either end or doubled)");
    }
    return std::nullopt;
}

QString Sanitized(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                          (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
        // Each other UTF-16 unit becomes '_', so the length is kept: "pc-01.lan" gives
        // "pc-01_lan".
        out += keep ? c : u'_';
    }
    return out;
}

std::optional<bool> Flag(const QString& text) {
    const QString t = text.trimmed();
    // Only "1" or "0" after trimming: "true", "yes" or an empty value give nullopt, and flag()
    // then fails.
    if (t == u'1') return true;
    if (t == u'0') return false;
    return std::nullopt;
}

class Reader {
  public:
    Reader(const IniDocument& ini, const MqttEnvironment& environment)
        : ini_(ini), environment_(environment) {}

    // False with error() set at the first value that cannot be taken.
    bool read(MqttSettings& s) {
        // The && chain stops at the first false. The order matters because caFile reads s.tls and
        // clientId reads s.prefix.
        return server(s) && caFile(s) && prefix(s) && clientId(s) && keepalive(s) &&
               credentials(s) && flag(keys::MqttDecouverte, s.discovery) && discoveryPrefix(s) &&
               flag(keys::MqttCommandes, s.commands);
    }
    const QString& error() const { return error_; }

  private:
    // Every value is trimmed before any check, so surrounding spaces never cause an error.
    QString value(const keys::Key& key) const { return keys::Read(ini_, key).trimmed(); }
    bool fail(const keys::Key& key, const QString& value, const QString& why) {
        error_ = Bad(key, value, why);
        return false;
    }

    bool server(MqttSettings& s) {
        const QString text = value(keys::MqttServeur);
        if (text.isEmpty()) return fail(keys::MqttServeur, text, QStringLiteral("no broker named"));
        // StrictMode makes the URL invalid on characters a lenient parse would have repaired.
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() ||
            (scheme != QStringLiteral("mqtt") && scheme != QStringLiteral("mqtts"))) {
            return fail(keys::MqttServeur, text,
                        QStringLiteral("not mqtt://host[:port] nor mqtts://host[:port]"));
        }
        if (!url.userInfo().isEmpty()) {
            // The value is replaced by "(not shown)", so the message never carries a password
            // written into the address.
            return fail(keys::MqttServeur, QStringLiteral("(not shown)"),
                        QStringLiteral("no user or password in the address: they go in "
                                       "Utilisateur and FichierMotDePasse"));
        }
        if (url.host().isEmpty()) return fail(keys::MqttServeur, text, QStringLiteral("no host"));
        if ((!url.path().isEmpty() && url.path() != u'/') || url.hasQuery() || url.hasFragment()) {
            return fail(keys::MqttServeur, text,
                        QStringLiteral("only a host and a port follow the scheme"));
        }
        s.tls = scheme == QStringLiteral("mqtts");
        const int port = url.port(s.tls ? kMqttsPort : kMqttPort);
        if (port < 1 || port > 65535) {
            return fail(keys::MqttServeur, text, QStringLiteral("the port is not 1 to 65535"));
        }
        // For an IPv6 literal, host() comes without brackets; broker() adds them back.
        s.host = url.host();
        s.port = static_cast<quint16>(port);
        return true;
    }

    bool caFile(MqttSettings& s) {
        const QString text = value(keys::MqttFichierCA);
        // An empty value leaves caFile empty, which means the system's CAs.
        if (text.isEmpty()) return true;
        if (!s.tls) {
            return fail(keys::MqttFichierCA, text,
                        QStringLiteral("a CA file is for mqtts:// (TLS) brokers"));
        }
        const QFileInfo file(text);
        if (!file.isAbsolute()) {
            return fail(keys::MqttFichierCA, text, QStringLiteral("not an absolute path"));
        }
        if (!file.isFile() || !file.isReadable()) {
            return fail(keys::MqttFichierCA, text, QStringLiteral("no readable file there"));
        }
        s.caFile = text;
        return true;
    }

    bool prefix(MqttSettings& s) {
        QString text = value(keys::MqttPrefixe);
        if (text.isEmpty()) {
            // The host name is sanitized first: "pc-01.lan" gives the prefix
            // "bv5_tools_r8u8/pc-01_lan". If nothing is left, "localhost" is used.
            QString host = Sanitized(environment_.hostName);
            if (host.isEmpty()) host = QStringLiteral("localhost");
            text = QStringLiteral("bv5_tools_r8u8/") + host;
        }
        // The default prefix goes through the same checks as one that is written out.
        if (const auto problem = TopicPrefixProblem(text)) {
            return fail(keys::MqttPrefixe, text, *problem);
        }
        s.prefix = text;
        return true;
    }

    bool clientId(MqttSettings& s) {
        QString text = value(keys::MqttIdClient);
        // For example, the prefix "studio/bv5" gives the client id "studio-bv5".
        if (text.isEmpty()) text = QString(s.prefix).replace(u'/', u'-');
        if (HasControl(text)) {
            return fail(keys::MqttIdClient, text, QStringLiteral("holds a control character"));
        }
        // The limit is in UTF-8 bytes, because an MQTT string carries a two-byte length.
        if (text.toUtf8().size() > 65535) {
            return fail(keys::MqttIdClient, text, QStringLiteral("too long"));
        }
        s.clientId = text;
        return true;
    }

    bool keepalive(MqttSettings& s) {
        const QString text = value(keys::MqttKeepalive);
        bool ok = false;
        // An empty value does not convert, so it fails just like an out-of-range number.
        const int seconds = text.toInt(&ok);
        if (!ok || seconds < MqttSettings::kMinKeepalive || seconds > MqttSettings::kMaxKeepalive) {
            return fail(keys::MqttKeepalive, text,
                        QStringLiteral("not a whole number of seconds from %1 to %2")
                            .arg(MqttSettings::kMinKeepalive)
                            .arg(MqttSettings::kMaxKeepalive));
        }
        s.keepaliveSeconds = seconds;
        return true;
    }

    bool credentials(MqttSettings& s) {
        // The user may be empty, but then no password file is allowed.
        s.user = value(keys::MqttUtilisateur);
        if (HasControl(s.user)) {
            return fail(keys::MqttUtilisateur, s.user, QStringLiteral("holds a control character"));
        }
        const QString text = value(keys::MqttFichierMotDePasse);
        if (text.isEmpty()) return true;
        if (s.user.isEmpty()) {
            return fail(keys::MqttFichierMotDePasse, text,
                        QStringLiteral("a password needs a user name (Utilisateur)"));
        }
        // A bare name is a credential the service manager hands over
        // (LoadCredential=); anything else must say where it is.
        QString path = text;
        // For example, "mqtt-password" becomes "<credentials directory>/mqtt-password"; a relative
        // path containing '/' is refused.
        if (!text.contains(u'/')) {
            if (environment_.credentialsDirectory.isEmpty()) {
                return fail(keys::MqttFichierMotDePasse, text,
                            QStringLiteral("not an absolute path, and no $CREDENTIALS_DIRECTORY "
                                           "to find a credential of that name in"));
            }
            path = QDir(environment_.credentialsDirectory).filePath(text);
        } else if (!QFileInfo(text).isAbsolute()) {
            return fail(keys::MqttFichierMotDePasse, text,
                        QStringLiteral("not an absolute path nor a credential's name"));
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return fail(keys::MqttFichierMotDePasse, text,
                        QStringLiteral("cannot read %1 (%2)").arg(path, file.errorString()));
        }
        // Reading one byte past the limit means a file of 4096 bytes passes and a longer one
        // fails, without reading the whole file.
        QByteArray content = file.read(MqttSettings::kMaxPasswordBytes + 1);
        if (content.size() > MqttSettings::kMaxPasswordBytes) {
            return fail(
                keys::MqttFichierMotDePasse, text,
                QStringLiteral("longer than %1 bytes").arg(MqttSettings::kMaxPasswordBytes));
        }
        // The first line is the password; its line end is not part of it.
        const qsizetype end = content.indexOf('\n');
        // Only the first line is kept: "secret\r\nmore" gives "secret". An empty first line fails,
        // even if later lines hold text.
        if (end >= 0) content.truncate(end);
        if (content.endsWith('\r')) content.chop(1);
        if (content.isEmpty()) {
            return fail(keys::MqttFichierMotDePasse, text, QStringLiteral("the file is empty"));
        }
        s.password = content;
        // The resolved path is recorded, not the name as written.
        s.passwordFile = path;
        return true;
    }

    bool flag(const keys::Key& key, bool& target) {
        const QString text = value(key);
        const std::optional<bool> f = Flag(text);
        if (!f) return fail(key, text, QStringLiteral("not 0 nor 1"));
        target = *f;
        return true;
    }

    bool discoveryPrefix(MqttSettings& s) {
        const QString text = value(keys::MqttPrefixeDecouverte);
        // There is no default here: an empty value fails as "empty", even when Decouverte is 0.
        if (const auto problem = TopicPrefixProblem(text)) {
            return fail(keys::MqttPrefixeDecouverte, text, *problem);
        }
        s.discoveryPrefix = text;
        return true;
    }

    const IniDocument& ini_;
    const MqttEnvironment& environment_;
    QString error_;
};

}  // namespace

QString MqttSettings::broker() const {
    const QString h = host.contains(u':') ? u'[' + host + u']' : host;
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), h)
        .arg(port);
}

QString MqttSettings::nodeId() const {
    // For example, the prefix "studio/bv5" gives "bv5_studio_bv5".
    return QStringLiteral("bv5_") + Sanitized(prefix);
}

MqttSettingsRead ReadMqttSettings(const IniDocument& ini, const MqttEnvironment& environment) {
    MqttSettingsRead read;
    // Any key at all in the section makes it configured, so a section without Serveur fails on "no
    // broker named".
    read.configured = !ini.sectionKeys(keys::Mqtt).isEmpty();
    if (!read.configured) return read;
    Reader reader(ini, environment);
    read.usable = reader.read(read.settings);
    // Empty when every step succeeded.
    read.error = reader.error();
    if (!read.usable) {
        // The password's bytes are overwritten with zeros before the array is cleared.
        read.settings.password.fill('\0');
        read.settings.password.clear();
    }
    return read;
}

MqttEnvironment ProcessMqttEnvironment() {
    return {QSysInfo::machineHostName(), qEnvironmentVariable("CREDENTIALS_DIRECTORY")};
}

}  // namespace bv5
