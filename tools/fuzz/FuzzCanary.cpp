// Not a search target: a check of the fuzz build itself. The input "UB"
// overflows a signed integer, which the undefined-behaviour sanitizer must
// report and stop on. tools/fuzz.sh runs it first and refuses to go on when
// the report does not end the run, since a report that lets a fuzzer go on is
// never seen.

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 2 && std::memcmp(data, "UB", 2) == 0) {
        volatile int big = INT32_MAX;
        volatile int sum = big + static_cast<int>(size);
        return sum == 0 ? 1 : 0;
    }
    return 0;
}
