#pragma once
// Where the settings file lives.

#include <QString>
#include <functional>

#include "Settings.h"

namespace bv5 {

struct SettingsLocation {
    SettingsPaths paths;
    // Which rule chose the folder, for the start-up log line.
    QString origin;
    // The folder may be missing; the first save makes it.
    bool makeOnSave = false;
};

// The settings folder, the first rule that applies:
//   1. the folder given on the command line (settingsDir not empty);
//   2. $STATE_DIRECTORY, set by a service manager (its first folder when it
//      lists several, separated by colons);
//   3. Local/BV5_Tools_R8U8/ beside the executable when Local/ exists there
//      (its last level is made at once, as it always was);
//   4. BV5_Tools_R8U8/ in $XDG_CONFIG_HOME, or in ~/.config when that is
//      unset or not an absolute path.
// RepertoireRacine stays the executable's folder. environment() reads a
// variable (empty when unset).
SettingsLocation ChooseSettingsLocation(const QString& settingsDir, const QString& executableDir,
                                        const std::function<QString(const char*)>& environment);

}  // namespace bv5
