/*
 * Decodes an OSC packet into its messages and encodes one message, with liblo doing the
 * per-message parsing and packing. Decode first rejects empty, oversized or misaligned packets,
 * then a Walker goes through the packet. A bundle's elements are split by their big-endian size
 * prefixes and walked recursively, while each message is deserialised by liblo from a copy and
 * converted argument by argument. Any failure clears the messages gathered so far and records one
 * DecodeError, so a result holds either every message of the packet or none. Encode builds a liblo
 * message from the arguments and returns empty bytes for anything it cannot represent.
 */
#include "OscCodec.h"

#include <lo/lo.h>
#include <lo/lo_lowlevel.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace bv5::osc {

namespace {

// The comparison covers all 8 bytes, the NUL included, so "#bundle" followed by any other byte is
// not a bundle.
constexpr char kBundleTag[] = "#bundle";  // 8 bytes with its NUL
// 8 bytes of tag, then an 8-byte time tag that the walk skips without reading.
constexpr qsizetype kBundleHeader = 16;   // the tag and the time tag

// Most significant byte first: the bytes 00 00 00 1C give 28.
std::uint32_t BigEndian32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

// The size test comes first so that memcmp never reads past a short packet.
bool IsBundle(QByteArrayView bytes) {
    return bytes.size() >= 8 && std::memcmp(bytes.data(), kBundleTag, 8) == 0;
}

// Frees the liblo message on every return path of message() and Encode().
struct MessageDeleter {
    void operator()(lo_message m) const { lo_message_free(m); }
};
using MessagePtr = std::unique_ptr<std::remove_pointer_t<lo_message>, MessageDeleter>;

// A value of type T at p. liblo's argument pointers point into the packed
// message, 4-byte aligned only: an 8-byte field of its lo_arg union must not
// be read through the union there.
template <typename T>
T At(const void* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// One argument as liblo read it; false for a type this program leaves alone.
bool Convert(char type, const lo_arg* arg, Argument& out) {
    const auto* p = reinterpret_cast<const char*>(arg);
    // Reset first, so no field of an earlier argument is left behind in out.
    out = Argument{};
    out.type = type;
    switch (type) {
        case 'i':
            out.integer = At<std::int32_t>(p);
            return true;
        case 'h':
            out.integer = At<std::int64_t>(p);
            return true;
        case 'c':
            out.integer = At<unsigned char>(p);
            return true;
        case 'f':
            out.real = At<float>(p);
            return true;
        case 'd':
            out.real = At<double>(p);
            return true;
        case 's':
        case 'S':
            // Copies the string up to its terminating NUL.
            out.bytes = QByteArray(p);
            return true;
        case 'b':
            // A blob is a 4-byte length followed by that many bytes.
            out.bytes = QByteArray(p + sizeof(std::int32_t), At<std::int32_t>(p));
            return true;
        case 'm':
            // The four bytes are packed with the first one highest: 01 90 3C 7F gives 0x01903C7F.
            out.integer = (std::int64_t{At<std::uint8_t>(p)} << 24) |
                          (std::int64_t{At<std::uint8_t>(p + 1)} << 16) |
                          (std::int64_t{At<std::uint8_t>(p + 2)} << 8) |
                          std::int64_t{At<std::uint8_t>(p + 3)};
            return true;
        case 't':
            // The first 32-bit word becomes the high half of the 64-bit value.
            out.integer = static_cast<std::int64_t>((std::uint64_t{At<std::uint32_t>(p)} << 32) |
                                                    At<std::uint32_t>(p + 4));
            return true;
        case 'T':
        case 'F':
        case 'N':
        case 'I':
            // These types carry no data; the type letter alone is the value.
            return true;
        default:
            return false;
    }
}

class Walker {
  public:
    Decoded result;

    // Decode only calls this for a non-empty packet, so front() has a byte to read.
    bool packet(QByteArrayView bytes) {
        if (IsBundle(bytes)) return bundle(bytes, 1);
        if (bytes.front() == '/') return message(bytes);
        return fail(DecodeError::NotOsc);
    }

  private:
    // Clearing the messages keeps a failed decode from handing on part of a packet.
    bool fail(DecodeError error) {
        result.error = error;
        result.messages.clear();
        return false;
    }

    bool message(QByteArrayView bytes) {
        // The count covers messages across all nested bundles, and it is checked before each new
        // one.
        if (result.messages.size() >= kMaxMessages) return fail(DecodeError::TooManyMessages);
        // liblo reads from a buffer it may change (byte order): give it a copy.
        QByteArray copy = bytes.toByteArray();
        int status = 0;
        const MessagePtr m(
            lo_message_deserialise(copy.data(), static_cast<std::size_t>(copy.size()), &status));
        if (!m) return fail(DecodeError::BadMessage);
        Message out;
        // The address is the first string of the bytes; liblo checked that it
        // ends with its NUL and padding within them.
        out.address = QByteArray(bytes.data(), qstrnlen(bytes.data(), bytes.size()));
        const char* types = lo_message_get_types(m.get());
        lo_arg** argv = lo_message_get_argv(m.get());
        const int argc = lo_message_get_argc(m.get());
        out.arguments.reserve(argc);
        for (int k = 0; k < argc; ++k) {
            Argument a;
            // A single argument of an unhandled type fails the whole packet.
            if (!Convert(types[k], argv[k], a)) return fail(DecodeError::UnsupportedType);
            out.arguments.append(std::move(a));
        }
        result.messages.append(std::move(out));
        return true;
    }

    bool bundle(QByteArrayView bytes, int depth) {
        if (depth > kMaxBundleDepth) return fail(DecodeError::NestedTooDeep);
        // Even a bundle without elements needs its full 16-byte header.
        if (bytes.size() < kBundleHeader) return fail(DecodeError::BadBundleElement);
        qsizetype at = kBundleHeader;
        while (at < bytes.size()) {
            // Each element needs at least 4 more bytes for its size.
            if (bytes.size() - at < 4) return fail(DecodeError::BadBundleElement);
            const std::uint32_t size = BigEndian32(bytes.data() + at);
            at += 4;
            // Worked case: in a 28-byte bundle, the size 8 read at offset 16 moves at to 20; 8
            // bytes remain, so the element spans 20 to 28 and the loop ends.
            if (size == 0 || size % 4 != 0 ||
                size > static_cast<std::uint32_t>(bytes.size() - at)) {
                return fail(DecodeError::BadBundleElement);
            }
            const QByteArrayView element = bytes.sliced(at, static_cast<qsizetype>(size));
            at += static_cast<qsizetype>(size);
            bool ok = false;
            if (IsBundle(element)) {
                ok = bundle(element, depth + 1);
            } else if (element.front() == '/') {
                ok = message(element);
            } else {
                return fail(DecodeError::BadBundleElement);
            }
            // The callee has already set the error, so it is passed up unchanged.
            if (!ok) return false;
        }
        return true;
    }
};

}  // namespace

QString DescribeError(DecodeError error) {
    switch (error) {
        case DecodeError::None:
            return QStringLiteral("no error");
        case DecodeError::Empty:
            return QStringLiteral("empty packet");
        case DecodeError::Oversized:
            return QStringLiteral("packet longer than %1 bytes").arg(kMaxPacketBytes);
        case DecodeError::Misaligned:
            return QStringLiteral("packet length not a multiple of 4");
        case DecodeError::NotOsc:
            return QStringLiteral("neither an OSC message nor a bundle");
        case DecodeError::BadMessage:
            return QStringLiteral("malformed message (address, type tags, padding or arguments)");
        case DecodeError::UnsupportedType:
            return QStringLiteral("argument of an unsupported type");
        case DecodeError::BadBundleElement:
            return QStringLiteral("malformed bundle element");
        case DecodeError::NestedTooDeep:
            return QStringLiteral("bundles nested more than %1 deep").arg(kMaxBundleDepth);
        case DecodeError::TooManyMessages:
            return QStringLiteral("more than %1 messages in one packet").arg(kMaxMessages);
    }
    // Reached only for a value outside the enumerators.
    return QStringLiteral("unknown error");
}

// The checks run in this order, so a packet gets only the first error that applies; the walk runs
// only on a non-empty, 4-aligned packet within the size limit.
Decoded Decode(QByteArrayView packet) {
    Walker walker;
    if (packet.isEmpty()) {
        walker.result.error = DecodeError::Empty;
    } else if (packet.size() > kMaxPacketBytes) {
        walker.result.error = DecodeError::Oversized;
    } else if (packet.size() % 4 != 0) {
        walker.result.error = DecodeError::Misaligned;
    } else {
        walker.packet(packet);
    }
    return std::move(walker.result);
}

QByteArray Encode(const Message& message) {
    // liblo takes the address as a C string, so an embedded NUL would cut it short; such an
    // address is refused instead.
    if (!message.address.startsWith('/') || message.address.contains('\0')) return {};
    const MessagePtr m(lo_message_new());
    if (!m) return {};
    for (const Argument& a : message.arguments) {
        int status = 0;
        switch (a.type) {
            case 'i':
                status = lo_message_add_int32(m.get(), static_cast<std::int32_t>(a.integer));
                break;
            case 'h':
                status = lo_message_add_int64(m.get(), a.integer);
                break;
            case 'f':
                status = lo_message_add_float(m.get(), static_cast<float>(a.real));
                break;
            case 'd':
                status = lo_message_add_double(m.get(), a.real);
                break;
            case 's':
            case 'S':
                // An embedded NUL would truncate the string that liblo receives, so the whole
                // message is refused.
                if (a.bytes.contains('\0')) return {};
                status = a.type == 's' ? lo_message_add_string(m.get(), a.bytes.constData())
                                       : lo_message_add_symbol(m.get(), a.bytes.constData());
                break;
            case 'T':
                status = lo_message_add_true(m.get());
                break;
            case 'F':
                status = lo_message_add_false(m.get());
                break;
            case 'N':
                status = lo_message_add_nil(m.get());
                break;
            case 'I':
                status = lo_message_add_infinitum(m.get());
                break;
            // Any other type letter gives empty bytes, including 'b', 'c', 'm' and 't', which
            // Decode accepts.
            default:
                return {};
        }
        // A nonzero status from liblo means the argument was not added, and the whole encode is
        // abandoned.
        if (status != 0) return {};
    }
    std::size_t size = 0;
    // With no buffer given, liblo allocates one, which is copied into out and then released with
    // std::free.
    void* data = lo_message_serialise(m.get(), message.address.constData(), nullptr, &size);
    if (data == nullptr) return {};
    QByteArray out(static_cast<const char*>(data), static_cast<qsizetype>(size));
    std::free(data);
    return out;
}

}  // namespace bv5::osc
