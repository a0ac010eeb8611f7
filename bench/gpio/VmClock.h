#pragma once
// What the GPIO benchmarks in the test VM share: time stamps fine enough for
// figures of a millisecond or two, and the percentile line they print.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace bench {

using Clock = std::chrono::steady_clock;

// The processor's time stamp counter against this system's clock over two
// seconds, in MHz (0 where there is no such counter).
inline double TscMhz() {
#if defined(__x86_64__)
    const auto start = Clock::now();
    const std::uint64_t first = __rdtsc();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t last = __rdtsc();
    const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    return static_cast<double>(last - first) / spent.count();
#else
    return 0;
#endif
}

// The time stamps of the latency figures. The test kernel often keeps time
// in jiffies (4 ms steps, when it finds no timer to calibrate its TSC
// against), far too coarse for figures of a millisecond or two, and that
// clock loses ticks when the host is busy. So the stamps come from the time
// stamp counter, which qemu takes from the host's: at the rate the host
// measured (run.sh passes it), else at the rate measured here.
class VmClock {
  public:
    explicit VmClock(double hostMhz) {
        const double here = TscMhz();
        const double mhz = hostMhz > 0 ? hostMhz : here;
        usPerTick_ = mhz > 0 ? 1.0 / mhz : 0;
        std::printf(
            "time stamps: TSC at %.1f MHz (%s); against this VM's clock it runs at %.1f "
            "MHz\n",
            mhz, hostMhz > 0 ? "the host's rate" : "this VM's rate", here);
    }
    // Microseconds since some start.
    double nowUs() const {
#if defined(__x86_64__)
        if (usPerTick_ > 0) return static_cast<double>(__rdtsc()) * usPerTick_;
#endif
        return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
    }

  private:
    double usPerTick_ = 0;
};

struct Figures {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

inline Figures Summarise(std::vector<double> us) {
    Figures f;
    if (us.empty()) return f;
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))];
    };
    f.p50 = at(0.50);
    f.p90 = at(0.90);
    f.p99 = at(0.99);
    f.max = us.back();
    return f;
}

inline void Print(const char* what, const std::vector<double>& us, int missed) {
    const Figures f = Summarise(us);
    std::printf("%-46s n=%-4zu p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  max %7.3f ms  missed %d\n",
                what, us.size(), f.p50 / 1000, f.p90 / 1000, f.p99 / 1000, f.max / 1000, missed);
}

}  // namespace bench
