#pragma once
// The stand-in Modbus TCP module of the tests: modbus_server.py run by Debian's
// own interpreter (where python3-pymodbus lives), driven over its stdin.
// Every failure to start it fails the test that asked for it, with the reason.

#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace bv5::test {

inline constexpr const char* kDebianPython = "/usr/bin/python3";

class ModbusServer {
  public:
    ModbusServer() = default;
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;
    ~ModbusServer() { kill(); }

    // Starts the server on host and port (0: a free port, kept for restarts).
    // Returns false after ADD_FAILURE when it does not come up.
    bool start(const QString& host = QStringLiteral("127.0.0.1"), std::uint16_t port = 0,
               int unit = 1) {
        kill();
        host_ = host;
        process_.setProgram(QString::fromLatin1(kDebianPython));
        process_.setArguments({QStringLiteral(BV5_MODBUS_SERVER_SCRIPT), QStringLiteral("--host"),
                               host, QStringLiteral("--port"),
                               QString::number(port != 0 ? port : port_), QStringLiteral("--unit"),
                               QString::number(unit)});
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start();
        if (!process_.waitForStarted(10000)) {
            ADD_FAILURE() << "cannot start " << kDebianPython << ": "
                          << process_.errorString().toStdString();
            return false;
        }
        const QString first = readLine(20000);
        if (!first.startsWith(QStringLiteral("ready "))) {
            process_.waitForFinished(2000);
            ADD_FAILURE() << "the Modbus test server did not start (it needs python3-pymodbus and "
                             "python3-serial-asyncio for "
                          << kDebianPython << "): " << first.toStdString() << ' '
                          << QString::fromUtf8(process_.readAllStandardError()).toStdString();
            return false;
        }
        port_ = static_cast<std::uint16_t>(first.mid(6).toUInt());
        return true;
    }

    void kill() {
        if (process_.state() == QProcess::NotRunning) return;
        resume();
        process_.kill();
        process_.waitForFinished(5000);
    }
    void pause() { ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP); }
    void resume() {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
        }
    }

    // One control command and its one-line answer (empty when none came).
    QString command(const QString& line) {
        if (process_.state() != QProcess::Running) return {};
        process_.write((line + u'\n').toUtf8());
        return readLine(5000);
    }

    void setInputs(std::uint32_t word) { command(QStringLiteral("di %1").arg(word, 0, 16)); }
    std::uint32_t coils() { return command(QStringLiteral("coils")).toUInt(nullptr, 16); }
    int clients() {
        bool ok = false;
        const int n = command(QStringLiteral("clients")).toInt(&ok);
        return ok ? n : -1;
    }
    // The writes since the last call, oldest first ("c:HEX", "h:ADDR:HEX").
    QStringList writes() {
        const QString line = command(QStringLiteral("writes"));
        return line == QStringLiteral("-") ? QStringList{} : line.split(u' ');
    }

    std::uint16_t port() const { return port_; }
    // "HOST:PORT" for a card spec.
    std::string address() const { return (host_ + u':' + QString::number(port_)).toStdString(); }

  private:
    QString readLine(int timeoutMs) {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(timeoutMs)) return {};
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }

    QProcess process_;
    QString host_ = QStringLiteral("127.0.0.1");
    std::uint16_t port_ = 0;
};

}  // namespace bv5::test
