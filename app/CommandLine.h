#pragma once
// The program's command line: what it asks for, its --help text and the line
// a headless start prints.

#include <QString>
#include <QStringList>

namespace bv5 {

struct StartOptions {
    QString cardSpec;     // --card; empty when not given
    QString settingsDir;  // --settings; empty when not given
    bool listCards = false;
    bool reactive = false;  // --reactive
    bool realtime = false;  // --realtime
    bool status = false;    // --status: ask the running instance, print, exit
    bool json = false;      // --json, with --status
};

struct CommandLineOutcome {
    bool run = true;  // false: end at once with status, after printing
    int status = 0;   // 0 after --help, --version, 2 after a bad command line
    QString out;      // for standard output (--help, --version)
    QString error;    // one line for standard error, naming the bad part
};

// Reads the arguments (the program's name first, as QCoreApplication gives
// them). --list-cards comes back as an option: listing needs the backends.
CommandLineOutcome ParseCommandLine(const QStringList& arguments, StartOptions& options);

// The one line a headless start prints on standard error: that it runs
// headless, on which card, where it listens, its settings file, how to stop.
QString HeadlessStartLine(const QString& cardSpec, bool listening, const QString& address, int port,
                          const QString& settingsFile);

}  // namespace bv5
