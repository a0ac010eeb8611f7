#pragma once
// The OSC listener, opt-in: a UDP socket on the address and port of the
// settings' [OSC] section. Each packet is decoded (OscCodec.h), each message
// read as a command (OscCommands.h) and handed on with its source ("OSC
// 192.0.2.4") as the text of a UDP command, to the same command entry and
// rules. Nothing here switches an output or judges a command.
//
// Malformed packets, messages that are no command and senders outside the
// allowed list are refused and counted, never answered; the log tells the
// first one of a kind at once and then at most one line a minute with the
// count (category "bv5.osc"). A flood is read in batches, so the event loop
// runs the polling cycle between two batches.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QUdpSocket>
#include <functional>

#include "OscCodec.h"

Q_DECLARE_LOGGING_CATEGORY(lcOsc)

namespace bv5::osc {

class OscListener : public QObject {
    Q_OBJECT
  public:
    struct Counters {
        long long packets = 0;         // datagrams read
        long long commands = 0;        // commands handed on
        long long malformed = 0;       // packets refused by the decoder
        long long notCommands = 0;     // messages with an unknown address or wrong arguments
        long long sendersRefused = 0;  // packets from senders the list does not allow
    };

    // Datagrams read at one turn of the event loop.
    static constexpr int kBatch = 256;

    // prefix as NormalisePrefix gives it.
    explicit OscListener(QByteArray prefix, QObject* parent = nullptr);

    // Starts listening; false with the system's reason.
    bool listen(const QHostAddress& address, quint16 port, QString* error = nullptr);
    void close();
    bool listening() const { return socket_.state() == QAbstractSocket::BoundState; }
    quint16 localPort() const { return socket_.localPort(); }
    const QByteArray& prefix() const { return prefix_; }

    // Which senders may command (the allowed senders of the settings);
    // everyone until it is set.
    void setAdmit(std::function<bool(const QHostAddress&)> admit) { admit_ = std::move(admit); }

    const Counters& counters() const { return counters_; }

  Q_SIGNALS:
    // One command for the command entry: its text ("R8U8Out:D1") and where it
    // came from ("OSC 192.0.2.4").
    void command(const QString& text, const QString& source);
    void countersChanged();

  private:
    void readBatch();
    void handle(const QByteArray& packet, const QHostAddress& sender);
    // A refusal for the log: the first of a kind at once, then once a minute.
    void refused(int kind, const QString& line);

    QByteArray prefix_;
    QUdpSocket socket_;
    std::function<bool(const QHostAddress&)> admit_;
    Counters counters_;
    bool batchPosted_ = false;
    struct LogLimit {
        QElapsedTimer last;
        long long unsaid = 0;
    };
    LogLimit logs_[3];  // malformed, not a command, sender refused
};

}  // namespace bv5::osc
