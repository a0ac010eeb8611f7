/*
 * Reads the [OSC] address, port and prefix into ListenOptions; each unusable value adds a line to
 * ignored, and the listener is enabled only when no line was added.
 */
#include "OscSettings.h"

#include "IniDocument.h"
#include "OscCommands.h"
#include "SettingsKeys.h"

namespace bv5::osc {

ListenOptions ReadListenOptions(const IniDocument& ini) {
    namespace keys = settings;
    ListenOptions o;
    const QString address = keys::Read(ini, keys::OscAdresse).trimmed();
    const QString port = keys::Read(ini, keys::OscPort).trimmed();
    const QString prefix = keys::Read(ini, keys::OscPrefixe);
    // With no address the listener stays off quietly, unless a port was given alone; the prefix is
    // not checked then.
    if (address.isEmpty()) {
        if (!port.isEmpty()) {
            o.ignored << QStringLiteral("[OSC] Port=%1: no Adresse to listen on").arg(port);
        }
        return o;
    }
    if (!o.address.setAddress(address)) {
        o.ignored << QStringLiteral("[OSC] Adresse=%1: not an IPv4 or IPv6 address").arg(address);
    }
    bool ok = false;
    const uint p = port.toUInt(&ok);
    // An empty or non-numeric port fails toUInt, and 0 is refused too.
    if (!ok || p == 0 || p > 65535) {
        o.ignored << QStringLiteral("[OSC] Port=%1: not a port from 1 to 65535").arg(port);
    }
    o.prefix = NormalisePrefix(prefix);
    if (o.prefix.isEmpty()) {
        o.ignored << QStringLiteral("[OSC] Prefixe=%1: not an OSC address part").arg(prefix);
    }
    o.enabled = o.ignored.isEmpty();
    // When anything was ignored the port stays 0, even if the port itself was valid.
    o.port = o.enabled ? static_cast<quint16>(p) : 0;
    return o;
}

}  // namespace bv5::osc
