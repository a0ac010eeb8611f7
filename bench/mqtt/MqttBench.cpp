// The MQTT interface end to end: a copy of the built program in reactive mode
// with its eight reply rows registered, a broker of its own (Debian's
// mosquitto) and two MQTT clients of the benchmark's (libmosquitto, each on
// its network thread): one subscribes as an automation system would, one
// publishes commands. Prints figures; not run by ctest.
//
//   bench_mqtt [--program PATH] [--nodelay] latency [SAMPLES]
//       the broker's own floor (publish -> a subscriber, without the program),
//       input change -> its retained topic at a subscriber, and set -> card
//       write, in one run (default 300 samples each). --nodelay: the broker
//       sets TCP_NODELAY on its clients' sockets (set_tcp_nodelay true;
//       Debian's default is false: Nagle's algorithm)
//   bench_mqtt [--program PATH] idle [SECONDS]
//       processor time of the idle program: connected, then with a broker
//       that accepts and never answers (default 20 s each)
//   bench_mqtt [--program PATH] udp [SAMPLES]
//       the UDP path (input flip -> 8th row, command -> card write) without
//       [MQTT], with a broker, and with a broker that never answers
//   bench_mqtt [--program PATH] soak [MINUTES] [RESTART_SECONDS]
//       input changes and commands throughout, the broker restarted every
//       RESTART_SECONDS (default 30 minutes, every 60 s): inputs a subscriber
//       is left with, commands lost while connected, resident memory

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "SimState.h"

extern char** environ;

namespace {

using bench::NowNs;
using bench::SleepNs;
constexpr std::int64_t kMs = 1'000'000;
const std::string kPrefix = "bench/bv5";

// A TCP port free on loopback at the moment of the call.
std::uint16_t FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

bool CanConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// mosquitto on a loopback port of its own, persistence off.
class Broker {
  public:
    explicit Broker(bool nodelay = false) {
        char dir[] = "/tmp/bv5-mqtt-bench-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        port_ = FreeTcpPort();
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
             << "log_dest none\nmax_keepalive 65535\n"
             << (nodelay ? "set_tcp_nodelay true\n" : "")
             << (::geteuid() == 0 ? "user root\n" : "");
    }
    ~Broker() {
        stop();
        std::error_code e;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, e);
    }
    bool start() {
        std::string conf = dir_ + "/mosquitto.conf";
        std::string program = "/usr/sbin/mosquitto";
        char* argv[] = {program.data(), const_cast<char*>("-c"), conf.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            std::printf("error: cannot start %s (Debian package mosquitto)\n", program.c_str());
            return false;
        }
        for (int i = 0; i < 500; ++i) {
            if (CanConnect(port_)) return true;
            SleepNs(10 * kMs);
        }
        std::printf("error: mosquitto did not come up on port %u\n", port_);
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::uint16_t port() const { return port_; }

  private:
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A client on libmosquitto's own network thread; it subscribes again at
// every connection and keeps the last payload of each topic with its time.
class Client {
  public:
    struct Seen {
        std::string payload;
        std::int64_t atNs = 0;
        std::uint64_t serial = 0;
    };

    explicit Client(const std::string& id, std::vector<std::string> filters = {})
        : filters_(std::move(filters)) {
        mosq_ = mosquitto_new(id.c_str(), true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_reconnect_delay_set(mosq_, 0, 1, false);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            auto* c = static_cast<Client*>(self);
            if (rc != 0) return;
            for (const std::string& f : c->filters_) mosquitto_subscribe(m, nullptr, f.c_str(), 1);
            std::lock_guard lock(c->mutex_);
            ++c->connects_;
            c->changed_.notify_all();
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                const std::int64_t now = NowNs();
                auto* c = static_cast<Client*>(self);
                std::lock_guard lock(c->mutex_);
                Seen& seen = c->latest_[m->topic];
                seen.payload.assign(static_cast<const char*>(m->payload),
                                    static_cast<std::size_t>(m->payloadlen));
                seen.atNs = now;
                seen.serial = ++c->serial_;
                c->changed_.notify_all();
            });
    }
    ~Client() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    bool connect(std::uint16_t port) {
        const std::uint64_t before = connects();
        if (mosquitto_connect_async(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return connects_ > before; });
    }
    std::uint64_t connects() {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain);
    }
    // Waits until topic's last payload is payload (newer than serial when
    // given); the time it came, or nothing after timeoutMs.
    std::optional<std::int64_t> waitFor(const std::string& topic, const std::string& payload,
                                        int timeoutMs, std::uint64_t after = 0) {
        std::unique_lock lock(mutex_);
        std::optional<std::int64_t> at;
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            const auto it = latest_.find(topic);
            if (it == latest_.end() || it->second.payload != payload ||
                it->second.serial <= after) {
                return false;
            }
            at = it->second.atNs;
            return true;
        });
        return at;
    }
    std::uint64_t serial() {
        std::lock_guard lock(mutex_);
        return serial_;
    }
    std::map<std::string, Seen> latest() {
        std::lock_guard lock(mutex_);
        return latest_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        latest_.clear();
    }

  private:
    std::vector<std::string> filters_;
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Seen> latest_;
    std::uint64_t serial_ = 0;
    std::uint64_t connects_ = 0;
};

struct Options {
    std::string program;
    bool nodelay = false;
};

// Eight reply rows on loopback sockets, drained now and then.
struct Peers {
    std::vector<std::unique_ptr<bench::UdpSocket>> sockets;
    std::vector<bench::ReplyRow> rows;
    bool bind() {
        for (int k = 0; k < 8; ++k) {
            auto s = std::make_unique<bench::UdpSocket>();
            if (!s->bind("127.0.0.3", 0)) return false;
            rows.push_back({"127.0.0.3", s->localPort()});
            sockets.push_back(std::move(s));
        }
        return true;
    }
    void drain() {
        for (auto& s : sockets) s->drain();
    }
};

// The program in reactive mode, eight rows, MQTT to the broker on port (0:
// no [MQTT] section).
bool StartProgram(bench::ProgramCopy& program, Peers& peers, std::uint16_t port,
                  int keepalive = 30) {
    if (!program.ok() || !peers.bind() || !program.writeSettings(peers.rows)) return false;
    if (port != 0) {
        std::ofstream out(program.root() + "/Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini",
                          std::ios::binary | std::ios::app);
        out << "[MQTT]\r\nServeur=mqtt://127.0.0.1:" << port << "\r\nPrefixe=" << kPrefix
            << "\r\nCommandes=1\r\nKeepalive=" << keepalive << "\r\n";
    }
    program.setArguments({"--reactive"});
    if (!program.start() || program.card() == nullptr) {
        std::printf("error: cannot start the program\n%s\n", program.stderrText().c_str());
        return false;
    }
    return true;
}

// A port where the kernel completes the connection and nobody ever answers.
class SilentBroker {
  public:
    SilentBroker() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~SilentBroker() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

void PrintFigure(const char* label, const std::vector<std::int64_t>& samples) {
    bench::PrintSummary(label, bench::Summarise(samples));
}

int Latency(const Options& options, int samples) {
    std::printf("== MQTT latency, reactive mode, 8 rows registered (%d samples each), broker %s\n",
                samples, options.nodelay ? "with set_tcp_nodelay true" : "as Debian configures it");
    Broker broker(options.nodelay);
    if (!broker.start()) return 1;
    Client subscriber("bench-sub", {kPrefix + "/#", "bench/floor/#"});
    Client publisher("bench-pub");
    if (!subscriber.connect(broker.port()) || !publisher.connect(broker.port())) {
        std::printf("error: the benchmark's clients cannot connect\n");
        return 1;
    }
    std::mt19937_64 random(1);
    std::uniform_int_distribution<std::int64_t> pause(20 * kMs, 40 * kMs);

    // The floor: the broker alone, as the program's messages travel: one
    // retained message; two at once (an input change gives the input word,
    // then the input: the second is timed); a command with QoS 1.
    std::vector<std::int64_t> floorRetained, floorPair, floorCommand;
    for (int i = 0; i < samples; ++i) {
        const std::string payload = std::to_string(i);
        SleepNs(pause(random));
        std::uint64_t serial = subscriber.serial();
        std::int64_t sent = NowNs();
        publisher.publish("bench/floor/state", payload, 0, true);
        if (auto at = subscriber.waitFor("bench/floor/state", payload, 2000, serial)) {
            floorRetained.push_back(*at - sent);
        }
        SleepNs(pause(random));
        serial = subscriber.serial();
        sent = NowNs();
        publisher.publish("bench/floor/word", payload, 0, true);
        publisher.publish("bench/floor/bit", payload, 0, true);
        if (auto at = subscriber.waitFor("bench/floor/bit", payload, 2000, serial)) {
            floorPair.push_back(*at - sent);
        }
        SleepNs(pause(random));
        serial = subscriber.serial();
        sent = NowNs();
        publisher.publish("bench/floor/set", payload, 1, false);
        if (auto at = subscriber.waitFor("bench/floor/set", payload, 2000, serial)) {
            floorCommand.push_back(*at - sent);
        }
    }

    bench::ProgramCopy program(options.program);
    Peers peers;
    if (!StartProgram(program, peers, broker.port())) return 1;
    bv5::SimState* card = program.card();
    if (!subscriber.waitFor(kPrefix + "/status", "online", 10000) ||
        !subscriber.waitFor(kPrefix + "/output/0", "OFF", 10000)) {
        std::printf("error: the program did not publish\n%s\n", program.stderrText().c_str());
        return 1;
    }
    std::vector<std::int64_t> input, command;
    int missedInput = 0;
    int missedCommand = 0;
    for (int i = 0; i < samples; ++i) {
        SleepNs(pause(random));
        peers.drain();
        const bool on = i % 2 == 0;
        const std::uint64_t serial = subscriber.serial();
        std::int64_t sent = NowNs();
        card->setInput(0, 0, on ? 1 : 0);
        if (auto at = subscriber.waitFor(kPrefix + "/input/0", on ? "ON" : "OFF", 2000, serial)) {
            input.push_back(*at - sent);
        } else {
            ++missedInput;
        }
        SleepNs(pause(random));
        sent = NowNs();
        publisher.publish(kPrefix + "/output/0/set", on ? "ON" : "OFF", 1, false);
        if (auto at = card->waitOutput(0, 0, on ? 1 : 0, 2000)) {
            command.push_back(*at - sent);
        } else {
            ++missedCommand;
        }
    }
    PrintFigure("floor: publish (QoS 0, retained) -> subscriber", floorRetained);
    PrintFigure("floor: two publishes at once, the second -> subscriber", floorPair);
    PrintFigure("input change -> retained topic at a subscriber", input);
    PrintFigure("floor: publish (QoS 1) -> subscriber", floorCommand);
    PrintFigure("set (QoS 1) -> card write", command);
    std::printf("missed (nothing within 2 s): input %d, set %d\n", missedInput, missedCommand);
    const auto rss = bench::ReadStatusKb(program.pid(), "VmHWM");
    std::printf("program: peak resident memory %lld kB, threads %d\n",
                static_cast<long long>(rss.value_or(-1)), bench::ThreadCount(program.pid()));
    program.terminate();
    return 0;
}

double CpuPercent(pid_t pid, int seconds) {
    const auto before = bench::ReadCpuTime(pid);
    const std::int64_t start = NowNs();
    SleepNs(std::int64_t{seconds} * 1000 * kMs);
    const auto after = bench::ReadCpuTime(pid);
    if (!before || !after) return -1;
    return 100.0 * static_cast<double>(after->schedNs - before->schedNs) /
           static_cast<double>(NowNs() - start);
}

int Idle(const Options& options, int seconds) {
    std::printf("== idle processor time, %d s each\n", seconds);
    {
        Broker broker;
        if (!broker.start()) return 1;
        Client subscriber("bench-sub", {kPrefix + "/status"});
        if (!subscriber.connect(broker.port())) return 1;
        bench::ProgramCopy program(options.program);
        Peers peers;
        if (!StartProgram(program, peers, broker.port())) return 1;
        subscriber.waitFor(kPrefix + "/status", "online", 10000);
        SleepNs(2000 * kMs);
        std::printf("connected to a broker: %.3f %% of a core\n",
                    CpuPercent(program.pid(), seconds));
        program.terminate();
    }
    // A broker that accepts the connection and never answers.
    SilentBroker silent;
    bench::ProgramCopy program(options.program);
    Peers peers;
    if (!StartProgram(program, peers, silent.port(), 5)) return 1;
    SleepNs(2000 * kMs);
    std::printf("a broker that never answers: %.3f %% of a core\n",
                CpuPercent(program.pid(), seconds));
    const std::int64_t stop = NowNs();
    const auto status = program.terminate();
    std::printf("SIGTERM -> exit %d after %.1f ms\n", status.value_or(-1),
                static_cast<double>(NowNs() - stop) / kMs);
    return 0;
}

// The UDP path beside the interface: input flip -> the 8th row's
// notification and command datagram -> card write, without [MQTT], with a
// broker, and with a broker that never answers.
int Udp(const Options& options, int samples) {
    std::printf("== the UDP path, reactive mode, 8 rows (%d samples each)\n", samples);
    Broker broker;
    if (!broker.start()) return 1;
    SilentBroker silent;
    const struct {
        const char* name;
        std::uint16_t port;
    } cases[] = {{"without [MQTT]", 0},
                 {"MQTT connected", broker.port()},
                 {"MQTT broker never answers", silent.port()}};
    for (const auto& c : cases) {
        bench::ProgramCopy program(options.program);
        Peers peers;
        if (!StartProgram(program, peers, c.port, 5)) return 1;
        bv5::SimState* card = program.card();
        bench::UdpSocket sender;
        if (!sender.bind("127.0.0.4", 0) ||
            !bench::CommandUntilOutput(program, sender, "R8U8Out:A1", 1, 10000)) {
            std::printf("error: the program does not take commands\n");
            return 1;
        }
        std::mt19937_64 random(3);
        std::uniform_int_distribution<std::int64_t> pause(20 * kMs, 40 * kMs);
        std::vector<std::int64_t> notified, commanded;
        int missed = 0;
        for (int i = 0; i < samples; ++i) {
            SleepNs(pause(random));
            peers.drain();
            std::int64_t sent = NowNs();
            card->setInput(0, 0, static_cast<std::uint32_t>(i + 1));
            std::int64_t last = 0;
            for (auto& socket : peers.sockets) {
                const auto got = socket->receive(2000);
                if (!got) break;
                last = got->arrivedNs;
            }
            if (last != 0) {
                notified.push_back(last - sent);
            } else {
                ++missed;
            }
            const std::uint32_t want = i % 2 == 0 ? 0 : 1;
            sent = NowNs();
            sender.sendTo(bench::kListenAddress, program.listenPort(),
                          want == 1 ? "R8U8Out:A1" : "R8U8Out:A0");
            if (auto at = card->waitOutput(0, 0, want, 2000)) {
                commanded.push_back(*at - sent);
            } else {
                ++missed;
            }
        }
        std::printf("-- %s\n", c.name);
        PrintFigure("input flip -> 8th row", notified);
        PrintFigure("command -> card write", commanded);
        std::printf("missed: %d\n", missed);
        program.terminate();
    }
    return 0;
}

int Soak(const Options& options, int minutes, int restartSeconds) {
    std::printf(
        "== soak: %d min, broker restarted every %d s, input changes every 200 ms, a "
        "command every 500 ms\n",
        minutes, restartSeconds);
    Broker broker;
    if (!broker.start()) return 1;
    Client watcher("bench-watch", {kPrefix + "/#"});
    Client publisher("bench-pub");
    if (!watcher.connect(broker.port()) || !publisher.connect(broker.port())) return 1;
    bench::ProgramCopy program(options.program);
    Peers peers;
    if (!StartProgram(program, peers, broker.port())) return 1;
    bv5::SimState* card = program.card();
    if (!watcher.waitFor(kPrefix + "/status", "online", 10000)) return 1;

    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint32_t> word(0, 0xFFFF);
    const std::int64_t end = NowNs() + std::int64_t{minutes} * 60'000 * kMs;
    std::int64_t nextRestart = NowNs() + std::int64_t{restartSeconds} * 1000 * kMs;
    std::int64_t nextCommand = NowNs();
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    int restarts = 0;
    int stale = 0;
    int checks = 0;
    long long commandsConnected = 0;
    long long lost = 0;
    std::vector<std::int64_t> restored;
    std::optional<std::int64_t> rssStart;
    std::int64_t rssMax = 0;

    // Whether a subscriber that comes now holds every input as the card has it.
    auto check = [&] {
        Client late("bench-late", {kPrefix + "/input/+"});
        if (!late.connect(broker.port())) return false;
        SleepNs(300 * kMs);
        const auto seen = late.latest();
        for (int n = 0; n < 16; ++n) {
            const auto it = seen.find(kPrefix + "/input/" + std::to_string(n));
            const std::string want = (inputs >> n) & 1U ? "ON" : "OFF";
            if (it == seen.end() || it->second.payload != want) return false;
        }
        return true;
    };

    while (NowNs() < end) {
        if (NowNs() >= nextRestart) {
            ++checks;
            stale += check() ? 0 : 1;
            const std::uint64_t publisherConnects = publisher.connects();
            broker.stop();
            if (!broker.start()) return 1;
            // From the broker's start: a subscriber that comes at once gets
            // the program's state when the program is connected again.
            const std::int64_t up = NowNs();
            Client fresh("bench-fresh", {kPrefix + "/card"});
            std::optional<std::int64_t> online;
            if (fresh.connect(broker.port())) {
                online = fresh.waitFor(kPrefix + "/card", "running", 10000);
            }
            if (online) restored.push_back(*online - up);
            // Commands count from when both ends are connected again.
            for (int i = 0; i < 500 && publisher.connects() == publisherConnects; ++i) {
                SleepNs(10 * kMs);
            }
            ++restarts;
            ++checks;
            stale += check() ? 0 : 1;
            nextRestart = NowNs() + std::int64_t{restartSeconds} * 1000 * kMs;
            const auto rss = bench::ReadStatusKb(program.pid(), "VmRSS");
            if (rss) {
                if (!rssStart && restarts == 1) rssStart = *rss;
                rssMax = std::max(rssMax, *rss);
                std::printf(
                    "restart %d: state again %.0f ms after the broker's start, VmRSS %lld kB\n",
                    restarts, online ? static_cast<double>(*online - up) / kMs : -1.0,
                    static_cast<long long>(*rss));
                std::fflush(stdout);
            }
        }
        inputs = word(random);
        card->setInput(0, 0, inputs);
        if (NowNs() >= nextCommand) {
            nextCommand = NowNs() + 500 * kMs;
            const int n = static_cast<int>(word(random) % 16);
            const bool on = ((outputs >> n) & 1U) == 0;
            const std::uint32_t want = on ? (outputs | (1U << n)) : (outputs & ~(1U << n));
            publisher.publish(kPrefix + "/output/" + std::to_string(n) + "/set", on ? "ON" : "OFF",
                              1, false);
            ++commandsConnected;
            if (card->waitOutput(0, 0, want, 2000)) {
                outputs = want;
            } else {
                ++lost;
                outputs = card->output(0, 0).value_or(outputs);
            }
        }
        peers.drain();
        SleepNs(200 * kMs);
    }
    ++checks;
    stale += check() ? 0 : 1;
    const auto rssEnd = bench::ReadStatusKb(program.pid(), "VmRSS");
    PrintFigure("broker restart -> the state retained again (card topic at a subscriber)",
                restored);
    std::printf("restarts %d; subscribers checked %d, left with a stale input %d\n", restarts,
                checks, stale);
    std::printf("commands sent while connected %lld, lost %lld\n", commandsConnected, lost);
    std::printf(
        "VmRSS after the first restart %lld kB, at the end %lld kB (growth %lld kB), max %lld kB\n",
        static_cast<long long>(rssStart.value_or(-1)), static_cast<long long>(rssEnd.value_or(-1)),
        static_cast<long long>(rssEnd.value_or(0) - rssStart.value_or(0)),
        static_cast<long long>(rssMax));
    program.terminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    mosquitto_lib_init();
    Options options;
    options.program = bench::DefaultProgramPath(argv[0]);
    int i = 1;
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--program" && i + 1 < argc) {
            options.program = argv[++i];
        } else if (option == "--nodelay") {
            options.nodelay = true;
        } else {
            break;
        }
    }
    const std::string command = i < argc ? argv[i++] : "";
    auto number = [&](int fallback) { return i < argc ? std::atoi(argv[i++]) : fallback; };
    if (command == "latency") return Latency(options, number(300));
    if (command == "idle") return Idle(options, number(20));
    if (command == "udp") return Udp(options, number(300));
    if (command == "soak") {
        const int minutes = number(30);
        return Soak(options, minutes, number(60));
    }
    std::fprintf(
        stderr,
        "usage: bench_mqtt [--program PATH] [--nodelay] latency [SAMPLES] | idle [SECONDS] | udp "
        "[SAMPLES] | "
        "soak [MINUTES] [RESTART_SECONDS]\n");
    return 2;
}
