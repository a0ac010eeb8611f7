#pragma once
// The OSC listener's settings, opt-in and read once at start-up (the program
// never writes them):
//
//   [OSC]
//   Adresse=0.0.0.0     the listening address (no address: no OSC listener)
//   Port=9000           its UDP port
//   Prefixe=r8u8        the commands' address prefix: /r8u8/output/3, /r8u8/outputs

#include <QByteArray>
#include <QHostAddress>
#include <QStringList>

namespace bv5 {
class IniDocument;
}

namespace bv5::osc {

struct ListenOptions {
    bool enabled = false;  // an address and a port that are usable
    QHostAddress address;
    quint16 port = 0;
    QByteArray prefix;
    // One line per value not taken, naming it and why (the listener then stays off).
    QStringList ignored;
};

ListenOptions ReadListenOptions(const IniDocument& ini);

}  // namespace bv5::osc
