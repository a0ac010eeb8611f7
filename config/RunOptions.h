#pragma once
// The settings that choose how the program runs, beyond the panel's own: each
// is opt-in, read once at start-up and never written by the program. A file
// without them runs the program as it always ran.
//
//   [Carte]
//   Spec=gpio:gpiochip0,in=0-7   the card spec (the command line's --card wins)
//   Reactif=1                    reactive mode (also --reactive)
//   TempsReel=1                  real-time scheduling where allowed (also --realtime)
//   [Reponse]
//   EtatSurLink=1                a row registered by Link: gets the current state
//   Rafraichissement=30          every row gets the current state every 30 s
//   [Sorties]
//   Impulsion_3=500              output 3 switches itself off 500 ms after an "on"
//   Verrouillage_0=0+1+2         outputs 0, 1 and 2 are never on together

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <vector>

namespace bv5 {

class IniDocument;

struct RunOptions {
    QString cardSpec;
    bool reactive = false;
    bool realtime = false;
    bool stateOnLink = false;
    int refreshSeconds = 0;                 // 0: never
    std::array<int, 16> pulseMs{};          // 0: no pulse
    std::vector<std::uint32_t> interlocks;  // each a mask of outputs (two or more)
    // One line per value that was not taken, naming it and why.
    QStringList ignored;

    static constexpr int kMaxPulseMs = 3'600'000;
    static constexpr int kMaxRefreshSeconds = 86'400;
};

// From the settings file as read at start-up (Settings.h); keys and defaults
// are declared in SettingsKeys.h.
RunOptions ReadRunOptions(const IniDocument& ini);

}  // namespace bv5
