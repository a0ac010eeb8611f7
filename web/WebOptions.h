#pragma once
// The settings of the page and of /metrics, section [Web] (docs/web.md):
//
//   [Web]
//   Adresse=127.0.0.1            listening address (the default; 0.0.0.0 or :: only when written)
//   Port=8080                    listening TCP port
//   FichierJeton=web-jeton.txt   the token that switching from the page needs
//   Certificat=web.crt           TLS: the certificate chain (PEM) ...
//   Cle=web.key                  ... and its private key (PEM)
//   Inactivite=10                seconds a connection may stay idle before it is closed
//
// Opt-in: a file without a [Web] section (or with none of its keys) listens on
// nothing more than before. The token and the key are read from their files
// at start-up, never written in the settings file and never logged. File
// names are taken relative to the settings folder.
//
// A bad value is one line naming the key: a bad address, port, idle time or
// TLS file leaves the page off (it would not be where the operator expects it,
// or would send the token in clear); a bad token file leaves switching off.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace bv5 {

class IniDocument;

struct WebOptions {
    bool enabled = false;
    QHostAddress address;
    quint16 port = 0;
    // The token switching needs; empty: switching from the page is off.
    QByteArray token;
    // The certificate chain and its key (PEM); both empty: plain HTTP.
    QByteArray certificate;
    QByteArray key;
    int idleSeconds = 10;
    // One line for each value that was not taken, naming its key and why.
    QStringList problems;

    static constexpr int kMaxIdleSeconds = 3600;
    static constexpr qsizetype kMaxTokenLength = 256;
    static constexpr qsizetype kMinTokenLength = 8;
    static constexpr qint64 kMaxPemBytes = 1024 * 1024;

    bool tls() const { return !certificate.isEmpty(); }
    // "http://127.0.0.1:8080/", for the log and the start line.
    QString url() const;
};

// From the settings file as read at start-up; files named by a relative path
// are looked for in settingsFolder.
WebOptions ReadWebOptions(const IniDocument& ini, const QString& settingsFolder);

}  // namespace bv5
