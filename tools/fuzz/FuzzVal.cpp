// Feeds arbitrary text to the numeric value reader and the integer conversions.
// Checks that the conversions agree with the value they are given.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "TextHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromLatin1(reinterpret_cast<const char*>(data),
                            static_cast<qsizetype>(std::min<std::size_t>(size, 4096)));
    const double v = bv5::Val(text);
    if (std::isnan(v)) std::abort();
    const auto i32 = bv5::ToInt32(v);
    if (i32 && std::fabs(static_cast<double>(*i32) - v) > 0.5) std::abort();
    const auto i16 = bv5::ToInt16(v);
    if (i16 && (!i32 || *i16 != *i32)) std::abort();
    (void)bv5::IsBlank(text);
    (void)bv5::TrimSpaces(text);
    return 0;
}
