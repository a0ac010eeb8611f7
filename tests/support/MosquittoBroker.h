#pragma once
// A real MQTT broker for the tests: Debian's mosquitto, started by the test on
// a free loopback port with a configuration of its own (persistence off
// unless asked), a password file and TLS certificates made at test time where
// the case needs them. Its log is kept, so a test can count the connections
// the broker saw. Restarted on the same port, as an operator restarts one.
// Anything that fails to start fails the test that asked for it, with why.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "FreePort.h"
#include "WaitFor.h"

namespace bv5::test {

inline constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
inline constexpr const char* kMosquittoNeeds =
    "the Debian packages mosquitto and mosquitto-clients";

// Runs a tool to its end; false after ADD_FAILURE when it fails.
inline bool RunTool(const QString& program, const QStringList& arguments, const QString& dir = {}) {
    QProcess p;
    if (!dir.isEmpty()) p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << ' ' << arguments.join(u' ').toStdString()
                      << " failed: " << p.readAll().toStdString() << p.errorString().toStdString();
        return false;
    }
    return true;
}

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost signed by it, made with the openssl tool (EC keys: quick).
struct TestCertificates {
    QString caFile;
    QString certFile;
    QString keyFile;

    // In dir; name tells two authorities apart.
    bool make(const QString& dir, const QString& name = QStringLiteral("ca")) {
        const QString openssl = QStringLiteral("/usr/bin/openssl");
        const QDir d(dir);
        caFile = d.filePath(name + QStringLiteral(".pem"));
        certFile = d.filePath(name + QStringLiteral("-server.pem"));
        keyFile = d.filePath(name + QStringLiteral("-server.key"));
        const QString caKey = d.filePath(name + QStringLiteral(".key"));
        const QString csr = d.filePath(name + QStringLiteral("-server.csr"));
        const QString ext = d.filePath(name + QStringLiteral("-server.ext"));
        QFile extFile(ext);
        if (!extFile.open(QIODevice::WriteOnly) ||
            extFile.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n") < 0) {
            ADD_FAILURE() << "cannot write " << ext.toStdString();
            return false;
        }
        extFile.close();
        const QStringList ec{
            QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        return RunTool(openssl,
                       QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                           QStringList{QStringLiteral("-keyout"), caKey, QStringLiteral("-out"),
                                       caFile, QStringLiteral("-days"), QStringLiteral("2"),
                                       QStringLiteral("-subj"), QStringLiteral("/CN=") + name}) &&
               RunTool(
                   openssl,
                   QStringList{QStringLiteral("req")} + ec +
                       QStringList{QStringLiteral("-keyout"), keyFile, QStringLiteral("-out"), csr,
                                   QStringLiteral("-subj"), QStringLiteral("/CN=localhost")}) &&
               RunTool(openssl, {QStringLiteral("x509"), QStringLiteral("-req"),
                                 QStringLiteral("-in"), csr, QStringLiteral("-CA"), caFile,
                                 QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"),
                                 QStringLiteral("-out"), certFile, QStringLiteral("-days"),
                                 QStringLiteral("2"), QStringLiteral("-extfile"), ext});
    }
};

class MosquittoBroker {
  public:
    struct Options {
        bool persistence = false;
        // user and password: only that user may connect.
        QString user;
        QString password;
        // TLS on the listener with these files (TestCertificates).
        QString certFile;
        QString keyFile;
        QString address = QStringLiteral("127.0.0.1");
    };

    MosquittoBroker() = default;
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;
    ~MosquittoBroker() { kill(); }

    // Writes its configuration and starts it on a free port (kept for
    // restarts); false after ADD_FAILURE when it does not come up.
    bool start() { return start(Options()); }
    bool start(const Options& options) {
        options_ = options;
        if (!dir_.isValid()) {
            ADD_FAILURE() << "no temporary folder";
            return false;
        }
        if (port_ == 0) port_ = FreeTcpPort(QHostAddress(options.address));
        QByteArray conf = "listener " + QByteArray::number(port_) + ' ' + options.address.toUtf8() +
                          "\npersistence " + (options.persistence ? "true" : "false") +
                          "\npersistence_location " + dir_.path().toUtf8() +
                          "/\nlog_dest stderr\nlog_type all\nconnection_messages true\n"
                          "log_timestamp false\nmax_keepalive 65535\n";
        // As root it would switch to the mosquitto user, who cannot read the
        // test's private folder.
        if (::geteuid() == 0) conf += "user root\n";
        if (options.user.isEmpty()) {
            conf += "allow_anonymous true\n";
        } else {
            const QString passwords = dir_.filePath(QStringLiteral("passwords"));
            if (!RunTool(QStringLiteral("/usr/bin/mosquitto_passwd"),
                         {QStringLiteral("-b"), QStringLiteral("-c"), passwords, options.user,
                          options.password})) {
                return false;
            }
            conf += "allow_anonymous false\npassword_file " + passwords.toUtf8() + '\n';
        }
        if (!options.certFile.isEmpty()) {
            conf += "certfile " + options.certFile.toUtf8() + "\nkeyfile " +
                    options.keyFile.toUtf8() + '\n';
        }
        QFile f(dir_.filePath(QStringLiteral("mosquitto.conf")));
        if (!f.open(QIODevice::WriteOnly) || f.write(conf) != conf.size()) {
            ADD_FAILURE() << "cannot write the broker's configuration";
            return false;
        }
        f.close();
        return run();
    }

    // Stopped as an operator stops it (SIGTERM), then started again on the
    // same port with the same configuration.
    bool restart() {
        stop();
        return run();
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(5000)) kill();
        collect();
    }
    void kill() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
        process_.kill();
        process_.waitForFinished(5000);
        collect();
    }
    bool running() const { return process_.state() == QProcess::Running; }

    quint16 port() const { return port_; }
    const QString& address() const { return options_.address; }
    // The [MQTT] Serveur value for it.
    QString url() const {
        return QStringLiteral("%1://%2:%3")
            .arg(options_.certFile.isEmpty() ? QStringLiteral("mqtt") : QStringLiteral("mqtts"),
                 options_.address)
            .arg(port_);
    }
    // Everything it logged, over every run.
    QString log() {
        collect();
        return log_;
    }
    // How many connections it saw come in.
    int connections() {
        return static_cast<int>(log().count(QStringLiteral("New connection from")));
    }

  private:
    bool run() {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QString::fromLatin1(kMosquitto),
                       {QStringLiteral("-c"), dir_.filePath(QStringLiteral("mosquitto.conf"))});
        if (!process_.waitForStarted(10000)) {
            ADD_FAILURE() << "cannot start " << kMosquitto << " (it needs " << kMosquittoNeeds
                          << "): " << process_.errorString().toStdString();
            return false;
        }
        // Up once it says so (it logs to its standard error, unbuffered).
        const qsizetype runs = log().count(kRunning);
        const bool up = WaitFor(
            [&] { return process_.state() != QProcess::Running || log().count(kRunning) > runs; },
            10000);
        if (!up || process_.state() != QProcess::Running) {
            ADD_FAILURE() << "mosquitto did not come up on port " << port_ << ": "
                          << log().toStdString();
            return false;
        }
        return true;
    }
    void collect() { log_ += QString::fromUtf8(process_.readAll()); }

    static inline const QString kRunning = QStringLiteral(" running\n");

    QTemporaryDir dir_;
    Options options_;
    quint16 port_ = 0;
    QProcess process_;
    QString log_;
};

}  // namespace bv5::test
