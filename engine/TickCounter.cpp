/*
 * Extends a 32-bit millisecond tick that wraps into a 64-bit count. GetTickCount64 reads the
 * replaceable source, maps it onto 0 to 2^32-1, and adds 2^32 to a shared offset whenever a
 * reading falls below the previous one. SetTickSource clears that record.
 */
#include "TickCounter.h"

#include <time.h>

namespace bv5 {

namespace {
TickSource g_source;
TickRecord g_record;
}  // namespace

std::int32_t SystemTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000U +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000U;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms));
}

void SetTickSource(TickSource source) {
    g_source = std::move(source);
    g_record = TickRecord{};
}

TickRecord& TickState() {
    return g_record;
}

std::int64_t GetTickCount64() {
    const std::int32_t t = g_source ? g_source() : SystemTickCount();
    // A signed reading of -1 becomes 4294967295, so the value climbs steadily until it wraps to 0.
    const std::int64_t cur = t >= 0 ? t : static_cast<std::int64_t>(t) + 4294967296LL;
    if (cur < g_record.TickLastValue) g_record.TickWrapOffset += 4294967296LL;
    g_record.TickLastValue = cur;
    return g_record.TickWrapOffset + g_record.TickLastValue;
}

}  // namespace bv5
