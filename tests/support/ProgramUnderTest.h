#pragma once
// The built program under test, started from outside as a user or a service
// manager would: a copy of the executable alone in a temporary folder, with a
// home, a simulated card and (unless asked otherwise) a settings folder of its
// own, headless, in an environment cleared of what would change how it runs.
// A test writes the settings file (the listening address and any sections of
// its own), starts the program, waits for its start line, reads its log (its
// standard error), speaks to it over UDP, asks its --status, and stops it as
// the system does. Whatever still runs at the end is killed.
//
// Built with bv5_add_program_test (tests/CMakeLists.txt), which gives the paths
// of the program and of card-sim. BV5_TEST_PROGRAM names another build of the
// program to test instead.

#include <gtest/gtest.h>
#include <signal.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "FreePort.h"
#include "WaitFor.h"

namespace bv5::test {

// The program as built, or the one BV5_TEST_PROGRAM names.
inline QString BuiltProgram() {
    return qEnvironmentVariable("BV5_TEST_PROGRAM", QStringLiteral(BV5_PROGRAM_PATH));
}

// A run that ended by itself.
struct Finished {
    int status = -1;  // -1: it did not end by itself, or crashed
    QString out;
    QString err;
};

// The answer of the program's --status.
struct StatusAnswer {
    int exitCode = -1;  // -1: it did not end normally; -2: it did not end within 10 s
    QString out;
    QString err;
    // The object --json prints (empty when the answer is none).
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

class ProgramUnderTest {
  public:
    // Where the program looks for its settings file.
    enum class Settings {
        Beside,  // Local/BV5_Tools_R8U8/ beside the copy: the folder the tests write
        Home,    // no Local/: the user's configuration folder, in the program's home
    };

    static inline const QHostAddress kListenAddress{QStringLiteral("127.0.0.2")};

    explicit ProgramUnderTest(Settings where = Settings::Beside) {
        program_ = root_.filePath(QStringLiteral("BV5_Tools_R8U8"));
        ready_ = root_.isValid() && home_.isValid() && sim_.isValid() &&
                 QFile::copy(BuiltProgram(), program_) &&
                 (where == Settings::Home ||
                  QDir(root_.path()).mkpath(QStringLiteral("Local/BV5_Tools_R8U8")));
        listenPort_ = FreeUdpPort(kListenAddress);
        ready_ = ready_ && listenPort_ != 0;
        settingsFolder_ = where == Settings::Beside
                              ? root_.filePath(QStringLiteral("Local/BV5_Tools_R8U8"))
                              : home_.filePath(QStringLiteral(".config/BV5_Tools_R8U8"));
        environment_ = QProcessEnvironment::systemEnvironment();
        // A display, a settings folder or a service manager of the test's own
        // environment would each change how the program runs.
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "STATE_DIRECTORY", "XDG_CONFIG_HOME",
              "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "INVOCATION_ID"}) {
            environment_.remove(QString::fromLatin1(name));
        }
        environment_.insert(QStringLiteral("HOME"), home_.path());
        environment_.insert(QStringLiteral("BV5_CARD_SIM_DIR"), sim_.path());
    }

    ~ProgramUnderTest() {
        if (process_.state() != QProcess::NotRunning) {
            signal(SIGCONT);  // if a test stopped it
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

    // Whether the folders, the copy and a free listening port are there:
    // ASSERT_TRUE(program.ready()) before anything else.
    bool ready() const { return ready_; }

    QString program() const { return program_; }  // the copy
    QString root() const { return root_.path(); }
    QString home() const { return home_.path(); }
    QString simDir() const { return sim_.path(); }  // the simulated card's state
    QString settingsFolder() const { return settingsFolder_; }
    QString settingsFile() const { return settingsFolder_ + QStringLiteral("/BV5_Tools_R8U8.ini"); }

    // The environment the program starts with; a test adds to it before start.
    QProcessEnvironment& environment() { return environment_; }

    // The listening address (127.0.0.2) and a port free when the fixture was made.
    quint16 listenPort() const { return listenPort_; }
    QByteArray listening() const {
        return "[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=" + QByteArray::number(listenPort_) + "\r\n";
    }

    // The settings file: the listening section, then the sections given.
    void writeSettings(const QByteArray& sections = {}) const {
        writeRawSettings(listening() + sections);
    }
    // The settings file, exactly as given.
    void writeRawSettings(const QByteArray& text) const {
        ASSERT_TRUE(QDir().mkpath(settingsFolder_));
        QFile f(settingsFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << settingsFile().toStdString();
        ASSERT_EQ(f.write(text), text.size());
    }
    QByteArray readSettings() const {
        QFile f(settingsFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A file of the simulated card's folder, such as its card-sim.ini set-up.
    void writeSimFile(const QString& name, const QByteArray& text) const {
        QFile f(QDir(sim_.path()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(text), text.size());
    }
    // Whether the simulated card was started (its state file made).
    bool simStarted() const {
        return QFile::exists(QDir(sim_.path()).filePath(QStringLiteral("card-sim.state")));
    }

    // Starts the copy with these arguments; its log starts afresh.
    void start(const QStringList& arguments = {}) {
        log_.clear();
        start(process_, program_, arguments);
    }
    // Starts another executable (a second copy, say) in the same environment.
    void start(QProcess& other, const QString& executable, const QStringList& arguments = {}) {
        other.setProcessEnvironment(environment_);
        other.start(executable, arguments);
        ASSERT_TRUE(other.waitForStarted(10000)) << executable.toStdString();
    }

    // Runs the copy to its end.
    Finished run(const QStringList& arguments) {
        start(arguments);
        Finished result;
        if (!process_.waitForFinished(30000) || process_.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "the program did not end by itself: "
                          << arguments.join(u' ').toStdString();
            return result;
        }
        result.status = process_.exitCode();
        result.out = QString::fromUtf8(process_.readAllStandardOutput());
        result.err = log();
        return result;
    }

    QProcess& process() { return process_; }
    bool running() const { return process_.state() == QProcess::Running; }
    // A signal to the running program (none once it ended: its id is then 0,
    // and kill(0, ...) would signal the test's own process group).
    void signal(int signo) {
        const auto pid = static_cast<pid_t>(process_.processId());
        if (pid > 0) ::kill(pid, signo);
    }

    // Everything the program wrote on standard error since it started.
    QString log() {
        log_ += QString::fromUtf8(process_.readAllStandardError());
        return log_;
    }
    // The lines of the log that contain the text.
    QStringList logLines(const QString& text) { return log().split(u'\n').filter(text); }
    // Waits until the log holds the text (false when the time ran out or the
    // program ended without it).
    bool waitForLog(const QString& text, int timeoutMs = 15000) {
        return WaitFor(
                   [&] { return log().contains(text) || process_.state() == QProcess::NotRunning; },
                   timeoutMs) &&
               log().contains(text);
    }
    // The line a headless start prints once the card, the settings and the
    // listener are up.
    bool waitForStartLine(int timeoutMs = 15000) {
        return waitForLog(QStringLiteral("BV5_Tools_R8U8 running headless:"), timeoutMs);
    }

    // SIGTERM, as the system asks a program to end: its exit code, or -1 when
    // it did not end within 10 s or did not end normally.
    int stop() {
        signal(SIGTERM);
        if (!process_.waitForFinished(10000) || process_.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return process_.exitCode();
    }

    // A datagram to the listening address and port.
    void send(const QByteArray& text) const {
        QUdpSocket s;
        s.writeDatagram(text, kListenAddress, listenPort_);
    }

    // The program's --status with these options, in its environment: the
    // copy's, or another executable's, run as another user through setpriv
    // when asUser holds setpriv's options.
    StatusAnswer askStatus(const QStringList& options = {}, const QString& executable = {},
                           const QStringList& asUser = {}) const {
        QProcess ask;
        ask.setProcessEnvironment(environment_);
        const QStringList args = QStringList{QStringLiteral("--status")} + options;
        const QString which = executable.isEmpty() ? program_ : executable;
        if (asUser.isEmpty()) {
            ask.start(which, args);
        } else {
            ask.start(QStringLiteral("/usr/bin/setpriv"), asUser + QStringList{which} + args);
        }
        if (!ask.waitForFinished(10000)) {
            ask.kill();
            ask.waitForFinished(5000);
            return {-2, {}, QStringLiteral("(--status did not end within 10 s)")};
        }
        return {ask.exitStatus() == QProcess::NormalExit ? ask.exitCode() : -1,
                QString::fromUtf8(ask.readAllStandardOutput()),
                QString::fromUtf8(ask.readAllStandardError())};
    }
    QJsonObject statusJson() const { return askStatus({QStringLiteral("--json")}).json(); }

    // Runs card-sim on the program's simulated card: its standard output,
    // trimmed; its exit code in exitCode when given.
    QString cardSim(const QStringList& args, int* exitCode = nullptr) const {
        QProcess tool;
        tool.setProcessEnvironment(environment_);
        tool.start(QStringLiteral(CARD_SIM_PATH), args);
        tool.waitForFinished(30000);
        if (exitCode != nullptr) *exitCode = tool.exitCode();
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

  private:
    QTemporaryDir root_;
    QTemporaryDir home_;
    QTemporaryDir sim_;
    QString program_;
    QString settingsFolder_;
    quint16 listenPort_ = 0;
    bool ready_ = false;
    QProcessEnvironment environment_;
    QProcess process_;
    QString log_;
};

}  // namespace bv5::test
