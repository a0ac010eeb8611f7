// The OSC codec: what it writes reads back the same, what a peer may send in
// a bundle is found in order, and every kind of malformed packet is refused
// whole with its reason.

#include <gtest/gtest.h>

#include <QByteArray>
#include <cmath>

#include "OscCodec.h"

namespace {

using bv5::osc::Argument;
using bv5::osc::Decode;
using bv5::osc::DecodeError;
using bv5::osc::Encode;
using bv5::osc::Message;

// An OSC string: the bytes, a NUL, then NULs up to a multiple of 4.
QByteArray Str(const QByteArray& s) {
    QByteArray out = s;
    out.append('\0');
    while (out.size() % 4 != 0) out.append('\0');
    return out;
}

// Writes the value big-endian, as OSC sizes and ints are: Be32(0x01020304) gives the bytes 01 02
// 03 04.
QByteArray Be32(quint32 v) {
    QByteArray out(4, '\0');
    out[0] = static_cast<char>(v >> 24);
    out[1] = static_cast<char>(v >> 16);
    out[2] = static_cast<char>(v >> 8);
    out[3] = static_cast<char>(v);
    return out;
}

// A bundle of elements, each after its size.
QByteArray Bundle(const QList<QByteArray>& elements) {
    QByteArray out = Str("#bundle") + Be32(0) + Be32(1);  // time tag "immediately"
    // Each element is prefixed by its byte count, so Bundle({}) is the 16-byte header alone.
    for (const QByteArray& e : elements) out += Be32(static_cast<quint32>(e.size())) + e;
    return out;
}

// Wraps inner in depth bundles, one inside the next; depth 0 returns inner unchanged, so Nested(k,
// m) puts m k levels deep.
QByteArray Nested(int depth, const QByteArray& inner) {
    QByteArray out = inner;
    for (int d = 0; d < depth; ++d) out = Bundle({out});
    return out;
}

// 24 bytes: the 14-character address padded to 16, ",i" padded to 4, then the int 1.
const QByteArray kPress = Str("/r8u8/output/3") + Str(",i") + Be32(1);

// Str("/a") gives the 4 bytes "/a\0\0"; a NUL is always added, so "abc" gives 4 bytes and "abcd"
// gives 8, never 4.
TEST(OscCodec, WhatItWritesReadsBackTheSame) {
    const QList<Message> cases = {
        {"/location/1/0/0/press", {}},
        {"/ch/01/mix/on", {Argument::Int32(-7)}},
        {"/a", {Argument::Int64(1LL << 40), Argument::Float(0.5f), Argument::Double(-2.25)}},
        {"/cue/12/start", {Argument::String("two words"), Argument::String("")}},
        {"/flags",
         {Argument::Bool(true), Argument::Bool(false), Argument::Nil(), Argument::Impulse()}},
    };
    // Each case goes through Encode then Decode and must come back as one message equal to the
    // original, with its arguments in the same order.
    for (const Message& m : cases) {
        const QByteArray packet = Encode(m);
        ASSERT_FALSE(packet.isEmpty()) << m.address.constData();
        EXPECT_EQ(packet.size() % 4, 0);
        const auto decoded = Decode(packet);
        ASSERT_EQ(decoded.error, DecodeError::None) << m.address.constData();
        ASSERT_EQ(decoded.messages.size(), 1);
        EXPECT_EQ(decoded.messages[0], m) << m.address.constData();
    }
    // The bytes of a message with one int, as any OSC peer writes them.
    EXPECT_EQ(Encode({"/r8u8/output/3", {Argument::Int32(1)}}), kPress);
}

TEST(OscCodec, EncodeRefusesWhatIsNoMessage) {
    // An address must start with '/', and a string argument cannot hold a NUL because the NUL ends
    // it on the wire; both give an empty packet rather than a partial one.
    EXPECT_TRUE(Encode({"no/slash", {}}).isEmpty());
    EXPECT_TRUE(Encode({"/a", {Argument::String(QByteArray("a\0b", 3))}}).isEmpty());
}

TEST(OscCodec, BundlesGiveTheirMessagesInOrder) {
    const QByteArray a = Encode({"/a", {Argument::Int32(1)}});
    const QByteArray b = Encode({"/b", {}});
    const QByteArray c = Encode({"/c", {Argument::String("x")}});
    // The elements are a, then b two bundles deep, then c; decoding flattens them depth-first, so
    // the nesting must not change their order.
    const auto decoded = Decode(Bundle({a, Nested(2, b), c}));
    ASSERT_EQ(decoded.error, DecodeError::None);
    ASSERT_EQ(decoded.messages.size(), 3);
    EXPECT_EQ(decoded.messages[0].address, "/a");
    EXPECT_EQ(decoded.messages[1].address, "/b");
    EXPECT_EQ(decoded.messages[2].address, "/c");

    EXPECT_EQ(Decode(Bundle({})).error, DecodeError::None);  // empty: nothing to do
    // As deep as allowed, and as many messages as allowed.
    EXPECT_EQ(Decode(Nested(bv5::osc::kMaxBundleDepth, kPress)).messages.size(), 1);
    // Exactly kMaxMessages copies of kPress, the limit itself, must still decode in full.
    EXPECT_EQ(Decode(Bundle(QList<QByteArray>(bv5::osc::kMaxMessages, kPress))).messages.size(),
              bv5::osc::kMaxMessages);
}

// One refusal case: a label for the failure output, the bytes, and the error Decode must report.
struct Malformed {
    const char* name;
    QByteArray packet;
    DecodeError error;
};

TEST(OscCodec, MalformedPacketsAreRefusedWhole) {
    QByteArray badPadding = kPress;
    // kPress's address has 14 characters, so offset 14 holds its NUL and offset 15 is its one
    // padding byte.
    badPadding[15] = 'x';  // a padding byte of the address that is not NUL
    QByteArray badTagPadding = Str("/a") + Str(",i") + Be32(1);
    // Offset 6 is the byte right after ",i": 4 bytes of address, then 2 of tag.
    badTagPadding[6] = 'z';
    QByteArray unterminated = QByteArray("/abc");  // no NUL within the packet
    QByteArray longSize = Bundle({kPress});
    // The first element size sits at offset 16, after the 8-byte "#bundle" and the 8-byte time
    // tag; it now claims 28 bytes while only 24 remain.
    longSize.replace(16, 4, Be32(static_cast<quint32>(kPress.size()) + 4));
    QByteArray hugeSize = Bundle({kPress});
    hugeSize.replace(16, 4, Be32(0xfffffff0U));
    QByteArray negativeSize = Bundle({kPress});
    // The top bit is set, so the size is negative if it is read as a signed 32-bit value.
    negativeSize.replace(16, 4, Be32(0x80000000U));
    // Claims a 64-byte blob but only 8 bytes follow it.
    QByteArray blobPastEnd = Str("/b") + Str(",b") + Be32(64) + QByteArray(8, 'x');
    // Four string bytes with no NUL before the packet ends.
    QByteArray stringPastEnd = Str("/s") + Str(",s") + QByteArray("abcd");

    // The last two cases count across nesting: kMaxMessages plain messages plus one more inside a
    // nested bundle exceed the limit by one, and a single bad element refuses the good ones around
    // it.
    const QList<Malformed> cases = {
        {"empty", {}, DecodeError::Empty},
        {"oversized", QByteArray(bv5::osc::kMaxPacketBytes + 4, '/'), DecodeError::Oversized},
        {"length not a multiple of 4", kPress + "x", DecodeError::Misaligned},
        {"plain text", QByteArray("R8U8Out:A1\0\0", 12), DecodeError::NotOsc},
        {"address padding not NUL", badPadding, DecodeError::BadMessage},
        {"type tag padding not NUL", badTagPadding, DecodeError::BadMessage},
        {"address without its NUL", unterminated, DecodeError::BadMessage},
        {"unknown type tag", Str("/a") + Str(",x") + Be32(1), DecodeError::BadMessage},
        {"int argument missing", Str("/a") + Str(",i"), DecodeError::BadMessage},
        {"second int missing", Str("/a") + Str(",ii") + Be32(1), DecodeError::BadMessage},
        {"string past the end", stringPastEnd, DecodeError::BadMessage},
        {"blob size past the end", blobPastEnd, DecodeError::BadMessage},
        {"bytes after the arguments", kPress + Be32(2), DecodeError::BadMessage},
        {"bundle header cut", Str("#bundle") + Be32(0), DecodeError::BadBundleElement},
        {"element size 0", Str("#bundle") + Be32(0) + Be32(1) + Be32(0),
         DecodeError::BadBundleElement},
        {"element size past the end", longSize, DecodeError::BadBundleElement},
        {"element size near 4 GiB", hugeSize, DecodeError::BadBundleElement},
        {"element size negative as int32", negativeSize, DecodeError::BadBundleElement},
        {"element size not a multiple of 4",
         Str("#bundle") + Be32(0) + Be32(1) + Be32(2) + QByteArray("/a\0\0", 4),
         DecodeError::BadBundleElement},
        {"element neither message nor bundle", Bundle({Str("abc")}), DecodeError::BadBundleElement},
        {"bundles nested too deep", Nested(bv5::osc::kMaxBundleDepth + 1, kPress),
         DecodeError::NestedTooDeep},
        {"too many messages",
         Bundle(QList<QByteArray>(bv5::osc::kMaxMessages, kPress) << Nested(1, kPress)),
         DecodeError::TooManyMessages},
        {"one bad message among good ones", Bundle({kPress, badPadding, kPress}),
         DecodeError::BadMessage},
    };
    for (const Malformed& c : cases) {
        const auto decoded = Decode(c.packet);
        EXPECT_EQ(decoded.error, c.error)
            << c.name << ": " << bv5::osc::DescribeError(decoded.error).toStdString();
        // Refused whole: no message decoded before the failure is returned.
        EXPECT_TRUE(decoded.messages.isEmpty()) << c.name;
    }
}

}  // namespace
