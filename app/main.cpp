// BV5_Tools_R8U8: couples the digital I/O card with the companion player over
// UDP. One window; without a display it runs headless on Qt's offscreen
// platform and writes its message boxes to standard error.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Application.h"
#include "CardFactory.h"
#include "CommandLine.h"
#include "ConfigLog.h"
#include "RealTime.h"
#include "RunOptions.h"
#include "RunStatus.h"
#include "SettingsLocation.h"

#ifdef BV5_WITH_UI
#include <QApplication>
#endif

namespace {

bool HasDisplay() {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) return true;  // the user chose
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

// Without a display, Qt would warn on every start that it makes its own runtime
// folder; make it here, private to the user, as it would.
void EnsureRuntimeDir() {
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) return;
    const QByteArray dir = "/tmp/runtime-" + QByteArray::number(::getuid());
    if (::mkdir(dir.constData(), 0700) == 0 || errno == EEXIST) qputenv("XDG_RUNTIME_DIR", dir);
}

int PrintAndEnd(const bv5::CommandLineOutcome& outcome) {
    if (!outcome.out.isEmpty()) std::fputs(qUtf8Printable(outcome.out), stdout);
    if (!outcome.error.isEmpty()) {
        std::fprintf(stderr, "BV5_Tools_R8U8: %s (see --help)\n", qUtf8Printable(outcome.error));
    }
    return outcome.status;
}

int ListCardsAndEnd(const QString& cardSpec) {
    // A card spec given with --list-cards must be one this build can drive.
    std::string error;
    if (!cardSpec.isEmpty() && !bv5::CreateCardBackend(cardSpec.toStdString(), error)) {
        std::fprintf(stderr, "BV5_Tools_R8U8: %s\n", error.c_str());
        return 2;
    }
    std::fputs(bv5::ListCards(cardSpec.toStdString()).c_str(), stdout);
    return 0;
}

// The driver for a card spec; null after a one-line error on standard error.
std::unique_ptr<bv5::CardDriver> MakeDriver(const QString& cardSpec) {
    std::string error;
    std::unique_ptr<bv5::CardDriver> driver = bv5::CreateCardDriver(cardSpec.toStdString(), error);
    if (!driver) std::fprintf(stderr, "BV5_Tools_R8U8: %s\n", error.c_str());
    return driver;
}

QString ChosenCardSpec(const bv5::StartOptions& options, const bv5::RunOptions& run) {
    if (!options.cardSpec.isEmpty()) return options.cardSpec;
    const QString& kept = run.cardSpec;
    if (!kept.isEmpty()) {
        qCInfo(lcConfig, "card %s, as the settings file says", qUtf8Printable(kept));
        return kept;
    }
    return QString::fromUtf8(bv5::kDefaultCardSpec.data(),
                             static_cast<qsizetype>(bv5::kDefaultCardSpec.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const bool headless = !HasDisplay();
    if (headless) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        EnsureRuntimeDir();
    }
    // Journal lines read the local time for every message: with TZ unset the C
    // library would read the zone file again each time.
    if (!qEnvironmentVariableIsSet("TZ")) qputenv("TZ", ":/etc/localtime");
    const bool offscreen = qgetenv("QT_QPA_PLATFORM") == "offscreen";

#ifdef BV5_WITH_UI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif

    // 1. The command line: --help, --version and errors end here.
    bv5::StartOptions options;
    const bv5::CommandLineOutcome outcome =
        bv5::ParseCommandLine(QCoreApplication::arguments(), options);
    if (!outcome.run) return PrintAndEnd(outcome);
    if (options.listCards) return ListCardsAndEnd(options.cardSpec);
    if (options.status) {
        // The folder a start with the same options would choose, asked without
        // a word on standard error unless something goes wrong.
        QLoggingCategory::setFilterRules(QStringLiteral("bv5.*.info=false"));
        const bv5::SettingsLocation settings = bv5::ChooseSettingsLocation(
            options.settingsDir, QCoreApplication::applicationDirPath(),
            [](const char* name) { return qEnvironmentVariable(name); });
        return bv5::PrintStatus(settings.paths.RepertoireIni, options.json);
    }

    // 2. A card named on the command line is checked before anything starts.
    std::unique_ptr<bv5::CardDriver> driver;
    if (!options.cardSpec.isEmpty() && !(driver = MakeDriver(options.cardSpec))) return 2;

    // 3. The settings folder.
    const bv5::SettingsLocation settings =
        bv5::ChooseSettingsLocation(options.settingsDir, QCoreApplication::applicationDirPath(),
                                    [](const char* name) { return qEnvironmentVariable(name); });
    qCInfo(lcConfig, "settings file %s (%s)", qUtf8Printable(settings.paths.FichierIni),
           qUtf8Printable(settings.origin));

    // The settings that choose how the program runs, read once; without
    // --card, the settings file's card, else the simulated card.
    const bv5::SettingsRead settingsRead = bv5::ReadSettingsFile(settings.paths.FichierIni);
    const bv5::RunOptions run = bv5::ReadRunOptions(settingsRead.document);
    const QString cardSpec = ChosenCardSpec(options, run);
    if (!driver && !(driver = MakeDriver(cardSpec))) return 2;

    // Real-time scheduling, asked for before any thread of the event path
    // starts: they follow the event loop's thread.
    if (options.realtime || run.realtime) {
        if (!options.realtime) qCInfo(lcConfig, "real-time scheduling, as the settings file says");
        bv5::realtime::Start();
    }

    // 4. The application object runs the rest: start-up, then the event loop.
    const bool reactive = options.reactive || run.reactive;
    if (reactive) {
        qCInfo(lcConfig, "reactive mode%s", options.reactive ? "" : ", as the settings file says");
    }
    bv5::Application application(std::move(driver),
                                 {cardSpec, settings, settingsRead, run, reactive, offscreen});
    if (!application.start()) return application.exitCode();
    return application.exitStatus(app.exec());
}
