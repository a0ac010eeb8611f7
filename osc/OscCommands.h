#pragma once
// What an OSC message asks of the card, read from its address and arguments;
// no socket and no policy here. The command it becomes is handed to the same
// command entry as a UDP command, so every rule of the output commands holds
// (stopped card, pulses, interlocks, allowed senders, journal).
//
//   /<prefix>/output/<n>   one argument: an int or a float (0 off, anything
//                          else on), or T / F; n from 0 to 15
//   /<prefix>/outputs      one string argument: the pairs of an "R8U8Out:"
//                          command, e.g. "A1B0"
//
// The prefix is one or more address parts ("r8u8", "studio/r8u8"). Addresses
// are matched exactly, as written (no OSC wildcards).

#include <QByteArray>
#include <QString>

#include "OscCodec.h"

namespace bv5::osc {

inline constexpr int kOutputs = 16;

struct Request {
    enum class Kind { Output, Outputs };
    Kind kind = Kind::Output;
    int output = -1;  // Output: 0 to kOutputs - 1
    bool on = false;  // Output
    QString pairs;    // Outputs, as the string carried them (Latin-1)
};

enum class Refusal {
    None,
    UnknownAddress,  // not under the prefix, or no such output
    BadArguments,    // the address is known, its arguments are not what it takes
};

struct Interpreted {
    Refusal refusal = Refusal::None;
    Request request;
};

// The prefix as the settings give it, made an address part: blanks and
// slashes around it removed ("/r8u8/" -> "r8u8"). Empty when nothing is left
// or it holds a character an address part cannot (blank, #, *, ?, [ ] { } ,).
QByteArray NormalisePrefix(const QString& prefix);

// What the message asks, for a normalised prefix.
Interpreted Interpret(const Message& message, const QByteArray& prefix);

// The command text of a request: an output n switches output n itself, as
// every interface's switch of one output does ("/r8u8/output/3" with 1 is
// "Sortie:3=1"; the association grid is not involved); the pairs are an
// "R8U8Out:" command, which goes through the grid like a datagram.
QString CommandText(const Request& request);

}  // namespace bv5::osc
