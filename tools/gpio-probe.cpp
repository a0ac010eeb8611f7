// gpio-probe: checks a GPIO board and its line map before the program uses it.
// It opens the map exactly as the program's "--card gpio:MAP" does, so the
// same errors come out, then reads the input port or sets the output port.
//
// Exit status: 0 done, 1 the map could not be opened, a call failed or the
// chip that list names is not there, 2 bad command or argument.

#include <QCoreApplication>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "GpioBackend.h"

namespace {

constexpr const char* kUsage =
    "usage: gpio-probe list [CHIP]          every GPIO chip; with CHIP, its lines too\n"
    "       gpio-probe MAP read             prints the input port once\n"
    "       gpio-probe MAP watch            prints the input port at each change (Ctrl-C ends),\n"
    "                                       woken by the lines' edges as in --reactive\n"
    "       gpio-probe MAP write WORD [S]   sets the output port to WORD (decimal or 0x...)\n"
    "                                       and holds it S seconds (default 3)\n"
    "MAP is what follows \"--card gpio:\", e.g. gpiochip0,in=0-15,out=16-31,pull-up\n"
    "Bits are printed channel 0 first, as the program's notifications show them.\n";

volatile std::sig_atomic_t stopRequested = 0;

std::string Bits(std::uint32_t word, int channels) {
    std::string bits;
    for (int i = 0; i < channels; ++i) bits += ((word >> i) & 1u) != 0 ? '1' : '0';
    return bits;
}

bool ParseWord(std::string_view text, std::uint32_t& word) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), word, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

int Fail(const bv5::BackendError& error) {
    std::fprintf(stderr, "%s\n", error.text.c_str());
    if (!error.operatorHint.empty()) std::fprintf(stderr, "%s\n", error.operatorHint.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::string_view(argv[1]) == "list") {
        for (const std::string& line : bv5::gpio::ListGpioChips(argc >= 3 ? argv[2] : "")) {
            std::printf("%s\n", line.c_str());
        }
        // A chip asked for by name that is not there is a failure, after the
        // list of those that are.
        if (argc >= 3) {
            const std::string_view named =
                std::string_view(argv[2]).substr(0, std::string_view(argv[2]).find(','));
            if (!bv5::gpio::GpioChipExists(named)) {
                std::fprintf(stderr, "gpio-probe: no GPIO chip named \"%.*s\"\n",
                             static_cast<int>(named.size()), named.data());
                return 1;
            }
        }
        return 0;
    }
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string_view command = argv[2];
    std::uint32_t word = 0;
    if ((command != "read" && command != "watch" && command != "write") ||
        (command == "write" && (argc < 4 || !ParseWord(argv[3], word)))) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    auto backend = bv5::gpio::CreateGpioBackend(argv[1], error);
    if (!backend) {
        std::fprintf(stderr, "gpio: %s\n", error.c_str());
        return 2;
    }
    if (const bv5::BackendError opened = backend->open(); !opened.ok()) return Fail(opened);
    const bv5::BoardDescription board = backend->boards().front();
    std::printf("%s: %d input channel(s), %d output channel(s) of %d\n", board.model.c_str(),
                board.inputPorts > 0 ? board.channelsPerPort : 0,
                board.outputPorts > 0 ? board.channelsPerPort : 0, board.channelsPerPort);

    if (command == "write") {
        if (const auto result = backend->writePort(0, 0, word); !result.ok()) return Fail(result);
        int seconds = 3;
        if (argc >= 5) seconds = std::atoi(argv[4]);
        std::printf("out %s\n", Bits(word, board.channelsPerPort).c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return 0;
    }
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    // Watching reads when an edge wakes it, as the program's reactive mode
    // does, and every 50 ms besides, as its polling tick does.
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    if (command == "watch") {
        backend->setInputWake([&] {
            {
                const std::lock_guard lock(mutex);
                wake = true;
            }
            woken.notify_one();
        });
    }
    std::uint32_t last = ~0u;
    bool failing = false;
    do {
        std::uint32_t inputs = 0;
        const bv5::BackendError result = backend->readPort(0, 0, inputs);
        if (!result.ok()) {
            if (command == "read") return Fail(result);
            if (!failing) std::printf("read failed: %s\n", result.text.c_str());
            failing = true;
        } else if (inputs != last || failing) {
            std::printf("in  %s\n", Bits(inputs, board.channelsPerPort).c_str());
            last = inputs;
            failing = false;
        }
        std::fflush(stdout);
        if (command == "read") break;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, std::chrono::milliseconds(50), [&] { return wake; });
        wake = false;
    } while (stopRequested == 0);
    backend->setInputWake({});
    return 0;
}
