// Writes arbitrary bytes as the settings file, then reads it the way the
// start-up does and saves it back. Checks that a value written is read back.

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

#include "IniFile.h"
#include "PanelState.h"
#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_settings";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fuzz.ini"));
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    bv5::PanelState panel;
    bv5::LoadSettingsIntoPanel(panel, file);
    for (int r = 0; r < bv5::kAssociationRows; ++r) {
        const int index = panel.comboContactAssocie(r)->index;
        if (index < -1 || index > 8) std::abort();
    }
    bv5::CommandSave_Click(panel, file, 0);
    bv5::CommandSave_Click(panel, file, 1);
    if (!bv5::EcritureIni(file, QStringLiteral("Ecoute"), QStringLiteral("Port"),
                          QStringLiteral("5000"))) {
        std::abort();
    }
    if (bv5::LectureIni(file, QStringLiteral("ecoute"), QStringLiteral("PORT"), QString()) !=
        QStringLiteral("5000")) {
        std::abort();
    }
    return 0;
}
