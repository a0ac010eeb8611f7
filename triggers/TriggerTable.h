#pragma once
// The trigger table: what to send, and where, when an input goes on or off.
// One trigger a key of the settings' [Declencheurs] section, in file order;
// the key's name names the trigger in the log:
//
//   [Declencheurs]
//   Bouton=3 on osc 10.0.0.9:12321 /location/1/0/0/press
//   Cue=3 on osc 10.0.0.7:53000 /cue/12/start
//   Presse=4 on http POST http://10.0.0.9:8888/api/location/1/0/1/press
//   Fader=5 both osc 10.0.0.20:10023 /ch/01/mix/on i:$level
//   Player=6 off udp 10.0.0.5:6000 STOP $input
//
//   INPUT EDGE osc HOST:PORT ADDRESS [ARGUMENT ...]
//   INPUT EDGE udp HOST:PORT TEXT
//   INPUT EDGE http [timeout=MS] [type=MEDIA-TYPE] METHOD URL [BODY]
//
// INPUT is 0 to 15; EDGE is on, off or both. An OSC argument is i:N, h:N,
// f:X, d:X, s:TEXT (s:"TEXT WITH BLANKS"), T, F, N, I, or tf:$level (T when
// the input went on, F when off). $level (1 or 0) and $input (the input's
// number) stand for their values in the OSC address and arguments, the UDP
// text, the URL and the body. The text and the body are the rest of the
// line, as written.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <vector>

#include "OscCodec.h"

namespace bv5 {

class IniDocument;

namespace triggers {

enum class Edge { On, Off, Both };
enum class Kind { Osc, Udp, Http };

// An OSC argument as written: its value, or its type with the value taken
// from the input's level when the trigger fires ($level), or from the
// input's number ($input).
struct ArgumentTemplate {
    enum class Source { Fixed, Level, Input };
    osc::Argument value;
    Source source = Source::Fixed;
};

struct Trigger {
    QString name;  // the key
    int input = 0;
    Edge edge = Edge::On;
    Kind kind = Kind::Osc;

    // osc and udp
    QString host;
    quint16 port = 0;
    QByteArray address;                 // osc
    QList<ArgumentTemplate> arguments;  // osc
    QString text;                       // udp

    // http
    QByteArray method;
    QString url;
    QString body;
    QByteArray contentType;
    int timeoutMs = 0;

    // Whether the trigger fires for this input going on (level true) or off.
    bool firesOn(int changedInput, bool level) const;
    // What the trigger sends when it fires, with $level and $input filled in.
    osc::Message oscMessage(bool level) const;
    QByteArray udpDatagram(bool level) const;
    QString httpUrl(bool level) const;
    QByteArray httpBody(bool level) const;
};

inline constexpr int kInputs = 16;
inline constexpr int kDefaultHttpTimeoutMs = 2000;
inline constexpr int kMaxHttpTimeoutMs = 60000;

// The triggers of some lines (name, line), and one text per line not taken,
// naming it and why.
struct Table {
    std::vector<Trigger> triggers;
    QStringList ignored;
};
Table ParseTable(const QStringList& names, const QStringList& lines);
// The settings' [Declencheurs] section.
Table ReadTable(const IniDocument& ini);

// "$level" and "$input" in a text replaced by their values.
QString Fill(const QString& text, int input, bool level);

}  // namespace triggers
}  // namespace bv5
