// bench_settings [KEYS...]: the settings file as the program reads and saves
// it, grown with KEYS extra key lines (default 1000 10000 100000) after the
// program's own keys, then before them: prints the time to parse it, to load
// the settings into the panel, and to store both save groups and turn the
// document back into bytes (best of five each).

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include "IniDocument.h"
#include "PanelState.h"
#include "Settings.h"

namespace {

// A settings file with its usual keys and `extra` keys besides, spread over the
// sections the program reads (the way a file edited by hand can grow), after
// or before the program's own.
QByteArray SettingsFile(int extra, bool extraFirst) {
    QByteArray notes;
    const char* sections[] = {"[Ecoute]", "[Reponse]", "[Divers]", "[Notes]"};
    for (int i = 0; i < extra; ++i) {
        if (i % 1000 == 0) notes += QByteArray(sections[(i / 1000) % 4]) + "\r\n";
        notes += "Note_" + QByteArray::number(i) + "=some text\r\n";
    }
    QByteArray file = extraFirst ? notes : QByteArray();
    file += "[Ecoute]\r\nAdresse=0.0.0.0\r\nPort=7000\r\n[Reponse]\r\n";
    for (int k = 0; k < 8; ++k) {
        file += "Adresse_" + QByteArray::number(k) + "=127.0.0.2\r\nPort_" + QByteArray::number(k) +
                "=7001\r\n";
    }
    file += "[Divers]\r\n";
    for (int r = 0; r < 8; ++r) {
        file += "ContactsAssoci\xE9s_" + QByteArray::number(r) + "=011000000000000001\r\n";
    }
    return extraFirst ? file : file + notes;
}

// The best of five runs, in microseconds.
double BestMicros(const std::function<void()>& run) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        best = std::min(best, static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QList<int> counts;
    for (int i = 1; i < argc; ++i) counts.append(std::atoi(argv[i]));
    if (counts.isEmpty()) counts = {1000, 10000, 100000};

    std::printf("%8s %10s %10s %12s %12s %12s\n", "extra", "keys", "bytes", "parse_us", "load_us",
                "store_us");
    for (const bool extraFirst : {false, true}) {
        for (int extra : counts) {
            const QByteArray file = SettingsFile(extra, extraFirst);
            bv5::IniDocument ini;
            const double parse = BestMicros([&] { ini.setBytes(file); });
            bv5::PanelState panel;
            const double load = BestMicros([&] { bv5::LoadSettingsIntoPanel(panel, ini); });
            panel.setText(bv5::Control::TexteAdresseReponse, 3, QStringLiteral("10.0.0.9"));
            QByteArray saved;
            const double store = BestMicros([&] {
                bv5::IniDocument copy = ini;
                bv5::StoreSettings(panel, 0, copy);
                bv5::StoreSettings(panel, 1, copy);
                saved = copy.toBytes();
            });
            if (!saved.contains("Adresse_3=10.0.0.9")) {
                std::fprintf(stderr, "the stored value is missing from the bytes\n");
                return 1;
            }
            std::printf("%8s %10d %10lld %12.0f %12.0f %12.0f\n", extraFirst ? "before" : "after",
                        extra + 28, static_cast<long long>(file.size()), parse, load, store);
        }
    }
    return 0;
}
