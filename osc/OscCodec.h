#pragma once
// OSC packets to messages and back, without a socket: the listener and the
// trigger senders carry the bytes, this file only reads and writes them.
//
// A message (an address and its typed arguments) is read and written by
// liblo. The bundle around messages is walked here, so that its limits are
// ours: a packet is at most kMaxPacketBytes, bundles nest at most
// kMaxBundleDepth deep and carry at most kMaxMessages messages in all. A
// packet is taken whole or refused whole: one malformed element (bad
// padding, an unknown type tag, a size that runs past its bundle ...) refuses
// every message of the packet, so a peer never sees half of what it sent
// applied.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <cstdint>

namespace bv5::osc {

// One argument: its OSC type tag and its value in the field that type uses.
struct Argument {
    char type = 'N';
    std::int64_t integer = 0;  // i, h, c; the MIDI bytes of m; the time tag of t
    double real = 0;           // f, d
    QByteArray bytes;          // s, S; the data of b

    static Argument Int32(std::int32_t value) { return {'i', value, 0, {}}; }
    static Argument Int64(std::int64_t value) { return {'h', value, 0, {}}; }
    static Argument Float(float value) { return {'f', 0, value, {}}; }
    static Argument Double(double value) { return {'d', 0, value, {}}; }
    static Argument String(const QByteArray& value) { return {'s', 0, 0, value}; }
    static Argument Bool(bool value) { return {value ? 'T' : 'F', 0, 0, {}}; }
    static Argument Nil() { return {'N', 0, 0, {}}; }
    static Argument Impulse() { return {'I', 0, 0, {}}; }

    friend bool operator==(const Argument&, const Argument&) = default;
};

struct Message {
    QByteArray address;
    QList<Argument> arguments;

    friend bool operator==(const Message&, const Message&) = default;
};

// Why a packet was refused.
enum class DecodeError {
    None,
    Empty,             // no byte at all
    Oversized,         // longer than kMaxPacketBytes
    Misaligned,        // a length that is not a multiple of 4
    NotOsc,            // neither a message ('/') nor a bundle ("#bundle")
    BadMessage,        // liblo refused the message (padding, type tags, truncation)
    UnsupportedType,   // a type tag liblo reads but this program does not
    BadBundleElement,  // an element size of 0, negative, unaligned or past the end
    NestedTooDeep,     // bundles inside bundles beyond kMaxBundleDepth
    TooManyMessages,   // more than kMaxMessages in one packet
};
QString DescribeError(DecodeError error);

struct Decoded {
    DecodeError error = DecodeError::None;
    QList<Message> messages;  // empty when refused (an empty bundle is fine, too)
};

inline constexpr qsizetype kMaxPacketBytes = 8192;
inline constexpr int kMaxBundleDepth = 4;  // a bundle directly in the packet is depth 1
inline constexpr int kMaxMessages = 64;

// The messages of one packet, in packet order, or the reason it is refused.
Decoded Decode(QByteArrayView packet);

// The packet of one message (empty when liblo cannot build it: an address
// that does not start with '/', or an argument of a type it does not write).
QByteArray Encode(const Message& message);

}  // namespace bv5::osc
