// Reads arbitrary bytes as the settings file the way the start-up does, lets
// the operator change a few values, then saves them, all in memory (the disk
// side has tests of its own). Checks that the document changed in memory reads
// like its bytes read afresh, and that what is saved reads back the same: once
// values have been through the file, a second save changes nothing.

#include <QCoreApplication>
#include <cstdint>
#include <cstdlib>

#include "IniDocument.h"
#include "PanelState.h"
#include "SenderFilter.h"
#include "Settings.h"
#include "SettingsKeys.h"

namespace {

// The bytes a save produces from a panel loaded from the given bytes.
QByteArray SaveOfLoad(const QByteArray& file, bv5::PanelState& panel) {
    bv5::IniDocument ini;
    ini.setBytes(file);
    bv5::LoadSettingsIntoPanel(panel, ini);
    bv5::StoreSettings(panel, 0, ini);
    bv5::StoreSettings(panel, 1, ini);
    return ini.toBytes();
}

// Whether two panels hold the same loaded settings.
bool SameSettings(const bv5::PanelState& a, const bv5::PanelState& b) {
    if (a.text(bv5::Control::TexteAdresseEcoute) != b.text(bv5::Control::TexteAdresseEcoute) ||
        a.text(bv5::Control::TextePortEcoute) != b.text(bv5::Control::TextePortEcoute)) {
        return false;
    }
    for (int k = 0; k < bv5::kReplyRows; ++k) {
        if (a.text(bv5::Control::TexteAdresseReponse, k) !=
                b.text(bv5::Control::TexteAdresseReponse, k) ||
            a.text(bv5::Control::TextePortReponse, k) !=
                b.text(bv5::Control::TextePortReponse, k)) {
            return false;
        }
    }
    for (int r = 0; r < bv5::kAssociationRows; ++r) {
        if (a.value(bv5::Control::ComboContactAssocie, r) !=
            b.value(bv5::Control::ComboContactAssocie, r))
            return false;
        for (int j = 0; j < bv5::kChannels; ++j) {
            if (a.value(bv5::AssociationMask(r), j) != b.value(bv5::AssociationMask(r), j))
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_settings";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    // The first bytes, when there are enough, choose the operator's changes;
    // all of them are the file.
    const QByteArray file(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    bv5::IniDocument ini;
    ini.setBytes(file);
    if (ini.toBytes() != file) std::abort();  // the document keeps every byte

    // The allowed-senders list: no entry allows everyone, and an entry that
    // allows nobody cannot come from an empty section.
    const bv5::SenderFilter filter = bv5::SenderFilter::FromSettings(ini);
    const bool listed = filter.allows(QHostAddress(QStringLiteral("10.1.2.3")));
    if (!filter.restricted() && !listed) std::abort();
    if (filter.restricted() && ini.sectionValues(bv5::settings::Expediteurs).isEmpty())
        std::abort();

    bv5::PanelState panel;
    bv5::LoadSettingsIntoPanel(panel, ini);
    for (int r = 0; r < bv5::kAssociationRows; ++r) {
        const int index = panel.value(bv5::Control::ComboContactAssocie, r);
        if (index < -1 || index > 8) std::abort();
    }
    if (size >= 4) {
        const int row = data[0] % bv5::kReplyRows;
        const QString text = QString::fromLatin1(file.mid(4, data[1] % 48));
        panel.setText(bv5::Control::TexteAdresseReponse, row, text);
        panel.setText(bv5::Control::TextePortReponse, (row + 1) % bv5::kReplyRows, text);
        panel.setText(bv5::Control::TexteAdresseEcoute, text);
        panel.setValue(bv5::Control::ComboContactAssocie, data[2] % bv5::kAssociationRows,
                       data[3] % 10 - 1);
        panel.setValue(bv5::AssociationMask(data[3] % bv5::kAssociationRows),
                       data[2] % bv5::kChannels, data[1] % 3);
    }
    const bool storedNetwork = bv5::StoreSettings(panel, 0, ini);
    const bool storedGrid = bv5::StoreSettings(panel, 1, ini);
    if (!storedNetwork || !storedGrid) std::abort();  // the keys themselves are always storable
    const QByteArray saved = ini.toBytes();

    // The document changed in memory reads as its bytes read afresh.
    bv5::PanelState fromMemory;
    bv5::LoadSettingsIntoPanel(fromMemory, ini);
    bv5::PanelState reloaded;
    const QByteArray resaved = SaveOfLoad(saved, reloaded);
    if (!SameSettings(fromMemory, reloaded)) std::abort();

    // What the file gives back, saved again, is saved unchanged.
    bv5::PanelState again;
    if (SaveOfLoad(resaved, again) != resaved) std::abort();
    if (!SameSettings(again, reloaded)) std::abort();
    return 0;
}
