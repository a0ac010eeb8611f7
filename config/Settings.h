#pragma once
// Settings paths, and the load of the settings into the panel and their save.

#include <QString>

#include "IniDocument.h"
#include "SettingsFileIo.h"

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

// The settings file as read once at start-up: every part of the program that
// reads settings takes them from this document.
struct SettingsRead {
    QString file;
    IniDocument document;
    FileStatus status;
    bool unreadable = false;  // exists but could not be read: defaults, never saved over
};
SettingsRead ReadSettingsFile(const QString& fichierIni);

// The steps of the start-up that bring the settings to the panel, in order:
// the association lists, the listening address and port, the eight reply rows,
// the eight association rows. (Switching listening on is the caller's last step.)
// A file that cannot be read (not a regular file, too large, unreadable) loads
// the defaults, and one log line and one journal line tell why; the result
// tells how the read went.
FileStatus LoadSettingsIntoPanel(PanelState& panel, const QString& fichierIni);
// The same steps from a settings file already in memory; an unreadable one
// logs and journals why.
void LoadSettingsIntoPanel(PanelState& panel, const SettingsRead& read);
void LoadSettingsIntoPanel(PanelState& panel, const IniDocument& ini);

// Stores the values one Save button writes (0: network settings, 1: the
// association grid) into the document. False when nothing was stored.
bool StoreSettings(const PanelState& panel, int Index, IniDocument& ini);

// The Save buttons: 0 saves the network settings, 1 the association grid, any
// other index nothing. The file is replaced only when its content changes; a
// file that could not be read is never replaced. The result tells why a save
// failed (Ok when nothing needed writing).
FileStatus CommandSave_Click(PanelState& panel, const QString& fichierIni, int Index);

// Tells the operator about failed saves once per streak: the first failure
// logs a line and adds a journal line, and so does the first save that works
// again. Saves that fail in between are silent.
class SaveReport {
  public:
    void note(PanelState& panel, const QString& fichierIni, const FileStatus& status);
    bool failing() const { return failing_; }

  private:
    bool failing_ = false;
};

}  // namespace bv5
