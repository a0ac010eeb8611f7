#pragma once
// What the end-to-end benchmarks share: a copy of the built program started
// headless in a folder of its own with a simulated card of its own, loopback
// UDP sockets, readings of the program's processor time and memory from /proc,
// and the percentile summary the benchmarks print.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bv5 {
class SimState;
}

namespace bench {

// CLOCK_MONOTONIC in nanoseconds (the clock of the simulated card's stamps).
std::int64_t NowNs();
void SleepNs(std::int64_t ns);

// A loopback address as the program writes it in its settings.
inline constexpr const char* kListenAddress = "127.0.0.2";

// An IPv4 UDP socket, blocking, closed with the object.
class UdpSocket {
  public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds to address:port (port 0: any free port); false on failure.
    bool bind(const std::string& address, std::uint16_t port);
    std::uint16_t localPort() const;
    // One datagram to address:port; false when the system refused it.
    bool sendTo(const std::string& address, std::uint16_t port, const std::string& text);
    struct Datagram {
        std::string text;
        // Monotonic time right after this process read it.
        std::int64_t readNs = 0;
        // Monotonic time at which it reached the socket: the kernel's stamp
        // (CLOCK_REALTIME) moved onto the monotonic clock; readNs when the
        // kernel gave none.
        std::int64_t arrivedNs = 0;
    };
    // The next datagram within timeoutMs; nothing on timeout.
    std::optional<Datagram> receive(int timeoutMs);
    // Reads and drops whatever is waiting.
    int drain();
    int fd() const { return fd_; }

  private:
    int fd_;
};

// A UDP port on address that nothing is bound to at the moment of the call.
std::uint16_t FreeUdpPort(const std::string& address);

// Counters of the kernel for one local UDP socket (/proc/net/udp).
struct UdpSocketCounters {
    std::uint64_t queuedBytes = 0;  // rx_queue
    std::uint64_t drops = 0;        // datagrams dropped, mostly for a full buffer
};
std::optional<UdpSocketCounters> ReadUdpCounters(const std::string& address, std::uint16_t port);

// Processor time of a process: utime+stime of /proc/PID/stat (clock ticks,
// every thread, living or ended) and the sum of the per-thread run times of
// /proc/PID/task/*/schedstat (nanoseconds, living threads).
struct CpuTime {
    std::int64_t statNs = 0;
    std::int64_t schedNs = 0;
};
std::optional<CpuTime> ReadCpuTime(pid_t pid);
// A field of /proc/PID/status in kB (VmRSS, VmHWM ...).
std::optional<std::int64_t> ReadStatusKb(pid_t pid, const std::string& field);
int ThreadCount(pid_t pid);

// One reply destination row of the settings.
struct ReplyRow {
    std::string address;
    std::uint16_t port = 0;
};

// A copy of the program alone in a temporary folder, with its settings folder
// and a simulated card folder of its own. The destructor ends a running copy
// and removes both folders. With a display (an X display name such as ":99")
// the program runs with DISPLAY set to it and shows its window there; without
// one it runs headless.
class ProgramCopy {
  public:
    explicit ProgramCopy(const std::string& programPath, const std::string& display = {});
    ~ProgramCopy();
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    bool ok() const { return ok_; }
    const std::string& root() const { return root_; }
    const std::string& simDir() const { return simDir_; }
    std::uint16_t listenPort() const { return listenPort_; }

    // Writes the settings file: [Ecoute] on 127.0.0.2:listenPort and the
    // given reply rows (row k = rows[k]).
    bool writeSettings(const std::vector<ReplyRow>& rows);
    // Writes card-sim.ini of the simulated card folder.
    bool writeCardConfig(const std::string& text);

    // Runs the program as this user (through setpriv, with that user's
    // group and no other groups) instead of the benchmark's own; the folders
    // are handed to that user. Call before start().
    bool runAs(const std::string& user);

    // Arguments given to the program after its name (--reactive ...). Call
    // before start().
    void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

    // Starts the program (headless unless a display was given); spawnNs() is the monotonic time
    // just before the process was created.
    bool start();
    pid_t pid() const { return pid_; }
    std::int64_t spawnNs() const { return spawnNs_; }
    bool running();
    // SIGTERM and wait; the exit status, or nothing when it had to be killed.
    std::optional<int> terminate(int timeoutMs = 10000);
    std::string stderrText() const;

    // The shared state of the simulated card, opened once the program has
    // created it (waits up to timeoutMs).
    bv5::SimState* card(int timeoutMs = 10000);

  private:
    bool ok_ = false;
    std::string program_;
    std::string display_;
    std::string user_;
    std::vector<std::string> arguments_;
    unsigned userId_ = 0;
    unsigned groupId_ = 0;
    std::string root_;
    std::string simDir_;
    std::uint16_t listenPort_ = 0;
    pid_t pid_ = -1;
    std::int64_t spawnNs_ = 0;
    std::unique_ptr<bv5::SimState> card_;
};

// Sends text to the program until the card's output port 0 reads want, one
// try every retryMs; false when timeoutMs ran out. Used to wait until the
// program listens and polls.
bool CommandUntilOutput(ProgramCopy& program, UdpSocket& sender, const std::string& text,
                        std::uint32_t want, int timeoutMs, int retryMs = 100);

// Percentile summary of samples in nanoseconds, printed in milliseconds.
struct Summary {
    std::size_t count = 0;
    double minMs = 0, p50Ms = 0, p90Ms = 0, p99Ms = 0, maxMs = 0, meanMs = 0;
};
Summary Summarise(std::vector<std::int64_t> samplesNs);
void PrintSummary(const char* label, const Summary& s);
// A histogram of the samples in bucketMs wide buckets.
void PrintHistogram(const std::vector<std::int64_t>& samplesNs, int bucketMs);

// Where the program was built beside this benchmark (same bin/ folder).
std::string DefaultProgramPath(const char* argv0);

// The figures of one run of bench_floor (beside this program), in ms.
struct FloorFigures {
    double wakeP50 = 0, wakeP99 = 0, datagramP50 = 0, datagramP99 = 0;
};

// Runs bench_floor with its arguments, echoing its lines; nothing when it
// gave no figures.
std::optional<FloorFigures> RunFloor(const std::string& floorPath, int samples,
                                     const std::string& arguments = {});

}  // namespace bench
