/*
 * Reads datagrams from a bound UDP socket in batches and, for each one, checks the sender through
 * admit_, decodes it, interprets each message and emits the command text with its source. Each
 * outcome is counted in counters_, and each refusal goes through refused, which keeps one LogLimit
 * per LogKind. listen closes any earlier binding before binding again.
 */
#include "OscListener.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QTimer>
#include <QVariant>

#include "OscCommands.h"

Q_LOGGING_CATEGORY(lcOsc, "bv5.osc", QtInfoMsg)

namespace bv5::osc {

namespace {

// The values index logs_, whose three entries are in this order.
enum LogKind { kMalformed = 0, kNotCommand = 1, kSender = 2 };

constexpr qint64 kLogIntervalMs = 60000;
constexpr int kReceiveBuffer = 1 << 20;

QString SenderText(const QHostAddress& sender) {
    bool v4 = false;
    const quint32 ip4 = sender.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4).toString() : sender.toString();
}

}  // namespace

OscListener::OscListener(QByteArray prefix, QObject* parent)
    : QObject(parent), prefix_(std::move(prefix)) {
    connect(&socket_, &QUdpSocket::readyRead, this, &OscListener::readBatch);
}

bool OscListener::listen(const QHostAddress& address, quint16 port, QString* error) {
    close();
    // Another program on the same port would share its datagrams: refuse that.
    if (socket_.bind(address, port, QAbstractSocket::DontShareAddress)) {
        // Room for a burst while the event loop is busy (the system caps it).
        socket_.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                                QVariant(kReceiveBuffer));
        return true;
    }
    if (error != nullptr) *error = socket_.errorString();
    return false;
}

void OscListener::close() {
    socket_.close();
}

void OscListener::readBatch() {
    // This run is the posted one, if any, so a later batch may be posted again.
    batchPosted_ = false;
    for (int n = 0; n < kBatch && socket_.hasPendingDatagrams(); ++n) {
        const qint64 size = socket_.pendingDatagramSize();
        ++counters_.packets;
        // Reading with no buffer drops the oversized datagram from the queue and still gives its
        // sender; it is counted as malformed without reaching Decode.
        if (size > kMaxPacketBytes) {
            QHostAddress sender;
            socket_.readDatagram(nullptr, 0, &sender);
            ++counters_.malformed;
            refused(kMalformed,
                    QStringLiteral("OSC packet from %1 refused: %2")
                        .arg(SenderText(sender), DescribeError(DecodeError::Oversized)));
            continue;
        }
        const QNetworkDatagram d = socket_.receiveDatagram(kMaxPacketBytes);
        handle(d.data(), d.senderAddress());
    }
    // Once per batch, not once per datagram, so a flood of 256 datagrams costs one signal.
    Q_EMIT countersChanged();
    // More wait: the next batch at the next turn of the event loop.
    if (socket_.hasPendingDatagrams() && !batchPosted_) {
        batchPosted_ = true;
        QTimer::singleShot(0, this, &OscListener::readBatch);
    }
}

void OscListener::handle(const QByteArray& packet, const QHostAddress& sender) {
    // Without an admit function every sender passes. The check comes before Decode, so a packet
    // from a refused sender is counted only in sendersRefused.
    if (admit_ && !admit_(sender)) {
        ++counters_.sendersRefused;
        refused(kSender, QStringLiteral("OSC packet from %1 refused: sender not allowed")
                             .arg(SenderText(sender)));
        return;
    }
    const Decoded decoded = Decode(packet);
    if (decoded.error != DecodeError::None) {
        ++counters_.malformed;
        refused(kMalformed, QStringLiteral("OSC packet from %1 refused: %2")
                                .arg(SenderText(sender), DescribeError(decoded.error)));
        return;
    }
    const QString source = QStringLiteral("OSC ") + SenderText(sender);
    // Each message is judged on its own: a refused one is counted and skipped, and the others of
    // the same packet are still handed on.
    for (const Message& m : decoded.messages) {
        const Interpreted i = Interpret(m, prefix_);
        if (i.refusal != Refusal::None) {
            ++counters_.notCommands;
            refused(kNotCommand, QStringLiteral("OSC message %1 from %2 ignored: %3")
                                     .arg(QString::fromLatin1(m.address), SenderText(sender),
                                          i.refusal == Refusal::UnknownAddress
                                              ? QStringLiteral("no such address")
                                              : QStringLiteral("arguments it does not take")));
            continue;
        }
        ++counters_.commands;
        Q_EMIT command(CommandText(i.request), source);
    }
}

void OscListener::refused(int kind, const QString& line) {
    LogLimit& l = logs_[kind];
    // The timer is invalid until the first line, so the first refusal of a kind is logged at once.
    // Within 60 s of the last line the refusal is only counted; e.g. 30 more within the minute,
    // then one after it, logs that one with "(30 more of the kind ...)".
    if (l.last.isValid() && l.last.elapsed() < kLogIntervalMs) {
        ++l.unsaid;
        return;
    }
    if (l.unsaid > 0) {
        qCWarning(lcOsc, "%s (%lld more of the kind since the last line)", qUtf8Printable(line),
                  l.unsaid);
    } else {
        qCWarning(lcOsc, "%s", qUtf8Printable(line));
    }
    // The minute counts from this line, and the count of unsaid refusals starts again.
    l.last.start();
    l.unsaid = 0;
}

}  // namespace bv5::osc
