#pragma once
// Every section and key of the settings file, each declared once, beside its
// default. The panel's own keys are loaded into the panel and saved by the Save
// buttons and "Link:"/"UnLink:" (Settings.h); the others choose how the program
// runs and are only read, once at start-up (RunOptions.h, SenderFilter.h).

#include <QString>
#include <array>

#include "IniDocument.h"

namespace bv5::settings {

using Name = IniDocument::Name;

struct Key {
    const Name& section;
    Name name;
    QString defaultValue;
};

namespace detail {
template <std::size_t N>
std::array<Key, N> Numbered(const Name& section, const QString& prefix,
                            const QString& defaultValue = {}) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Key, N>{Key{section, prefix + QString::number(I), defaultValue}...};
    }
    (std::make_index_sequence<N>{});
}
}  // namespace detail

// [Ecoute]: the listening address and port, as typed.
inline const Name Ecoute{QStringLiteral("Ecoute")};
inline const Key EcouteAdresse{Ecoute, QStringLiteral("Adresse"), {}};
inline const Key EcoutePort{Ecoute, QStringLiteral("Port"), {}};

// [Reponse]: the eight reply rows; and, opt-in, the state for peers.
inline const Name Reponse{QStringLiteral("Reponse")};
inline const auto ReponseAdresse = detail::Numbered<8>(Reponse, QStringLiteral("Adresse_"));
inline const auto ReponsePort = detail::Numbered<8>(Reponse, QStringLiteral("Port_"));
inline const Key ReponseEtatSurLink{Reponse, QStringLiteral("EtatSurLink"), QStringLiteral("0")};
inline const Key ReponseRafraichissement{Reponse, QStringLiteral("Rafraichissement"),
                                         QStringLiteral("0")};

// [Divers]: the eight association rows (list index in two digits, then one
// 0/1 per output).
inline const Name Divers{QStringLiteral("Divers")};
inline const auto DiversContacts = detail::Numbered<8>(Divers, QStringLiteral("ContactsAssociés_"),
                                                       QStringLiteral("000000000000000000"));

// [Carte]: the card spec (--card wins), reactive mode (also --reactive) and
// real-time scheduling (also --realtime).
inline const Name Carte{QStringLiteral("Carte")};
inline const Key CarteSpec{Carte, QStringLiteral("Spec"), {}};
inline const Key CarteReactif{Carte, QStringLiteral("Reactif"), QStringLiteral("0")};
inline const Key CarteTempsReel{Carte, QStringLiteral("TempsReel"), QStringLiteral("0")};

// [Sorties]: pulse lengths per output, and interlock groups (every key whose
// name starts with the prefix).
inline const Name Sorties{QStringLiteral("Sorties")};
inline const auto SortiesImpulsion =
    detail::Numbered<16>(Sorties, QStringLiteral("Impulsion_"), QStringLiteral("0"));
inline const QString SortiesVerrouillagePrefix = QStringLiteral("Verrouillage");

// [Expediteurs]: the senders allowed to register and command (every value of
// the section; none allows everyone).
inline const Name Expediteurs{QStringLiteral("Expediteurs")};

// [MQTT]: the opt-in MQTT interface (mqtt/MqttSettings.h reads and checks
// them); without a server the interface stays off.
inline const Name Mqtt{QStringLiteral("MQTT")};
inline const Key MqttServeur{Mqtt, QStringLiteral("Serveur"), {}};
inline const Key MqttFichierCA{Mqtt, QStringLiteral("FichierCA"), {}};
inline const Key MqttPrefixe{Mqtt, QStringLiteral("Prefixe"), {}};    // default from the host name
inline const Key MqttIdClient{Mqtt, QStringLiteral("IdClient"), {}};  // default from the prefix
inline const Key MqttKeepalive{Mqtt, QStringLiteral("Keepalive"), QStringLiteral("30")};
inline const Key MqttUtilisateur{Mqtt, QStringLiteral("Utilisateur"), {}};
inline const Key MqttFichierMotDePasse{Mqtt, QStringLiteral("FichierMotDePasse"), {}};
inline const Key MqttDecouverte{Mqtt, QStringLiteral("Decouverte"), QStringLiteral("1")};
inline const Key MqttPrefixeDecouverte{Mqtt, QStringLiteral("PrefixeDecouverte"),
                                       QStringLiteral("homeassistant")};
inline const Key MqttCommandes{Mqtt, QStringLiteral("Commandes"), QStringLiteral("0")};

// [Declencheurs]: the triggers, one a key (every key of the section, in file
// order; the key's name names the trigger in the log). Read at start-up, never
// written.
inline const Name Declencheurs{QStringLiteral("Declencheurs")};

// [OSC]: the OSC listener, opt-in (no address: no listening); the commands'
// address prefix.
inline const Name Osc{QStringLiteral("OSC")};
inline const Key OscAdresse{Osc, QStringLiteral("Adresse"), {}};
inline const Key OscPort{Osc, QStringLiteral("Port"), {}};
inline const Key OscPrefixe{Osc, QStringLiteral("Prefixe"), QStringLiteral("r8u8")};

// [Web]: the page, /status.json and /metrics (opt-in: without the section,
// nothing listens). The token and TLS files are named here, never held here.
inline const Name Web{QStringLiteral("Web")};
inline const Key WebAdresse{Web, QStringLiteral("Adresse"), QStringLiteral("127.0.0.1")};
inline const Key WebPort{Web, QStringLiteral("Port"), QStringLiteral("8080")};
inline const Key WebFichierJeton{Web, QStringLiteral("FichierJeton"), {}};
inline const Key WebCertificat{Web, QStringLiteral("Certificat"), {}};
inline const Key WebCle{Web, QStringLiteral("Cle"), {}};
inline const Key WebInactivite{Web, QStringLiteral("Inactivite"), QStringLiteral("10")};

// A key's stored value, or its default.
inline QString Read(const IniDocument& ini, const Key& key) {
    return ini.value(key.section, key.name, key.defaultValue);
}

}  // namespace bv5::settings
