#pragma once
// 64-bit millisecond tick counter built on a 32-bit system tick that wraps.

#include <cstdint>
#include <functional>

namespace bv5 {

struct TickRecord {
    std::int64_t TickWrapOffset = 0;
    std::int64_t TickLastValue = 0;
};

// The 32-bit source, read as a signed value like the system call returns it.
using TickSource = std::function<std::int32_t()>;

// Milliseconds of the monotonic clock, cut to 32 bits.
std::int32_t SystemTickCount();

// Replaces the source (nullptr restores the system one) and resets the record.
void SetTickSource(TickSource source);
TickRecord& TickState();

// Keeps counting past the wrap-around of the 32-bit source.
std::int64_t GetTickCount64();

}  // namespace bv5
