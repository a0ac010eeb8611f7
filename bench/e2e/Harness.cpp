/*
 * Runs a private copy of the BV5_Tools_R8U8 program for end-to-end benchmarks, talks to it over
 * UDP, samples its costs from /proc and summarises latency samples. ProgramCopy is the centre: its
 * constructor makes temporary directories, copies the executable and picks a listen port;
 * writeSettings and writeCardConfig then fill in configuration, runAs optionally hands the files
 * to another user, start spawns the process, and card opens the shared card state.
 * CommandUntilOutput ties the UDP sender to that state, and terminate or the destructor kills and
 * reaps the child. All times come from NowNs, so datagram arrival stamps, spawn time and deadlines
 * share one monotonic time base.
 */
#include "Harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>

#include "SimState.h"

extern char** environ;

namespace bench {

// Uses SimState's monotonic clock so harness timings compare directly with times taken from that
// clock.
std::int64_t NowNs() {
    return bv5::SimState::MonotonicNs();
}

void SleepNs(std::int64_t ns) {
    if (ns <= 0) return;
    // Splits nanoseconds into whole seconds and remainder, e.g. 1'500'000'000 becomes 1 s and
    // 500'000'000 ns.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // On EINTR nanosleep writes the time still left back into ts, so each retry sleeps only the
    // remainder.
    while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

namespace {

sockaddr_in Address(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Reads /proc and output files whose size is not known in advance; a path that cannot be opened
// yields an empty string.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// SO_TIMESTAMPNS makes the kernel attach a CLOCK_REALTIME receive stamp to each datagram, which
// receive converts to the monotonic base.
UdpSocket::UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
}

UdpSocket::~UdpSocket() {
    if (fd_ != -1) ::close(fd_);
}

// Port 0 lets the kernel choose a free port, which FreeUdpPort relies on.
bool UdpSocket::bind(const std::string& address, std::uint16_t port) {
    const sockaddr_in a = Address(address, port);
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
}

// Returns 0 when getsockname fails, the same value FreeUdpPort treats as failure.
std::uint16_t UdpSocket::localPort() const {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// Succeeds only if the whole text went out as one datagram.
bool UdpSocket::sendTo(const std::string& address, std::uint16_t port, const std::string& text) {
    const sockaddr_in a = Address(address, port);
    return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                    sizeof(a)) == static_cast<ssize_t>(text.size());
}

// Waits up to timeoutMs for one datagram and returns it with two times: readNs when the harness
// read it and arrivedNs when the kernel received it.
std::optional<UdpSocket::Datagram> UdpSocket::receive(int timeoutMs) {
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1'000'000;
    for (;;) {
        const std::int64_t left = deadline - NowNs();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // Rounds the remaining time up to whole milliseconds so poll never gets 0 while time is
        // left, e.g. 1 ns left becomes 1 ms.
        const int ready = ::poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000));
        // A timeout or interrupted poll loops back to the deadline check rather than returning.
        if (ready <= 0) continue;
        char buffer[2048];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec part{buffer, sizeof(buffer)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // MSG_DONTWAIT keeps a datagram that vanished between poll and this read from blocking
        // past the deadline.
        const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        Datagram d;
        d.readNs = NowNs();
        if (n < 0) continue;
        timespec realNow{};
        ::clock_gettime(CLOCK_REALTIME, &realNow);
        const std::int64_t monoNow = NowNs();
        // Without a kernel stamp the arrival time falls back to the read time.
        d.arrivedNs = d.readNs;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            const std::int64_t stampNs = stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec;
            const std::int64_t realNowNs = realNow.tv_sec * 1'000'000'000LL + realNow.tv_nsec;
            // Moves the stamp to the monotonic clock by subtracting its age on the realtime clock:
            // realtime now 10.000300 s and stamp 10.000100 s give an age of 200 µs, so arrivedNs
            // is monoNow minus 200'000.
            d.arrivedNs = monoNow - (realNowNs - stampNs);
        }
        // A datagram longer than the 2048-byte buffer is cut to its first 2048 bytes.
        d.text.assign(buffer, static_cast<std::size_t>(n));
        return d;
    }
}

// Discards every datagram already queued without waiting and returns how many there were.
int UdpSocket::drain() {
    int count = 0;
    char buffer[2048];
    while (::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) ++count;
    return count;
}

// The probe socket closes on return, so the port was free at that moment but is not held.
std::uint16_t FreeUdpPort(const std::string& address) {
    UdpSocket probe;
    if (!probe.bind(address, 0)) return 0;
    return probe.localPort();
}

// Looks up the socket bound to address:port in /proc/net/udp; an unparsable address or no matching
// line gives nullopt.
std::optional<UdpSocketCounters> ReadUdpCounters(const std::string& address, std::uint16_t port) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
    char local[32];
    // The address as the kernel prints it: the 32-bit word in host order.
    std::snprintf(local, sizeof(local), "%08X:%04X", a.s_addr, port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        // Column 1 is the local address, column 4 holds tx_queue:rx_queue in hex and the last
        // column is the drop count.
        if (f.size() < 13 || f[1] != local) continue;
        UdpSocketCounters c;
        const std::size_t colon = f[4].find(':');
        // Keeps only the hex part after the colon, the receive queue size in bytes.
        if (colon != std::string::npos) c.queuedBytes = std::stoull(f[4].substr(colon + 1), 0, 16);
        c.drops = std::stoull(f.back());
        return c;
    }
    return std::nullopt;
}

// Gives two CPU measures: statNs from the tick counters in stat and schedNs summed from each
// thread's schedstat.
std::optional<CpuTime> ReadCpuTime(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = ReadWholeFile(base + "/stat");
    // The last ')' is used because the command name itself may contain spaces or parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields after the command name, starting with field 3 (state).
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 13) return std::nullopt;
    const long tick = ::sysconf(_SC_CLK_TCK);
    CpuTime t;
    // f[11] and f[12] are fields 14 and 15, utime and stime in clock ticks; with 100 ticks per
    // second each tick counts as 10'000'000 ns.
    t.statNs = (std::stoll(f[11]) + std::stoll(f[12])) * (1'000'000'000LL / tick);
    DIR* tasks = ::opendir((base + "/task").c_str());
    if (tasks == nullptr) return std::nullopt;
    while (dirent* entry = ::readdir(tasks)) {
        // Skips the . and .. entries.
        if (entry->d_name[0] == '.') continue;
        std::istringstream sched(ReadWholeFile(base + "/task/" + entry->d_name + "/schedstat"));
        std::int64_t runNs = 0;
        // The first schedstat number is the thread's run time in ns; a thread that exited before
        // its file was read adds nothing.
        if (sched >> runNs) t.schedNs += runNs;
    }
    ::closedir(tasks);
    return t;
}

// Matches "Field:" at the start of a line, so VmRSS does not match VmRSSFile; stoll skips the
// spaces and stops before " kB".
std::optional<std::int64_t> ReadStatusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = field + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        return std::stoll(line.substr(prefix.size()));
    }
    return std::nullopt;
}

// Threads has no unit, so the same parser reads it; a vanished process counts as 0.
int ThreadCount(pid_t pid) {
    return ReadStatusKb(pid, "Threads").value_or(0);
}

// Any failed step returns early before ok_ is set; the executable sits at the root and the
// settings directory under Local/BV5_Tools_R8U8.
ProgramCopy::ProgramCopy(const std::string& programPath, const std::string& display)
    : program_(programPath), display_(display) {
    char rootTemplate[] = "/tmp/bv5-e2e-XXXXXX";
    char simTemplate[] = "/tmp/bv5-e2e-sim-XXXXXX";
    if (::mkdtemp(rootTemplate) == nullptr || ::mkdtemp(simTemplate) == nullptr) return;
    root_ = rootTemplate;
    simDir_ = simTemplate;
    namespace fs = std::filesystem;
    std::error_code error;
    fs::copy_file(programPath, root_ + "/BV5_Tools_R8U8", error);
    if (error) return;
    fs::create_directories(root_ + "/Local/BV5_Tools_R8U8", error);
    if (error) return;
    listenPort_ = FreeUdpPort(kListenAddress);
    ok_ = listenPort_ != 0;
}

// The card state is released before the directories are removed, after the child is killed and
// reaped.
ProgramCopy::~ProgramCopy() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    card_.reset();
    std::error_code error;
    if (!root_.empty()) std::filesystem::remove_all(root_, error);
    if (!simDir_.empty()) std::filesystem::remove_all(simDir_, error);
}

// Writes the INI with CRLF line ends; two rows give Adresse_0, Port_0, Adresse_1, Port_1 under
// [Reponse], and that section is left out when there are no rows.
bool ProgramCopy::writeSettings(const std::vector<ReplyRow>& rows) {
    std::ofstream out(root_ + "/Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini", std::ios::binary);
    out << "[Ecoute]\r\nAdresse=" << kListenAddress << "\r\nPort=" << listenPort_ << "\r\n";
    if (!rows.empty()) out << "[Reponse]\r\n";
    for (std::size_t k = 0; k < rows.size(); ++k) {
        out << "Adresse_" << k << '=' << rows[k].address << "\r\nPort_" << k << '=' << rows[k].port
            << "\r\n";
    }
    // The flush result also reports a file that could not be opened.
    return static_cast<bool>(out.flush());
}

bool ProgramCopy::writeCardConfig(const std::string& text) {
    std::ofstream out(simDir_ + "/card-sim.ini", std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// Must follow the constructor, since it changes the owner of whatever the two directories hold,
// and precede start, which takes the ids it stores.
bool ProgramCopy::runAs(const std::string& user) {
    const passwd* entry = ::getpwnam(user.c_str());
    if (entry == nullptr) return false;
    user_ = user;
    userId_ = entry->pw_uid;
    groupId_ = entry->pw_gid;
    namespace fs = std::filesystem;
    for (const std::string& top : {root_, simDir_}) {
        if (::chown(top.c_str(), userId_, groupId_) != 0) return false;
        std::error_code error;
        for (const auto& item : fs::recursive_directory_iterator(top, error)) {
            // lchown changes a symbolic link itself, never its target.
            if (::lchown(item.path().c_str(), userId_, groupId_) != 0) return false;
        }
        // An iteration error is only seen after the loop, since the iterator reports it through
        // error.
        if (error) return false;
    }
    return true;
}

// Copies the environment minus the display and card variables, then adds DISPLAY only when one was
// given and always points BV5_CARD_SIM_DIR at simDir_.
bool ProgramCopy::start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Without a display the program goes headless by itself.
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" ||
            name == "BV5_CARD_SIM_DIR") {
            continue;
        }
        env.push_back(entry);
    }
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    env.push_back("BV5_CARD_SIM_DIR=" + simDir_);
    std::vector<char*> envp;
    // envp points into the strings of env, which must stay alive until posix_spawn returns.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string path = root_ + "/BV5_Tools_R8U8";
    const std::string out = root_ + "/stdout.txt";
    const std::string err = root_ + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output is appended in root_, so a second start adds to the same files that stderrText reads.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // As another user, setpriv changes the identity and then executes the
    // program in the same process.
    std::vector<std::string> args;
    if (!user_.empty()) {
        args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(userId_),
                "--regid=" + std::to_string(groupId_), "--clear-groups"};
    }
    args.push_back(path);
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken just before the spawn so startup latency can be measured from it.
    spawnNs_ = NowNs();
    // posix_spawn does not search PATH, so argv[0] is a full path, either setpriv or the copied
    // program.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // pid_ -1 marks that no child is running, as the other methods check.
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

// Reaps the child if it has exited, so a later terminate returns nullopt.
bool ProgramCopy::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Sends SIGTERM and checks every 5 ms until the deadline; only a normal exit gives a code, and a
// child still running then is killed with SIGKILL and reaped.
std::optional<int> ProgramCopy::terminate(int timeoutMs) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1'000'000;
    int status = 0;
    while (NowNs() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        SleepNs(5'000'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::nullopt;
}

std::string ProgramCopy::stderrText() const {
    return ReadWholeFile(root_ + "/stderr.txt");
}

// Retries every 10 ms until the state opens or the deadline passes; once open it is cached, and
// later calls return it at once.
bv5::SimState* ProgramCopy::card(int timeoutMs) {
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1'000'000;
    while (!card_ && NowNs() < deadline) {
        // The card's state opens only for the user who owns it: as the
        // program's user for that moment, back to our own after.
        const bool switchUser = !user_.empty() && ::seteuid(userId_) == 0;
        card_ =
            bv5::SimState::Open(QString::fromStdString(simDir_), bv5::SimState::Access::Existing);
        // Aborts rather than continue under the program's user id.
        if (switchUser && ::seteuid(0) != 0) std::abort();
        if (!card_) SleepNs(10'000'000);
    }
    return card_.get();
}

// Resends text every retryMs until the card reports the wanted value, covering datagrams lost or
// sent before the program listened; the card wait and the send loop each get timeoutMs, so the
// call can take up to twice that.
bool CommandUntilOutput(ProgramCopy& program, UdpSocket& sender, const std::string& text,
                        std::uint32_t want, int timeoutMs, int retryMs) {
    bv5::SimState* card = program.card(timeoutMs);
    if (card == nullptr) return false;
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1'000'000;
    while (NowNs() < deadline) {
        sender.sendTo(kListenAddress, program.listenPort(), text);
        if (card->waitOutput(0, 0, want, retryMs)) return true;
    }
    return false;
}

// Takes the samples by value so sorting leaves the caller's vector unchanged; times are converted
// from ns to ms.
Summary Summarise(std::vector<std::int64_t> samplesNs) {
    Summary s;
    s.count = samplesNs.size();
    if (samplesNs.empty()) return s;
    std::sort(samplesNs.begin(), samplesNs.end());
    // Nearest-rank percentile: the smallest sample with at least p % of the
    // samples at or below it.
    auto rank = [&](double p) {
        const auto index = static_cast<std::size_t>(std::ceil(p / 100.0 * s.count));
        // With 10 samples p90 gives ceil(9) = 9 and picks samplesNs[8], p99 gives ceil(9.9) = 10
        // and picks samplesNs[9]; the clamp keeps a rank of 0 from indexing before the first
        // sample.
        return samplesNs[std::clamp<std::size_t>(index, 1, s.count) - 1] / 1e6;
    };
    s.minMs = samplesNs.front() / 1e6;
    s.p50Ms = rank(50);
    s.p90Ms = rank(90);
    s.p99Ms = rank(99);
    s.maxMs = samplesNs.back() / 1e6;
    // Starting from 0.0 sums in double, so large totals do not overflow an integer.
    s.meanMs = std::accumulate(samplesNs.begin(), samplesNs.end(), 0.0) / s.count / 1e6;
    return s;
}

void PrintSummary(const char* label, const Summary& s) {
    std::printf(
        "%s: n=%zu  min=%.2f ms  p50=%.2f ms  p90=%.2f ms  p99=%.2f ms  max=%.2f ms  "
        "mean=%.2f ms\n",
        label, s.count, s.minMs, s.p50Ms, s.p90Ms, s.p99Ms, s.maxMs, s.meanMs);
}

// Negative samples are counted in the first bucket; with bucketMs 5 and a largest sample of 12 ms
// there are three buckets, 0-5, 5-10 and 10-15, and a bar of 60 marks means every sample.
void PrintHistogram(const std::vector<std::int64_t>& samplesNs, int bucketMs) {
    if (samplesNs.empty() || bucketMs <= 0) return;
    const std::int64_t bucketNs = std::int64_t{bucketMs} * 1'000'000;
    const std::int64_t top = *std::max_element(samplesNs.begin(), samplesNs.end());
    std::vector<int> counts(static_cast<std::size_t>(std::max<std::int64_t>(top, 0) / bucketNs) +
                            1);
    for (std::int64_t v : samplesNs)
        ++counts[static_cast<std::size_t>(std::max<std::int64_t>(v, 0) / bucketNs)];
    for (std::size_t b = 0; b < counts.size(); ++b) {
        std::printf(
            "  %3zu-%3zu ms %5d %s\n", b * bucketMs, (b + 1) * bucketMs, counts[b],
            std::string(static_cast<std::size_t>(counts[b] * 60 / samplesNs.size()), '#').c_str());
    }
}

// Expects the program next to the harness executable, falling back to argv0 when /proc/self/exe
// cannot be read.
std::string DefaultProgramPath(const char* argv0) {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) self = argv0;
    return (self.parent_path() / "BV5_Tools_R8U8").string();
}

// Runs the floor tool through the shell, echoes its output and parses two lines, e.g.
// p50_ns=120000 gives 0.12 ms; a nonzero exit or a missing p50 fails.
std::optional<FloorFigures> RunFloor(const std::string& floorPath, int samples,
                                     const std::string& arguments) {
    const std::string command = floorPath + " " + std::to_string(samples) + " " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    FloorFigures f;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::fputs(line, stdout);
        long long p50 = 0, p99 = 0;
        if (std::sscanf(line, "floor wake->datagram p50_ns=%lld p99_ns=%lld", &p50, &p99) == 2) {
            f.wakeP50 = p50 / 1e6;
            f.wakeP99 = p99 / 1e6;
        } else if (std::sscanf(line, "floor datagram->wake p50_ns=%lld p99_ns=%lld", &p50, &p99) ==
                   2) {
            f.datagramP50 = p50 / 1e6;
            f.datagramP99 = p99 / 1e6;
        }
    }
    if (::pclose(pipe) != 0 || f.wakeP50 <= 0 || f.datagramP50 <= 0) {
        std::printf("error: %s gave no figures\n", floorPath.c_str());
        return std::nullopt;
    }
    return f;
}

}  // namespace bench
