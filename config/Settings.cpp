#include "Settings.h"

#include <QDir>
#include <QFileInfo>

#include "IniDocument.h"
#include "IniFile.h"
#include "PanelState.h"
#include "TextHelpers.h"

namespace bv5 {

namespace {

const QString kSectionEcoute = QStringLiteral("Ecoute");
const QString kSectionReponse = QStringLiteral("Reponse");
const QString kSectionDivers = QStringLiteral("Divers");
const QString kKeyAdresse = QStringLiteral("Adresse");
const QString kKeyPort = QStringLiteral("Port");
const QString kDefaultAssociation = QStringLiteral("000000000000000000");

QString AdresseKey(int k) {
    return QStringLiteral("Adresse_") + QString::number(k);
}
QString PortKey(int k) {
    return QStringLiteral("Port_") + QString::number(k);
}
QString ContactsKey(int r) {
    return QStringLiteral("ContactsAssociés_") + QString::number(r);
}

// The items of every association list, in order: index n >= 1 is "Port 0" and n - 1.
QStringList ContactItems() {
    QStringList items{QStringLiteral("Aucun")};
    for (int n = 0; n < 8; ++n) items.append(QStringLiteral("Port 0") + QString::number(n));
    return items;
}

// Applies one stored association row: the first two characters select the
// contact, the character at position p (from 3) sets box p - 3. Values the
// controls cannot take are skipped by their setters.
void LoadAssociationRow(PanelState& panel, int r, const QString& value) {
    if (const auto index = ToInt32(Val(QStringView(value).left(2)))) {
        panel.setComboContactAssocieIndex(r, *index);
    }
    for (qsizetype p = 3; p <= value.size(); ++p) {
        if (const auto box = ToInt32(Val(QStringView(value).mid(p - 1, 1)))) {
            panel.setCbxOutAssocie(r, static_cast<int>(p - 3), *box);
        }
    }
}

// The 18-character value of an association row.
QString AssociationValue(const PanelState& panel, int r) {
    const ComboBox* combo = panel.comboContactAssocie(r);
    const QString index = QStringLiteral("00") + QString::number(combo ? combo->index : 0);
    QString value = index.right(2);
    for (int j = 0; j < kChannels; ++j) value += panel.cbxOutAssocie(r, j) == 1 ? u'1' : u'0';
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

void LoadSettingsIntoPanel(PanelState& panel, const QString& fichierIni) {
    const QStringList items = ContactItems();
    for (int r = 0; r < kAssociationRows; ++r) {
        panel.clearComboContactAssocie(r);
        for (const QString& item : items) panel.addComboContactAssocieItem(r, item);
        panel.setComboContactAssocieIndex(r, 0);
    }

    // One read of the file serves every key; an unreadable file loads the defaults.
    IniDocument ini;
    ini.load(fichierIni);

    panel.setTexteAdresseEcoute(ini.value(kSectionEcoute, kKeyAdresse, QString()));
    panel.setTextePortEcoute(ini.value(kSectionEcoute, kKeyPort, QString()));
    for (int k = 0; k < kReplyRows; ++k) {
        panel.setTexteAdresseReponse(k, ini.value(kSectionReponse, AdresseKey(k), QString()));
        panel.setTextePortReponse(k, ini.value(kSectionReponse, PortKey(k), QString()));
    }
    for (int r = 0; r < kAssociationRows; ++r) {
        LoadAssociationRow(panel, r,
                           ini.value(kSectionDivers, ContactsKey(r), kDefaultAssociation));
    }
}

void CommandSave_Click(PanelState& panel, const QString& fichierIni, int Index) {
    struct Entry {
        QString section, key, value;
    };
    QList<Entry> entries;  // in the order of writing
    if (Index == 0) {
        entries.append({kSectionEcoute, kKeyAdresse, panel.texteAdresseEcoute().text});
        entries.append({kSectionEcoute, kKeyPort, panel.textePortEcoute().text});
        for (int k = 0; k < kReplyRows; ++k) {
            entries.append({kSectionReponse, AdresseKey(k), panel.texteAdresseReponse(k)});
            entries.append({kSectionReponse, PortKey(k), panel.textePortReponse(k)});
        }
    } else if (Index == 1) {
        for (int r = 0; r < kAssociationRows; ++r) {
            entries.append({kSectionDivers, ContactsKey(r), AssociationValue(panel, r)});
        }
    } else {
        return;
    }

    // The whole save is one read of the file and one atomic replacement, so the
    // file holds either all the new values or none of them. A value that cannot
    // be stored is skipped and the others are still written.
    IniDocument ini;
    if (ini.load(fichierIni) == IniDocument::LoadStatus::Unreadable) return;
    bool changed = false;
    for (const Entry& e : entries) changed = ini.setValue(e.section, e.key, e.value) || changed;
    if (changed) WriteFileAtomically(fichierIni, ini.toBytes());
}

}  // namespace bv5
