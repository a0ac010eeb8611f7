// The cost of one polling read and one output write through the GPIO backend
// (a gpio-sim chip of the test VM), next to the same calls on the simulated
// card in the same run. Figures inside an emulated VM mean little alone; the
// ratio to the simulated card is what carries over. Run by bench/gpio/run.sh.
#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "GpioBackend.h"
#include "GpioSim.h"
#include "SimulatedCard.h"

namespace {

// Median over rounds of the mean cost of one call, in nanoseconds. Each round
// lasts about half a second, far above the VM's coarse clock.
double NsPerCall(const std::function<bool(int)>& call) {
    constexpr int kRounds = 5;
    constexpr std::chrono::milliseconds kRound{500};
    std::vector<double> means;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        auto now = start;
        int calls = 0;
        while (now - start < kRound) {
            for (int i = 0; i < 1000; ++i, ++calls) {
                if (!call(calls)) {
                    std::fprintf(stderr, "a call failed\n");
                    return -1;
                }
            }
            now = std::chrono::steady_clock::now();
        }
        const std::chrono::duration<double, std::nano> spent = now - start;
        means.push_back(spent.count() / calls);
    }
    std::sort(means.begin(), means.end());
    return means[means.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);

    bv5::gpio::test::GpioSimChip sim("bench", 32, "bv5-bench");
    if (!sim.ok()) {
        std::fprintf(stderr, "%s\n", sim.error().c_str());
        return 1;
    }
    std::string error;
    auto gpio = bv5::gpio::CreateGpioBackend(sim.chipName() + ",in=0-15,out=16-31", error);
    if (!gpio || !gpio->open().ok()) {
        std::fprintf(stderr, "gpio backend did not open: %s\n", error.c_str());
        return 1;
    }

    const QString dir = QDir::temp().filePath(QStringLiteral("bench-card-sim"));
    bv5::WriteSimConfig(dir, bv5::SimConfig{});
    bv5::SimBackend card(dir);
    if (!card.open().ok()) {
        std::fprintf(stderr, "simulated card did not open\n");
        return 1;
    }

    std::uint32_t word = 0;
    const double gpioRead = NsPerCall([&](int) { return gpio->readPort(0, 0, word).ok(); });
    const double gpioWrite = NsPerCall(
        [&](int i) { return gpio->writePort(0, 0, static_cast<std::uint32_t>(i) & 0xFFFF).ok(); });
    const double simRead = NsPerCall([&](int) { return card.readPort(0, 0, word).ok(); });
    const double simWrite = NsPerCall(
        [&](int i) { return card.writePort(0, 0, static_cast<std::uint32_t>(i) & 0xFFFF).ok(); });
    card.close();
    gpio->close();

    std::printf(
        "GPIO backend vs simulated card (backend \"sim\") in the test VM, ns per call (median of 5 "
        "x 0.5 s)\n");
    std::printf("%-14s %12s %12s %8s\n", "call", "gpio ns", "sim ns", "ratio");
    std::printf("%-14s %12.0f %12.0f %8.2f\n", "read (poll)", gpioRead, simRead,
                gpioRead / simRead);
    std::printf("%-14s %12.0f %12.0f %8.2f\n", "write (output)", gpioWrite, simWrite,
                gpioWrite / simWrite);
    return 0;
}
