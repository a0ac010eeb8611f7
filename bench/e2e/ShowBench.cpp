// bench_show: the triggers and the OSC listener of the built program,
// measured from outside in reactive mode with eight reply rows registered,
// beside the machine's floor measured in the same run (bench_floor).
//
//   bench_show [--program PATH] [--seed N] [SAMPLES]     (default 300)
//
// - input edge -> OSC message: input 3 flipped on the simulated card, to the
//   arrival of its trigger's OSC message at a UDP socket of this benchmark
//   (the kernel's stamp);
// - input edge -> HTTP press: the same flip, to the moment a Python HTTP
//   server (http.server, as a button-panel program's API would be) has read
//   the request (its CLOCK_MONOTONIC);
// - OSC "output" message -> card write: /r8u8/output/0 sent to the program's
//   OSC port, to the simulated card's write.
// Nothing here passes or fails: the figures are read by a person.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Harness.h"
#include "SimState.h"

namespace {

using bench::NowNs;
using bench::ProgramCopy;
using bench::SleepNs;
using bench::UdpSocket;

constexpr std::int64_t kMs = 1'000'000;

// An HTTP server that prints, for each request, the CLOCK_MONOTONIC time (ns)
// at which it had read it, then the path.
constexpr const char* kHttpServer = R"(
import http.server, sys, time
class Press(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        print(now, self.path, flush=True)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer((sys.argv[1], 0), Press)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// A child process whose standard output is read line by line with a timeout.
class LineReader {
  public:
    bool start(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        return pid_ > 0;
    }
    ~LineReader() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // The next line, or nothing within timeoutMs.
    std::optional<std::string> line(int timeoutMs) {
        const std::int64_t deadline = NowNs() + timeoutMs * kMs;
        while (true) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            const std::int64_t left = (deadline - NowNs()) / kMs;
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

// An OSC message with one int32 argument (address padded with NULs to 4).
std::string OscInt(const std::string& address, std::int32_t value) {
    std::string out = address;
    out.append(4 - address.size() % 4, '\0');
    out += std::string(",i\0\0", 4);
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    return out;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = bench::DefaultProgramPath(argv[0]);
    std::uint64_t seed = 1;
    int samples = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--program" && i + 1 < argc) {
            program = argv[++i];
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--help" || a == "-h") {
            std::printf("usage: %s [--program PATH] [--seed N] [SAMPLES]\n", argv[0]);
            return 0;
        } else {
            samples = std::atoi(a.c_str());
        }
    }
    if (samples <= 0) samples = 300;
    const std::string self = argv[0];
    const std::string floorPath = self.substr(0, self.rfind('/') + 1) + "bench_floor";
    std::printf("== bench_show: %d samples, reactive mode, 8 rows registered; load average %s\n",
                samples, LoadAverage().c_str());

    const auto measuredFloor = bench::RunFloor(floorPath, samples);
    if (!measuredFloor) return 1;
    const bench::FloorFigures& floor = *measuredFloor;

    // The peers: eight reply rows, the OSC receiver, the HTTP server.
    std::vector<std::unique_ptr<UdpSocket>> rows;
    std::vector<bench::ReplyRow> rowSettings;
    for (int k = 0; k < 8; ++k) {
        rows.push_back(std::make_unique<UdpSocket>());
        const std::string address = "127.0.0." + std::to_string(3 + k);
        if (!rows.back()->bind(address, 0)) return 1;
        rowSettings.push_back({address, rows.back()->localPort()});
    }
    UdpSocket oscReceiver;
    if (!oscReceiver.bind("127.0.0.11", 0)) return 1;
    LineReader http;
    if (!http.start({"python3", "-c", kHttpServer, "127.0.0.11"})) return 1;
    const auto httpPort = http.line(10000);
    if (!httpPort) {
        std::printf("error: the HTTP server did not start\n");
        return 1;
    }

    ProgramCopy copy(program);
    copy.setArguments({"--reactive"});
    const std::uint16_t oscPort = bench::FreeUdpPort(bench::kListenAddress);
    if (!copy.ok() || !copy.writeSettings(rowSettings)) return 1;
    {
        std::ofstream out(copy.root() + "/Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini",
                          std::ios::binary | std::ios::app);
        out << "[Declencheurs]\r\n"
            << "Osc=3 both osc 127.0.0.11:" << oscReceiver.localPort()
            << " /location/1/0/0/press i:$level\r\n"
            << "Web=3 on http POST http://127.0.0.11:" << *httpPort
            << "/api/location/1/0/0/press\r\n"
            << "[OSC]\r\nAdresse=" << bench::kListenAddress << "\r\nPort=" << oscPort
            << "\r\nPrefixe=r8u8\r\n";
    }
    if (!copy.start() || copy.card() == nullptr) {
        std::printf("error: cannot start the program\n");
        return 1;
    }
    bv5::SimState* card = copy.card();
    for (auto& row : rows) {
        if (!row->receive(15000)) {
            std::printf("error: no first notification\n%s\n", copy.stderrText().c_str());
            return 1;
        }
    }

    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int64_t> pause(60 * kMs, 120 * kMs);
    std::vector<std::int64_t> toOsc, toHttp, toEighth;
    int missedOsc = 0, missedHttp = 0;
    bool on = false;
    for (int i = 0; i < samples; ++i) {
        SleepNs(pause(random));
        for (auto& row : rows) row->drain();
        oscReceiver.drain();
        on = !on;
        const std::int64_t flippedAt = NowNs();
        card->setInput(0, 0, on ? 0x8 : 0);
        std::int64_t eighth = 0;
        for (auto& row : rows) {
            const auto got = row->receive(2000);
            if (got) eighth = got->arrivedNs;
        }
        if (eighth > 0) toEighth.push_back(eighth - flippedAt);
        const auto osc = oscReceiver.receive(2000);
        if (osc) {
            toOsc.push_back(osc->arrivedNs - flippedAt);
        } else {
            ++missedOsc;
        }
        if (on) {
            const auto line = http.line(2000);
            if (line) {
                toHttp.push_back(std::strtoll(line->c_str(), nullptr, 10) - flippedAt);
            } else {
                ++missedHttp;
            }
        }
    }

    // OSC output messages to the card.
    UdpSocket oscSender;
    std::vector<std::int64_t> toCard;
    int missedCard = 0;
    for (int i = 0; i < samples; ++i) {
        SleepNs(pause(random));
        const std::int32_t want = i % 2 == 0 ? 1 : 0;
        const std::int64_t sentAt = NowNs();
        oscSender.sendTo(bench::kListenAddress, oscPort, OscInt("/r8u8/output/0", want));
        const auto seen = card->waitOutput(0, 0, static_cast<std::uint32_t>(want), 2000);
        if (seen) {
            toCard.push_back(*seen - sentAt);
        } else {
            ++missedCard;
        }
    }

    const bench::Summary eighthS = bench::Summarise(toEighth);
    const bench::Summary oscS = bench::Summarise(toOsc);
    const bench::Summary httpS = bench::Summarise(toHttp);
    const bench::Summary cardS = bench::Summarise(toCard);
    bench::PrintSummary("input edge->notification at the 8th row", eighthS);
    bench::PrintSummary("input edge->OSC message at the receiver", oscS);
    bench::PrintSummary("input edge->HTTP press read by the server", httpS);
    bench::PrintSummary("OSC output message->card write", cardS);
    std::printf("missed: OSC %d, HTTP %d, card %d\n", missedOsc, missedHttp, missedCard);
    std::printf(
        "floor: wake->datagram p50 %.3f ms p99 %.3f ms; datagram->wake p50 %.3f ms p99 %.3f ms\n",
        floor.wakeP50, floor.wakeP99, floor.datagramP50, floor.datagramP99);
    std::printf(
        "ours: edge->OSC p50 %.3f ms p99 %.3f ms (%.1fx the floor's p50); edge->HTTP p50 %.3f ms "
        "p99 %.3f ms; OSC->card p50 %.3f ms p99 %.3f ms (%.1fx)\n",
        oscS.p50Ms, oscS.p99Ms, oscS.p50Ms / floor.wakeP50, httpS.p50Ms, httpS.p99Ms, cardS.p50Ms,
        cardS.p99Ms, cardS.p50Ms / floor.datagramP50);
    std::printf("load average at the end %s\n", LoadAverage().c_str());
    copy.terminate();
    return 0;
}
