#pragma once
// The state of the running program at one moment, as one value: what
// `--status` prints (as text or JSON), what the service manager's STATUS= line
// says and what the window marks (inputs unknown, outputs that do not follow).
// A StatusBoard (StatusBoard.h) produces it; every reader takes it from there.
//
// Its JSON form is the answer to `--status --json` (docs/protocol.md, "Status
// of a running instance"); each field's name is declared once, in the tables
// of StatusSnapshot.cpp, for both directions.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "CardSession.h"

namespace bv5 {

struct StatusSnapshot {
    // The program.
    QString version;
    qint64 pid = 0;
    QDateTime started;
    double uptimeS = 0;
    QString settings;  // the settings file
    QString mode;      // "default" or "reactive"

    struct Card {
        QString spec;
        CardRun state = CardRun::Stopped;
        QDateTime since;      // when it entered that state
        QDateTime awaySince;  // since when its reads fail; null while they work
        std::optional<QString> lastError;
    } card;

    struct Inputs {
        QString bits;        // the input bits last notified, input 0 first
        bool fresh = false;  // running and read: not the last values of a stopped or away card
        QDateTime lastChange;
        std::uint32_t word = 0;  // the same bits as a word, bit i for input i
    } inputs;

    struct Outputs {
        QString bits;  // the output word last written, output 0 first
        // What the card reads back, and the outputs that differ from what was
        // written; absent when the card cannot read its outputs back.
        std::optional<QString> readBack;
        std::optional<QString> mismatch;
        qint64 mismatches = 0;  // read backs that differed
        std::uint32_t word = 0;
        std::uint32_t readBackWord = 0;  // the word written while nothing was read back
        std::uint32_t mismatchWord = 0;
    } outputs;

    // Ports as typed in the settings; the JSON form gives a port a socket can
    // use (0 to 65535) as a number, any other text as it is.
    struct Listening {
        bool open = false;
        QString address;
        QString port;
    } listening;

    // Each filled reply row.
    struct Row {
        int row = 0;
        QString address;
        QString port;
        qint64 sent = 0;  // notifications written to it
    };
    QList<Row> rows;

    struct Counters {
        qint64 notificationsSent = 0;
        qint64 commandsHandled = 0;
        QDateTime lastCommand;
        qint64 sendersRefused = 0;
        qint64 arrivalsDropped = 0;
        qint64 notificationsDropped = 0;
        qint64 cardRecoveries = 0;
    } counters;

    // The last lines of the journals, newest first, when they were asked for.
    struct Journal {
        QStringList received;  // ListeData(0)
        QStringList handled;   // ListeData(1)
    };
    std::optional<Journal> journal;
};

// "running", "stopped", "away".
QString CardRunName(CardRun state);

QJsonObject ToJson(const StatusSnapshot& status);
// The snapshot a JSON answer describes (fields it lacks keep their defaults).
StatusSnapshot FromJson(const QJsonObject& json);

// What `--status` prints, several lines.
QString StatusText(const StatusSnapshot& status);
// One line for the service manager: card state, last change and the counters
// that matter.
QString ShortStatus(const StatusSnapshot& status);

// Bits as the status shows them ("1100", input or output 0 first) and back.
QString BitsOf(std::uint32_t word, int width);
std::uint32_t WordOf(const QString& bits);

}  // namespace bv5
