/*
 * Picks the settings folder by trying four rules in order and returning the first that applies,
 * with a label for the log and whether the first save must make the folder.
 */
#include "SettingsLocation.h"

#include <QDir>
#include <QFileInfo>

#include "IniFile.h"

namespace bv5 {

namespace {

const QString kIniName = QStringLiteral("BV5_Tools_R8U8.ini");

SettingsLocation InFolder(const QString& folder, const QString& executableDir,
                          const QString& origin) {
    SettingsLocation location;
    location.paths.RepertoireRacine = CheckRep(executableDir);
    // A relative folder is resolved against the current directory and cleaned before use.
    location.paths.RepertoireIni = CheckRep(QDir::cleanPath(QDir(folder).absolutePath()));
    location.paths.FichierIni = location.paths.RepertoireIni + kIniName;
    location.origin = origin;
    // Each folder chosen here may not exist yet, so the first save makes it.
    location.makeOnSave = true;
    return location;
}

}  // namespace

SettingsLocation ChooseSettingsLocation(const QString& settingsDir, const QString& executableDir,
                                        const std::function<QString(const char*)>& environment) {
    if (!settingsDir.isEmpty()) {
        return InFolder(settingsDir, executableDir, QStringLiteral("--settings"));
    }

    // Only the text before the first colon is kept: "/var/lib/a:/var/lib/b" gives "/var/lib/a".
    const QString state = environment("STATE_DIRECTORY").section(u':', 0, 0);
    if (!state.isEmpty()) return InFolder(state, executableDir, QStringLiteral("$STATE_DIRECTORY"));

    // Only this rule uses ComputeSettingsPaths and leaves makeOnSave false.
    if (QFileInfo(CheckRep(executableDir) + QStringLiteral("Local")).isDir()) {
        SettingsLocation location;
        location.paths = ComputeSettingsPaths(executableDir);
        location.origin = QStringLiteral("beside the executable");
        return location;
    }

    QString config = environment("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME falls back to HOME: HOME=/srv/show gives
    // /srv/show/.config/BV5_Tools_R8U8.
    if (!QDir::isAbsolutePath(config)) {
        config = QDir(environment("HOME")).filePath(QStringLiteral(".config"));
    }
    return InFolder(QDir(config).filePath(QStringLiteral("BV5_Tools_R8U8")), executableDir,
                    QStringLiteral("user configuration folder"));
}

}  // namespace bv5
