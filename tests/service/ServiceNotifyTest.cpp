// Starts the built program as a service manager would for a Type=notify
// service: a datagram socket of the test's own in NOTIFY_SOCKET and a watchdog
// interval in WATCHDOG_USEC. Checks what the program reports and when: READY=1
// only once it listens with its card running, WATCHDOG=1 while it runs, none
// while it is stopped, STOPPING=1 on SIGTERM.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <cstring>
#include <string>
#include <vector>

#include "ProgramUnderTest.h"

namespace {

// Watchdog interval given to the program: it pings every half of it.
constexpr int kWatchdogUsec = 400'000;

using bv5::test::ProgramUnderTest;

// True when 127.0.0.2:port is taken by another socket (the program's listener).
bool PortInUse(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(0x7f000002);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int error = errno;
    ::close(fd);
    return rc != 0 && error == EADDRINUSE;
}

// The service manager's end of the notification socket.
class NotifySocket {
  public:
    explicit NotifySocket(const QString& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), 107));
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }

    // The next message, or an empty text when none came within timeoutMs.
    std::string next(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return {};
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Every message that arrives within durationMs.
    std::vector<std::string> collect(int durationMs) {
        std::vector<std::string> got;
        QDeadlineTimer deadline(durationMs);
        while (!deadline.hasExpired()) {
            std::string m = next(static_cast<int>(deadline.remainingTime()));
            if (!m.empty()) got.push_back(std::move(m));
        }
        return got;
    }

    // Waits for a message that contains `what`; every message read, that one
    // included, is kept in `seen`.
    bool waitFor(const std::string& what, int timeoutMs, std::vector<std::string>* seen) {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            std::string m = next(static_cast<int>(deadline.remainingTime()));
            if (m.empty()) continue;
            const bool found = m.find(what) != std::string::npos;
            if (seen != nullptr) seen->push_back(std::move(m));
            if (found) return true;
        }
        return false;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// The status line of a running program, as docs/install-and-service.md and
// docs/protocol.md quote it.
const QRegularExpression kRunningStatus(
    QStringLiteral(R"(^Listening on [^ ]+:\d+; card (running|stopped|away)( since [^,]+)?, inputs )"
                   R"((not read yet|[01]{1,16} changed (never|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)), )"
                   R"(\d+ notifications, \d+ commands, \d+ dropped$)"));

// The STATUS= texts of the messages, in order.
std::vector<QString> Statuses(const std::vector<std::string>& messages) {
    std::vector<QString> statuses;
    for (const auto& m : messages) {
        for (const QString& line : QString::fromStdString(m).split(u'\n')) {
            if (line.startsWith(QStringLiteral("STATUS="))) statuses.push_back(line.mid(7));
        }
    }
    return statuses;
}

int Count(const std::vector<std::string>& messages, const std::string& what) {
    int n = 0;
    for (const auto& m : messages) n += m.find(what) != std::string::npos ? 1 : 0;
    return n;
}

class ServiceNotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(program.ready());
        ASSERT_TRUE(notify.bound()) << std::strerror(errno);
    }

    // Starts the program with the manager's socket and watchdog interval.
    void start() {
        program.environment().insert(QStringLiteral("NOTIFY_SOCKET"), notifyPath);
        program.environment().insert(QStringLiteral("WATCHDOG_USEC"),
                                     QString::number(kWatchdogUsec));
        program.start();
    }

    ProgramUnderTest program;
    QString notifyPath = QDir(program.root()).filePath(QStringLiteral("notify"));
    NotifySocket notify{notifyPath};
};

}  // namespace

TEST_F(ServiceNotifyTest, ReadyWhenListeningPingsWhileRunningStoppingOnSigterm) {
    program.writeSettings();
    start();

    std::vector<std::string> seen;
    ASSERT_TRUE(notify.waitFor("READY=1", 15000, &seen))
        << "no READY=1; stderr: " << program.log().toStdString();
    // The listener is open when the manager hears the program is ready.
    EXPECT_TRUE(PortInUse(program.listenPort()));
    EXPECT_NE(seen.back().find("STATUS=Listening on 127.0.0.2:"), std::string::npos) << seen.back();

    // The polling cycle keeps the watchdog fed: about one ping each 200 ms.
    const auto running = notify.collect(1500);
    // The status lines read as documented, before the first read of the card
    // and after it.
    std::vector<QString> statuses = Statuses({seen.back()});
    const std::vector<QString> later = Statuses(running);
    statuses.insert(statuses.end(), later.begin(), later.end());
    ASSERT_GE(statuses.size(), 2U);
    for (const QString& status : statuses) {
        EXPECT_TRUE(kRunningStatus.match(status).hasMatch()) << status.toStdString();
    }
    EXPECT_TRUE(statuses.back().contains(QStringLiteral("inputs 0000000000000000 changed 2")))
        << statuses.back().toStdString();
    EXPECT_GE(Count(running, "WATCHDOG=1"), 3);
    EXPECT_EQ(Count(running, "READY=1"), 0) << "READY=1 is sent once";

    // A stalled program sends nothing; it pings again once it goes on.
    program.signal(SIGSTOP);
    notify.collect(300);  // what was on its way before the stop
    const auto stalled = notify.collect(1000);
    EXPECT_EQ(Count(stalled, "WATCHDOG=1"), 0);
    program.signal(SIGCONT);
    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", 5000, nullptr));

    program.signal(SIGTERM);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 10000, nullptr));
    ASSERT_TRUE(program.process().waitForFinished(10000));
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0);
}

// Every status line the documents quote has the program's shape.
TEST(ServiceStatusDocs, QuotedStatusLinesReadAsTheProgramWritesThem) {
    const QRegularExpression quoted(QStringLiteral(R"re(Status: "([^"]*)")re"));
    int found = 0;
    for (const char* doc : {"docs/install-and-service.md", "docs/protocol.md"}) {
        QFile f(QStringLiteral(BV5_SOURCE_DIR "/") + QLatin1String(doc));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << doc;
        const QString text = QString::fromUtf8(f.readAll());
        for (auto it = quoted.globalMatch(text); it.hasNext();) {
            const QString status = it.next().captured(1);
            ++found;
            EXPECT_TRUE(kRunningStatus.match(status).hasMatch())
                << doc << ": " << status.toStdString();
        }
    }
    EXPECT_GE(found, 2) << "the documents quote no status line";
}

// A program that cannot serve yet says why and is not ready, while its event
// loop still feeds the watchdog.
struct NotReadyCase {
    const char* name;
    bool listen;             // an address and port in the settings
    const char* simIni;      // the simulated driver's set-up
    const char* statusPart;  // what STATUS= says
};

void PrintTo(const NotReadyCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceNotReadyTest : public ServiceNotifyTest,
                            public ::testing::WithParamInterface<NotReadyCase> {};

TEST_P(ServiceNotReadyTest, StatusSaysWhyAndWatchdogKeepsComing) {
    const NotReadyCase& c = GetParam();
    if (c.listen) {
        program.writeSettings();
    } else {
        program.writeRawSettings("[Ecoute]\r\n");
    }
    program.writeSimFile(QStringLiteral("card-sim.ini"), c.simIni);
    start();

    std::vector<std::string> got;
    ASSERT_TRUE(notify.waitFor(c.statusPart, 15000, &got))
        << "stderr: " << program.log().toStdString();
    const auto later = notify.collect(1500);
    got.insert(got.end(), later.begin(), later.end());
    EXPECT_EQ(Count(got, "READY=1"), 0);
    EXPECT_GE(Count(got, "WATCHDOG=1"), 3);

    program.signal(SIGTERM);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 10000, nullptr));
    ASSERT_TRUE(program.process().waitForFinished(10000));
    EXPECT_EQ(program.process().exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceNotReadyTest,
    ::testing::Values(NotReadyCase{"NoListeningAddress", false, "[Driver]\nBoards=1\n",
                                   "STATUS=Not listening"},
                      NotReadyCase{"NoBoard", true, "[Driver]\nBoards=0\n", "card stopped"}),
    [](const auto& info) { return std::string(info.param.name); });
