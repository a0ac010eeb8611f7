/*
 * Reads the program's arguments into StartOptions and composes the help text and the headless
 * start line. ParseCommandLine declares each option as a local, registers them with the parser,
 * and hands references to them through KnownOptions to ReadArguments, which sets the outcome. A
 * failure ends the run with status 2 and one error line; --help or --version ends it with status 0
 * and text for standard output. The checks run in a fixed order: parse errors, stray positional
 * arguments, help, version, then the values. So "--help --version" prints only the help.
 */
#include "CommandLine.h"

#include <QCommandLineParser>

#include "CardFactory.h"
#include "Version.h"

namespace bv5 {

namespace {

// Printed as they are: each line fits 79 columns.
const char kSettingsOrder[] =
    "Settings folder, the first that applies:\n"
    "  1. --settings DIR\n"
    "  2. $STATE_DIRECTORY (set by a service manager)\n"
    "  3. Local/BV5_Tools_R8U8/ beside the executable, when its Local/ folder exists\n"
    "  4. $XDG_CONFIG_HOME/BV5_Tools_R8U8/ (~/.config/BV5_Tools_R8U8/ when unset)\n"
    "A folder that does not exist yet is made on the first save. The program logs\n"
    "the folder it chose when it starts.\n";

// Printed as they are: each line fits 79 columns.
const char kCardSection[] =
    "Without --card, the card spec is read from the settings file, section [Carte],\n"
    "key Spec (for instance Spec=gpio:gpiochip0,in=0-15,out=16-31); without either,\n"
    "the simulated card (--card sim). --list-cards --card gpio:gpiochip0 lists that\n"
    "chip's lines.\n"
    "Reactive mode is also chosen by the settings file: section [Carte], key\n"
    "Reactif=1; real-time scheduling by the key TempsReel=1.\n"
    "The simulated card's state is in $BV5_CARD_SIM_DIR, by default\n"
    "~/.local/state/bv5-card-sim/ (/tmp/bv5-card-sim-UID without $HOME); the\n"
    "card-sim tool drives it.\n";

// The options the command line knows, as ParseCommandLine declares them.
struct KnownOptions {
    // References, not copies: the options are locals of ParseCommandLine, which outlive the call
    // to ReadArguments they are passed to.
    const QCommandLineOption& help;
    const QCommandLineOption& version;
    const QCommandLineOption& card;
    const QCommandLineOption& settings;
    const QCommandLineOption& listCards;
    const QCommandLineOption& reactive;
    const QCommandLineOption& realtime;
    const QCommandLineOption& status;
    const QCommandLineOption& json;
};

// Reads the arguments against the known options: --help and --version end
// here with their text, a bad command line with one line naming the bad part;
// otherwise options gets what was asked.
CommandLineOutcome ReadArguments(QCommandLineParser& parser, const QStringList& arguments,
                                 const KnownOptions& known, StartOptions& options) {
    // The defaults (run true, status 0, no text) are the outcome of a command line that asks for a
    // normal run.
    CommandLineOutcome outcome;
    // Returns a copy of the outcome, so each failing check can end with a single return statement.
    auto fail = [&outcome](const QString& error) {
        outcome.run = false;
        outcome.status = 2;
        outcome.error = error;
        return outcome;
    };
    // An unknown option, or an option that needs a value and has none, stops here with Qt's own
    // error text.
    if (!parser.parse(arguments)) return fail(parser.errorText());
    // Only the first stray argument is named, even when there are several.
    if (!parser.positionalArguments().isEmpty()) {
        return fail(QStringLiteral("unexpected argument '%1'")
                        .arg(parser.positionalArguments().constFirst()));
    }
    // The help text chains the parser's options, then one line per backend from CardSpecHelp, then
    // the two fixed sections.
    if (parser.isSet(known.help)) {
        outcome.run = false;
        outcome.out = parser.helpText() + QStringLiteral("\nCard specs:\n") +
                      QString::fromStdString(CardSpecHelp()) + u'\n' + QLatin1String(kCardSection) +
                      u'\n' + QLatin1String(kSettingsOrder);
        return outcome;
    }
    if (parser.isSet(known.version)) {
        outcome.run = false;
        outcome.out = WindowCaption() + u'\n';
        return outcome;
    }
    // A repeated option: the last one counts, as with most programs.
    if (parser.isSet(known.card)) {
        // An empty value ("--card=") is refused rather than read as "not given", which would fall
        // back to the settings file.
        options.cardSpec = parser.values(known.card).constLast();
        if (options.cardSpec.isEmpty()) return fail(QStringLiteral("--card: empty card spec"));
    }
    if (parser.isSet(known.settings)) {
        options.settingsDir = parser.values(known.settings).constLast();
        if (options.settingsDir.isEmpty()) return fail(QStringLiteral("--settings: empty folder"));
    }
    // Plain switches: present or absent, with no value to check.
    options.listCards = parser.isSet(known.listCards);
    options.reactive = parser.isSet(known.reactive);
    options.realtime = parser.isSet(known.realtime);
    options.status = parser.isSet(known.status);
    options.json = parser.isSet(known.json);
    // --json alone is an error; --status without --json is accepted.
    if (options.json && !options.status) return fail(QStringLiteral("--json goes with --status"));
    return outcome;
}

}  // namespace

// The options are declared here, per call, so the parser and the help text are rebuilt each time
// this function is called.
CommandLineOutcome ParseCommandLine(const QStringList& arguments, StartOptions& options) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Couples a digital I/O card with the companion player over UDP: notifies the\n"
        "registered peers of every change of the card's inputs and switches its outputs\n"
        "on their commands. Without a display it runs headless."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version text and exit."));
    const QCommandLineOption card(
        QStringLiteral("card"),
        QStringLiteral("The card to drive: NAME or NAME:ARGS (see Card specs). Default: sim."),
        QStringLiteral("SPEC"));
    const QCommandLineOption settings(
        QStringLiteral("settings"),
        QStringLiteral("The folder that holds the settings file BV5_Tools_R8U8.ini."),
        QStringLiteral("DIR"));
    const QCommandLineOption listCards(
        QStringLiteral("list-cards"),
        QStringLiteral(
            "List every board each card backend finds, with its ports and channels, "
            "and exit. With --card, that backend is asked with the card spec's arguments."));
    const QCommandLineOption reactive(
        QStringLiteral("reactive"),
        QStringLiteral(
            "Reactive mode: apply each command as it arrives, send notifications at once "
            "(no spacing of 50 ms per destination), and read the inputs as soon as the "
            "card says they changed (simulated card, GPIO, Modbus), besides every 50 ms."));
    const QCommandLineOption realtime(
        QStringLiteral("realtime"),
        QStringLiteral(
            "Real-time scheduling for the threads that carry inputs and commands (SCHED_FIFO "
            "priority 10, memory locked) where the system allows it, so that a busy processor "
            "does not delay them; one line says what to set where it does not (see "
            "docs/install-and-service.md)."));
    const QCommandLineOption status(
        QStringLiteral("status"),
        QStringLiteral(
            "Ask the instance that runs with the settings folder (--settings, or the folder "
            "it would choose) how it is doing: card, inputs, outputs, peers, counters. "
            "Exit status 1 when none runs, 3 when it gives no answer in time (hung). "
            "Read-only; its own user or root may ask."));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("With --status: one JSON object (see docs/protocol.md)."));
    // The braced list that fills KnownOptions must follow the struct's field order, because the
    // fields are bound by position; swapping two entries would silently test the wrong option.
    parser.addOptions({help, version, card, settings, listCards, reactive, realtime, status, json});
    return ReadArguments(
        parser, arguments,
        {help, version, card, settings, listCards, reactive, realtime, status, json}, options);
}

QString HeadlessStartLine(const QString& cardSpec, bool listening, const QString& address, int port,
                          const QString& settingsFile) {
    const QString host = address.contains(u':') ? u'[' + address + u']' : address;
    const QString where =
        listening ? QStringLiteral("listening on %1:%2").arg(host, QString::number(port))
                  : QStringLiteral("not listening");
    // A single multi-argument arg() fills %1 to %3 in one pass, so a percent sign inside the card
    // spec or the path is not substituted again.
    return QStringLiteral(
               "BV5_Tools_R8U8 running headless: card %1, %2, settings %3. "
               "Stop with Ctrl-C.")
        .arg(cardSpec, where, settingsFile);
}

}  // namespace bv5
