#pragma once
// Real peers for the tests, each a program of its own on loopback:
// - OscDump: liblo's oscdump, an OSC receiver that prints each message;
// - OscSend: liblo's oscsend, an OSC sender;
// - HttpRecorder: a small Python HTTP server that prints each request it
//   gets and answers it with a chosen status.
// A peer that cannot start fails the test and names the Debian package that
// brings it (tools/install-deps.sh installs them); nothing is skipped.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUdpSocket>
#include <initializer_list>

#include "WaitFor.h"

namespace bv5::test {

// A list of texts written as literals.
inline QStringList Texts(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* t : texts) out << QString::fromUtf8(t);
    return out;
}

// A peer program whose standard output is read line by line.
class PeerProcess {
  public:
    PeerProcess() = default;
    ~PeerProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool running() const { return process_.state() == QProcess::Running; }

    // The complete lines printed so far (less those of the start-up, see forget).
    QStringList lines() {
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        QStringList all = out_.split(u'\n');
        all.removeLast();  // the part after the last line break: not a line yet
        return all.mid(skip_);
    }
    bool waitForLines(qsizetype n, int timeoutMs = 5000) {
        return WaitFor([&] { return lines().size() >= n; }, timeoutMs);
    }
    // The lines so far are left out of lines() from now on.
    void forget() { skip_ += lines().size(); }

  protected:
    // Starts the program; false (and a test failure naming the package) when
    // it cannot.
    bool start(const QString& program, const QStringList& args, const char* package) {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(program, args);
        if (!process_.waitForStarted(10000)) {
            ADD_FAILURE() << program.toStdString() << " did not start (Debian package " << package
                          << ", installed by tools/install-deps.sh): "
                          << process_.errorString().toStdString();
            return false;
        }
        return true;
    }

    QProcess process_;

  private:
    QString out_;
    qsizetype skip_ = 0;
};

// oscdump on a port of every local address; lines() gives each message as
// "ADDRESS TYPES ARGUMENTS..." (the time tag left out).
class OscDump : public PeerProcess {
  public:
    // Starts it and waits until it receives (it says nothing when it is ready:
    // a probe message is sent until it shows, then forgotten).
    bool start(quint16 port) {
        port_ = port;
        if (!PeerProcess::start(QStringLiteral("oscdump"),
                                {QStringLiteral("-L"), QString::number(port)}, "liblo-tools")) {
            return false;
        }
        QUdpSocket probe;
        const QByteArray packet("/probe\0\0,\0\0\0", 12);
        const bool ready = WaitFor(
            [&] {
                probe.writeDatagram(packet, QHostAddress::LocalHost, port);
                WaitForEvents(20);
                return !lines().isEmpty() || !running();
            },
            10000);
        if (!ready || !running()) {
            ADD_FAILURE() << "oscdump on port " << port << " does not receive";
            return false;
        }
        WaitForEvents(50);
        forget();
        return true;
    }
    quint16 port() const { return port_; }

    // The messages: each line without its time tag.
    QStringList messages() {
        QStringList out;
        for (const QString& line : lines()) out << line.section(u' ', 1).trimmed();
        return out;
    }

  private:
    quint16 port_ = 0;
};

// oscsend HOST PORT ADDRESS [TYPES VALUES...]; its exit status.
inline int OscSend(const QString& host, quint16 port, const QStringList& message) {
    QProcess p;
    p.start(QStringLiteral("oscsend"), QStringList{host, QString::number(port)} + message);
    if (!p.waitForStarted(10000)) {
        ADD_FAILURE() << "oscsend did not start (Debian package liblo-tools, installed by "
                         "tools/install-deps.sh): "
                      << p.errorString().toStdString();
        return -1;
    }
    p.waitForFinished(10000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// An HTTP/1.1 server on an address of loopback, on a free port; lines() gives
// each request as "METHOD PATH BODY", in the order it came.
class HttpRecorder : public PeerProcess {
  public:
    bool start(const QString& address = QStringLiteral("127.0.0.2"), int status = 200) {
        static const char* const kScript = R"(
import http.server, sys
class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        print(self.command, self.path, body, flush=True)
        self.send_response(int(sys.argv[2]))
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer((sys.argv[1], 0), Recorder)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
        if (!PeerProcess::start(QStringLiteral("python3"),
                                {QStringLiteral("-c"), QString::fromLatin1(kScript), address,
                                 QString::number(status)},
                                "python3")) {
            return false;
        }
        if (!waitForLines(1, 10000)) {
            ADD_FAILURE() << "the HTTP recorder did not start: "
                          << process_.readAllStandardError().toStdString();
            return false;
        }
        port_ = static_cast<quint16>(lines().first().toUInt());
        forget();
        return port_ != 0;
    }
    quint16 port() const { return port_; }
    // The requests, each line without the blanks at its ends.
    QStringList requests() {
        QStringList out;
        for (const QString& line : lines()) out << line.trimmed();
        return out;
    }

  private:
    quint16 port_ = 0;
};

}  // namespace bv5::test
