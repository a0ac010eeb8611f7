// Feeds arbitrary bytes to the OSC decoder as the listener does, and reads
// every message it takes as a command. Checks what must hold of any packet:
// a refused packet gives no message, a taken one at most kMaxMessages, and a
// single message of the types this program writes encodes back to the very
// bytes it was read from.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "OscCodec.h"
#include "OscCommands.h"

namespace {

// Of the types the program writes, and no NaN (a float's NaN is quietened on
// its way through a double, so its bits may change).
bool Writable(const bv5::osc::Message& m) {
    for (const bv5::osc::Argument& a : m.arguments) {
        if (QByteArrayView("ihfdsSTFNI").indexOf(a.type) < 0 || std::isnan(a.real)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray packet(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const bv5::osc::Decoded decoded = bv5::osc::Decode(packet);
    if (decoded.error != bv5::osc::DecodeError::None) {
        if (!decoded.messages.isEmpty()) std::abort();
        return 0;
    }
    if (decoded.messages.size() > bv5::osc::kMaxMessages) std::abort();
    for (const bv5::osc::Message& m : decoded.messages) {
        const bv5::osc::Interpreted i = bv5::osc::Interpret(m, "r8u8");
        if (i.refusal == bv5::osc::Refusal::None) (void)bv5::osc::CommandText(i.request);
    }
    if (packet.startsWith('/') && Writable(decoded.messages.first()) &&
        bv5::osc::Encode(decoded.messages.first()) != packet) {
        std::abort();
    }
    return 0;
}
