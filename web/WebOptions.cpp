#include "WebOptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "IniDocument.h"
#include "SettingsKeys.h"

namespace bv5 {

namespace {

QString KeyName(const settings::Key& key) {
    return QStringLiteral("[%1] %2").arg(key.section.text(), key.name.text());
}

// The whole of a small file named by a key, or an empty array and a line in
// problems. The content itself never goes into a line.
QByteArray ReadNamedFile(const settings::Key& key, const QString& name, const QString& folder,
                         qint64 maxBytes, QStringList& problems) {
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    const QFileInfo info(path);
    if (!info.isFile()) {
        problems << QStringLiteral("%1=%2: no such file (%3)").arg(KeyName(key), name, path);
        return {};
    }
    if (info.size() > maxBytes) {
        problems
            << QStringLiteral("%1=%2: larger than %3 bytes").arg(KeyName(key), name).arg(maxBytes);
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        problems << QStringLiteral("%1=%2: cannot be read: %3")
                        .arg(KeyName(key), name, file.errorString());
        return {};
    }
    return file.readAll();
}

// A token is typed by the operator and sent in a request header: printable
// ASCII without blanks, of a length that guessing cannot reach.
bool TokenIsSound(const QByteArray& token) {
    if (token.size() < WebOptions::kMinTokenLength || token.size() > WebOptions::kMaxTokenLength) {
        return false;
    }
    for (const char c : token) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace

QString WebOptions::url() const {
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("%1://%2:%3/")
        .arg(tls() ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(port);
}

namespace {

// Where the page listens: an address literal, a port and the idle time of a
// connection. Returns false, with a line per bad key, when one is unusable.
bool ReadListening(const IniDocument& ini, WebOptions& options) {
    namespace keys = settings;
    QStringList& problems = options.problems;
    bool sound = true;

    const QString address = keys::Read(ini, keys::WebAdresse).trimmed();
    // An address literal only: a host name would be resolved to who knows
    // which interface, and an empty value must not mean "every interface".
    if (!options.address.setAddress(address) || address.contains(u'%')) {
        problems << QStringLiteral("%1=%2: not an IPv4 or IPv6 address; the page is off")
                        .arg(KeyName(keys::WebAdresse), address);
        sound = false;
    }

    const QString port = keys::Read(ini, keys::WebPort).trimmed();
    bool ok = false;
    const int portNumber = port.toInt(&ok);
    if (!ok || portNumber < 1 || portNumber > 65535) {
        problems << QStringLiteral("%1=%2: not a port from 1 to 65535; the page is off")
                        .arg(KeyName(keys::WebPort), port);
        sound = false;
    } else {
        options.port = static_cast<quint16>(portNumber);
    }

    const QString idle = keys::Read(ini, keys::WebInactivite).trimmed();
    const int idleSeconds = idle.toInt(&ok);
    if (!ok || idleSeconds < 1 || idleSeconds > WebOptions::kMaxIdleSeconds) {
        problems << QStringLiteral(
                        "%1=%2: not a whole number of seconds from 1 to %3; the page is off")
                        .arg(KeyName(keys::WebInactivite), idle)
                        .arg(WebOptions::kMaxIdleSeconds);
        sound = false;
    } else {
        options.idleSeconds = idleSeconds;
    }
    return sound;
}

// The certificate and its key, both or neither. Returns false when only one
// is named or a named file cannot be used.
bool ReadTls(const IniDocument& ini, const QString& settingsFolder, WebOptions& options) {
    namespace keys = settings;
    QStringList& problems = options.problems;
    const QString certificate = keys::Read(ini, keys::WebCertificat).trimmed();
    const QString key = keys::Read(ini, keys::WebCle).trimmed();
    if (certificate.isEmpty() != key.isEmpty()) {
        const settings::Key& missing = certificate.isEmpty() ? keys::WebCertificat : keys::WebCle;
        problems << QStringLiteral("%1 is missing: TLS needs both %2 and %3; the page is off")
                        .arg(KeyName(missing), keys::WebCertificat.name.text(),
                             keys::WebCle.name.text());
        return false;
    }
    if (certificate.isEmpty()) return true;
    const qsizetype before = problems.size();
    options.certificate = ReadNamedFile(keys::WebCertificat, certificate, settingsFolder,
                                        WebOptions::kMaxPemBytes, problems);
    options.key =
        ReadNamedFile(keys::WebCle, key, settingsFolder, WebOptions::kMaxPemBytes, problems);
    for (qsizetype i = before; i < problems.size(); ++i) {
        problems[i] += QStringLiteral("; the page is off");
    }
    return problems.size() == before;
}

// The switching token, when a file is named. A bad token turns switching off,
// not the page.
void ReadToken(const IniDocument& ini, const QString& settingsFolder, WebOptions& options) {
    namespace keys = settings;
    QStringList& problems = options.problems;
    const QString tokenFile = keys::Read(ini, keys::WebFichierJeton).trimmed();
    if (tokenFile.isEmpty()) return;
    const qsizetype before = problems.size();
    const QByteArray token = ReadNamedFile(keys::WebFichierJeton, tokenFile, settingsFolder,
                                           WebOptions::kMaxTokenLength + 2, problems)
                                 .trimmed();
    if (problems.size() == before) {
        if (TokenIsSound(token)) {
            options.token = token;
        } else {
            problems << QStringLiteral(
                            "%1=%2: the token must be %3 to %4 printable ASCII characters "
                            "without blanks")
                            .arg(KeyName(keys::WebFichierJeton), tokenFile)
                            .arg(WebOptions::kMinTokenLength)
                            .arg(WebOptions::kMaxTokenLength);
        }
    }
    for (qsizetype i = before; i < problems.size(); ++i) {
        problems[i] += QStringLiteral("; switching from the page is off");
    }
}

}  // namespace

WebOptions ReadWebOptions(const IniDocument& ini, const QString& settingsFolder) {
    WebOptions options;
    if (ini.sectionKeys(settings::Web).isEmpty()) return options;
    const bool listening = ReadListening(ini, options);
    const bool tls = ReadTls(ini, settingsFolder, options);
    ReadToken(ini, settingsFolder, options);

    options.enabled = listening && tls;
    if (!options.enabled) {
        options.token.clear();
        options.certificate.clear();
        options.key.clear();
    }
    return options;
}

}  // namespace bv5
