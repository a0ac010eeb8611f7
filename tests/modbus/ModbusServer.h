#pragma once
// The outside world of the Modbus tests, each a Python script run by Debian's
// own interpreter (where python3-pymodbus lives) and driven over its stdin:
// - ModbusServer: the stand-in module, pymodbus over TCP or on a serial line
//   (modbus_server.py);
// - BadModule: a module that misbehaves in a chosen way (bad_module.py);
// - SerialLine: socat pseudo-terminal pairs with a relay that holds each byte
//   for its wire time at a baud rate, and can be unplugged (serial_line.py).
// Every failure to start one fails the test that asked for it, with the reason.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>

namespace bv5::test {

inline constexpr const char* kDebianPython = "/usr/bin/python3";

inline QString ModbusTestScript(const char* name) {
    return QString::fromUtf8(BV5_MODBUS_TEST_DIR "/") + QLatin1String(name);
}

// A helper script that prints "ready ..." once it is up, then answers one line
// per command line.
class ScriptProcess {
  public:
    ScriptProcess() = default;
    ScriptProcess(const ScriptProcess&) = delete;
    ScriptProcess& operator=(const ScriptProcess&) = delete;
    // Ended as a user would, so that it cleans up after itself (the serial
    // line ends its socat processes and removes its links).
    ~ScriptProcess() { quit(); }

    // Returns false after ADD_FAILURE when it does not come up; the rest of
    // the "ready" line is kept in readyArguments().
    bool run(const char* script, const QStringList& arguments, const char* needs) {
        kill();
        process_.setProgram(QString::fromLatin1(kDebianPython));
        process_.setArguments(QStringList{ModbusTestScript(script)} + arguments);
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
            // A script that names the cause ("error: ...") is taken at its
            // word; one that ended without a word most likely lacks a package.
            if (first.startsWith(QStringLiteral("error: "))) {
                ADD_FAILURE() << script << " did not start: " << first.mid(7).toStdString() << ' '
                              << QString::fromUtf8(process_.readAllStandardError()).toStdString();
            } else {
                ADD_FAILURE() << script << " did not start (it needs " << needs
                              << "): " << first.toStdString() << ' '
                              << QString::fromUtf8(process_.readAllStandardError()).toStdString();
            }
            return false;
        }
        ready_ = first.mid(6).split(u' ');
        return true;
    }

    void kill() {
        if (process_.state() == QProcess::NotRunning) return;
        resume();
        process_.kill();
        process_.waitForFinished(5000);
    }
    // Asks it to quit (stdin closed after "quit"), killing it after 5 s.
    void quit() {
        if (process_.state() == QProcess::NotRunning) return;
        resume();
        process_.write("quit\n");
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) kill();
    }
    void pause() { ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP); }
    void resume() {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
        }
    }
    bool running() const { return process_.state() == QProcess::Running; }

    // One control command and its one-line answer (empty when none came).
    QString command(const QString& line, int timeoutMs = 5000) {
        if (process_.state() != QProcess::Running) return {};
        process_.write((line + u'\n').toUtf8());
        return readLine(timeoutMs);
    }
    const QStringList& readyArguments() const { return ready_; }

  private:
    QString readLine(int timeoutMs) {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(timeoutMs)) return {};
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }

    QProcess process_;
    QStringList ready_;
};

// What both kinds of stand-in module answer to.
class ModuleProcess : public ScriptProcess {
  public:
    void setInputs(std::uint32_t word) { command(QStringLiteral("di %1").arg(word, 0, 16)); }
    std::uint32_t coils() { return command(QStringLiteral("coils")).toUInt(nullptr, 16); }
    // The writes since the last call, oldest first ("c:HEX", "h:ADDR:HEX").
    QStringList writes() {
        const QString line = command(QStringLiteral("writes"));
        return line == QStringLiteral("-") || line.isEmpty() ? QStringList{} : line.split(u' ');
    }
    int requests() { return command(QStringLiteral("requests")).toInt(); }

    std::uint16_t port() const { return port_; }
    // "HOST:PORT" for a card spec.
    std::string address() const { return (host_ + u':' + QString::number(port_)).toStdString(); }

  protected:
    bool started(bool ok) {
        if (ok) port_ = static_cast<std::uint16_t>(readyArguments().value(0).toUInt());
        return ok;
    }
    QString host_ = QStringLiteral("127.0.0.1");
    std::uint16_t port_ = 0;
};

class ModbusServer : public ModuleProcess {
  public:
    // Starts the server on host and port (0: a free port, kept for restarts).
    bool start(const QString& host = QStringLiteral("127.0.0.1"), std::uint16_t port = 0,
               int unit = 1) {
        host_ = host;
        return started(run("modbus_server.py",
                           {QStringLiteral("--host"), host, QStringLiteral("--port"),
                            QString::number(port != 0 ? port : port_), QStringLiteral("--unit"),
                            QString::number(unit)},
                           kNeeds));
    }
    // Serves Modbus RTU on the module's end of a serial line.
    bool startSerial(const QString& device, int unit = 1) {
        return started(run(
            "modbus_server.py",
            {QStringLiteral("--serial"), device, QStringLiteral("--unit"), QString::number(unit)},
            kNeeds));
    }
    int clients() {
        bool ok = false;
        const int n = command(QStringLiteral("clients")).toInt(&ok);
        return ok ? n : -1;
    }

  private:
    static constexpr const char* kNeeds =
        "python3-pymodbus and python3-serial-asyncio for /usr/bin/python3";
};

// faults: bad_module.py's options, e.g. {"--trickle", "0.45"}.
class BadModule : public ModuleProcess {
  public:
    bool start(const QStringList& faults) {
        return started(run("bad_module.py", faults, "/usr/bin/python3"));
    }
    bool startSerial(const QString& device, const QStringList& faults) {
        return started(run("bad_module.py",
                           QStringList{QStringLiteral("--serial"), device} + faults,
                           "/usr/bin/python3"));
    }
    int connects() { return command(QStringLiteral("connects")).toInt(); }
};

class SerialLine : public ScriptProcess {
  public:
    SerialLine() = default;
    // Before its folder goes: the script removes its links itself.
    ~SerialLine() { quit(); }
    // baud 0: bytes cross at once; direct: one socat pair and no relay.
    bool start(int baud = 0, bool direct = false) {
        if (!dir_.isValid()) {
            ADD_FAILURE() << "no temporary folder";
            return false;
        }
        QStringList arguments{QStringLiteral("--dir"), dir_.path(), QStringLiteral("--baud"),
                              QString::number(baud)};
        if (direct) arguments << QStringLiteral("--direct");
        return run("serial_line.py", arguments, "socat (Debian package socat)");
    }
    // The program's end, as a card spec names it, and the module's end.
    QString device() const { return dir_.filePath(QStringLiteral("dev")); }
    QString moduleSide() const { return dir_.filePath(QStringLiteral("module")); }
    bool unplug() { return command(QStringLiteral("unplug"), 10000) == QStringLiteral("ok"); }
    bool plug() { return command(QStringLiteral("plug"), 15000) == QStringLiteral("ok"); }

  private:
    QTemporaryDir dir_;
};

}  // namespace bv5::test
