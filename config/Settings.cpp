#include "Settings.h"

#include <QDir>
#include <QFileInfo>
#include <array>

#include "ConfigLog.h"
#include "IniDocument.h"
#include "IniFile.h"
#include "PanelState.h"
#include "SettingsKeys.h"
#include "TextHelpers.h"

namespace bv5 {

namespace {

namespace keys = settings;
using Name = IniDocument::Name;

// The items of every association list, in order: index n >= 1 is "Port 0" and n - 1.
const QStringList& ContactItems() {
    static const QStringList items = [] {
        QStringList list{QStringLiteral("Aucun")};
        for (int n = 0; n < 8; ++n) list.append(QStringLiteral("Port 0") + QString::number(n));
        return list;
    }();
    return items;
}

// Applies one stored association row: the first two characters select the
// contact, the character at position p (from 3) sets box p - 3. Values the
// controls cannot take are skipped by their setters.
void LoadAssociationRow(PanelState& panel, int r, const QString& value) {
    if (const auto index = ToInt32(Val(QStringView(value).left(2)))) {
        panel.setValue(Control::ComboContactAssocie, r, *index);
    }
    for (qsizetype p = 3; p <= value.size(); ++p) {
        if (const auto box = ToInt32(Val(QStringView(value).mid(p - 1, 1)))) {
            panel.setValue(AssociationMask(r), static_cast<int>(p - 3), *box);
        }
    }
}

// The 18-character value of an association row.
QString AssociationValue(const PanelState& panel, int r) {
    const int index = panel.value(Control::ComboContactAssocie, r);
    QString value(2 + kChannels, u'0');  // the index in two digits, then the boxes
    if (index >= 0 && index <= 99) {
        value[0] = QChar(u'0' + index / 10);
        value[1] = QChar(u'0' + index % 10);
    } else {
        const QString digits = QStringLiteral("00") + QString::number(index);
        value[0] = digits.at(digits.size() - 2);
        value[1] = digits.at(digits.size() - 1);
    }
    for (int j = 0; j < kChannels; ++j) {
        if (panel.value(AssociationMask(r), j) == 1) value[2 + j] = u'1';
    }
    return value;
}

}  // namespace

SettingsPaths ComputeSettingsPaths(const QString& executableDir) {
    SettingsPaths paths;
    paths.RepertoireRacine = CheckRep(executableDir);
    paths.RepertoireIni = paths.RepertoireRacine + QStringLiteral("Local/BV5_Tools_R8U8/");
    // Only the last level is made: without "Local" beside the program nothing
    // is created, every read gives its default and every save fails.
    if (!QFileInfo(paths.RepertoireIni).isDir()) QDir().mkdir(paths.RepertoireIni);
    paths.FichierIni = paths.RepertoireIni + QStringLiteral("BV5_Tools_R8U8.ini");
    return paths;
}

void LoadSettingsIntoPanel(PanelState& panel, const IniDocument& ini) {
    const QStringList& items = ContactItems();
    for (int r = 0; r < kAssociationRows; ++r) {
        panel.setItems(Control::ComboContactAssocie, r, items);
        panel.setValue(Control::ComboContactAssocie, r, 0);
    }
    panel.setText(Control::TexteAdresseEcoute, keys::Read(ini, keys::EcouteAdresse));
    panel.setText(Control::TextePortEcoute, keys::Read(ini, keys::EcoutePort));
    for (std::size_t k = 0; k < kReplyRows; ++k) {
        panel.setText(Control::TexteAdresseReponse, static_cast<int>(k),
                      keys::Read(ini, keys::ReponseAdresse[k]));
        panel.setText(Control::TextePortReponse, static_cast<int>(k),
                      keys::Read(ini, keys::ReponsePort[k]));
    }
    for (std::size_t r = 0; r < kAssociationRows; ++r) {
        LoadAssociationRow(panel, static_cast<int>(r), keys::Read(ini, keys::DiversContacts[r]));
    }
}

SettingsRead ReadSettingsFile(const QString& fichierIni) {
    SettingsRead read;
    read.file = fichierIni;
    read.unreadable =
        read.document.load(fichierIni, &read.status) == IniDocument::LoadStatus::Unreadable;
    return read;
}

void LoadSettingsIntoPanel(PanelState& panel, const SettingsRead& read) {
    // A file that cannot be read loads the defaults and is never replaced by
    // a save (its content is unknown).
    if (read.unreadable) {
        qCWarning(lcConfig, "settings file %s not read: %s; running on the defaults",
                  qUtf8Printable(read.file), qUtf8Printable(read.status.describe()));
        panel.addJournalLine(1, QStringLiteral("Fichier de réglages non lu (") +
                                    read.status.describeForOperator() +
                                    QStringLiteral(") : réglages par défaut"));
    }
    LoadSettingsIntoPanel(panel, read.document);
}

FileStatus LoadSettingsIntoPanel(PanelState& panel, const QString& fichierIni) {
    const SettingsRead read = ReadSettingsFile(fichierIni);
    LoadSettingsIntoPanel(panel, read);
    return read.status;
}

bool StoreSettings(const PanelState& panel, int Index, IniDocument& ini) {
    struct Entry {
        const keys::Key* key;
        QString value;
    };
    QList<Entry> entries;  // in the order of writing
    entries.reserve(2 + 2 * kReplyRows);
    if (Index == 0) {
        entries.append({&keys::EcouteAdresse, panel.text(Control::TexteAdresseEcoute)});
        entries.append({&keys::EcoutePort, panel.text(Control::TextePortEcoute)});
        for (std::size_t k = 0; k < kReplyRows; ++k) {
            entries.append({&keys::ReponseAdresse[k],
                            panel.text(Control::TexteAdresseReponse, static_cast<int>(k))});
            entries.append({&keys::ReponsePort[k],
                            panel.text(Control::TextePortReponse, static_cast<int>(k))});
        }
    } else if (Index == 1) {
        for (std::size_t r = 0; r < kAssociationRows; ++r) {
            entries.append(
                {&keys::DiversContacts[r], AssociationValue(panel, static_cast<int>(r))});
        }
    } else {
        return false;
    }
    // A value that cannot be stored is skipped and the others are still stored.
    bool stored = false;
    for (const Entry& e : entries) {
        stored = ini.setValue(e.key->section, e.key->name, e.value) || stored;
    }
    return stored;
}

FileStatus CommandSave_Click(PanelState& panel, const QString& fichierIni, int Index) {
    if (Index != 0 && Index != 1) return {};
    // The whole save is one read of the file and one atomic replacement, so the
    // file holds either all the new values or none of them.
    IniDocument ini;
    FileStatus status;
    if (ini.load(fichierIni, &status) == IniDocument::LoadStatus::Unreadable) return status;
    const QByteArray before = ini.toBytes();
    if (!StoreSettings(panel, Index, ini)) return {};
    const QByteArray after = ini.toBytes();
    // A file that already holds these values is left as it is: saving
    // (and flushing to disk) costs time the polling cycle does not have.
    if (status.ok() && after == before) return {};
    return WriteFileAtomically(fichierIni, after);
}

void SaveReport::note(PanelState& panel, const QString& fichierIni, const FileStatus& status) {
    if (!status.ok() && !failing_) {
        failing_ = true;
        qCWarning(lcConfig, "settings not saved to %s: %s (no more lines until a save works)",
                  qUtf8Printable(fichierIni), qUtf8Printable(status.describe()));
        panel.addJournalLine(
            1, QStringLiteral("Réglages non enregistrés : ") + status.describeForOperator());
    } else if (status.ok() && failing_) {
        failing_ = false;
        qCInfo(lcConfig, "settings saved again to %s", qUtf8Printable(fichierIni));
        panel.addJournalLine(1, QStringLiteral("Réglages de nouveau enregistrés"));
    }
}

}  // namespace bv5
