#pragma once
// Settings paths, and the load of the settings into the panel and their save.

#include <QString>

namespace bv5 {

class PanelState;

struct SettingsPaths {
    QString RepertoireRacine;  // folder of the executable, ending in "/"
    QString RepertoireIni;     // RepertoireRacine + "Local/BV5_Tools_R8U8/"
    QString FichierIni;        // RepertoireIni + "BV5_Tools_R8U8.ini"
};

// Computes the three paths from the executable's folder and creates the last
// level of RepertoireIni when it is missing (its parent must exist).
SettingsPaths ComputeSettingsPaths(const QString& executableDir);

// The steps of the start-up that bring the settings to the panel, in order:
// the association lists, the listening address and port, the eight reply rows,
// the eight association rows. (Switching listening on is the caller's last step.)
void LoadSettingsIntoPanel(PanelState& panel, const QString& fichierIni);

// The Save buttons: 0 saves the network settings, 1 the association grid, any
// other index nothing.
void CommandSave_Click(PanelState& panel, const QString& fichierIni, int Index);

}  // namespace bv5
