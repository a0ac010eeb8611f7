#include "RunStatus.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CardDriver.h"
#include "CardOperations.h"
#include "FrmMain.h"
#include "InboundMessages.h"
#include "Inbox.h"
#include "PanelState.h"
#include "PollingCycle.h"
#include "SettingsLock.h"
#include "ShowControl.h"
#include "UdpListener.h"
#include "UdpSender.h"
#include "Version.h"

namespace bv5 {

namespace {

// Longest wait of the client for the whole answer.
constexpr int kAnswerTimeoutMs = 2000;

QJsonValue Time(const QDateTime& time) {
    return time.isNull() ? QJsonValue() : QJsonValue(time.toString(Qt::ISODateWithMs));
}

QString Bits(std::uint32_t word, int width) {
    QString bits;
    for (int i = 0; i < width; ++i) bits += (word >> i) & 1U ? u'1' : u'0';
    return bits;
}

// Whether the peer of a connected local socket may read the status.
bool Allowed(int fd, QString& who) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    who = QStringLiteral("uid %1").arg(cred.uid);
    if (cred.uid == ::geteuid() || cred.uid == 0) return true;
    // As a service (its user made by the service manager), its group may ask.
    if (!qEnvironmentVariableIsSet("INVOCATION_ID")) return false;
    const gid_t group = ::getegid();
    if (cred.gid == group) return true;
    std::vector<gid_t> groups(64);
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) return false;
    groups.resize(size / sizeof(gid_t));
    for (gid_t g : groups) {
        if (g == group) return true;
    }
    return false;
}

QString Since(const QString& iso) {
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : iso;
}

QString Duration(double seconds) {
    const auto s = static_cast<long long>(seconds);
    if (s < 60) return QStringLiteral("%1 s").arg(s);
    if (s < 3600) return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    if (s < 86400) return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg((s % 86400) / 3600);
}

QString TextOf(const QJsonObject& o) {
    QString out;
    const QJsonObject card = o.value(QStringLiteral("card")).toObject();
    const QJsonObject inputs = o.value(QStringLiteral("inputs")).toObject();
    const QJsonObject outputs = o.value(QStringLiteral("outputs")).toObject();
    const QJsonObject listening = o.value(QStringLiteral("listening")).toObject();
    const QJsonObject counters = o.value(QStringLiteral("counters")).toObject();
    out += QStringLiteral("BV5_Tools_R8U8 %1, pid %2, up %3, %4 mode\n")
               .arg(o.value(QStringLiteral("version")).toString())
               .arg(o.value(QStringLiteral("pid")).toInteger())
               .arg(Duration(o.value(QStringLiteral("uptime_s")).toDouble()),
                    o.value(QStringLiteral("mode")).toString());
    out += QStringLiteral("settings:  %1\n").arg(o.value(QStringLiteral("settings")).toString());
    QString state = card.value(QStringLiteral("state")).toString();
    if (state == QStringLiteral("away")) {
        state += QStringLiteral(" since %1")
                     .arg(Since(card.value(QStringLiteral("away_since")).toString()));
    }
    out += QStringLiteral("card:      %1, %2")
               .arg(card.value(QStringLiteral("spec")).toString(), state);
    if (!card.value(QStringLiteral("last_error")).isNull()) {
        out += QStringLiteral(" (last error: %1)")
                   .arg(card.value(QStringLiteral("last_error")).toString());
    }
    out += u'\n';
    out += QStringLiteral("inputs:    %1%2, last change %3\n")
               .arg(inputs.value(QStringLiteral("bits")).toString(),
                    inputs.value(QStringLiteral("fresh")).toBool() ? QString()
                                                                   : QStringLiteral(" (stale)"),
                    inputs.value(QStringLiteral("last_change")).isNull()
                        ? QStringLiteral("never")
                        : Since(inputs.value(QStringLiteral("last_change")).toString()));
    const QString readBack = outputs.value(QStringLiteral("read_back")).toString();
    out += QStringLiteral("outputs:   %1, read back: %2, read backs that differed: %3\n")
               .arg(outputs.value(QStringLiteral("bits")).toString(),
                    readBack.isEmpty() ? QStringLiteral("not supported by this card") : readBack)
               .arg(outputs.value(QStringLiteral("mismatches")).toInteger());
    out += QStringLiteral("listening: %1\n")
               .arg(listening.value(QStringLiteral("open")).toBool()
                        ? QStringLiteral("%1 port %2")
                              .arg(listening.value(QStringLiteral("address")).toString(),
                                   listening.value(QStringLiteral("port")).toString())
                        : QStringLiteral("no"));
    const QJsonArray rows = o.value(QStringLiteral("rows")).toArray();
    for (const QJsonValue value : rows) {
        const QJsonObject row = value.toObject();
        out += QStringLiteral("row %1:     %2 port %3, %4 notifications sent\n")
                   .arg(row.value(QStringLiteral("row")).toInt())
                   .arg(row.value(QStringLiteral("address")).toString(),
                        row.value(QStringLiteral("port")).toString())
                   .arg(row.value(QStringLiteral("sent")).toInteger());
    }
    for (const QString& line : ShowControlStatusLines(o)) out += line + u'\n';
    out += QStringLiteral(
               "counters:  %1 notifications sent, %2 commands handled (last %3), %4 senders "
               "refused, %5 arrivals dropped, %6 notifications dropped, %7 card recoveries\n")
               .arg(counters.value(QStringLiteral("notifications_sent")).toInteger())
               .arg(counters.value(QStringLiteral("commands_handled")).toInteger())
               .arg(counters.value(QStringLiteral("last_command")).isNull()
                        ? QStringLiteral("never")
                        : Since(counters.value(QStringLiteral("last_command")).toString()))
               .arg(counters.value(QStringLiteral("senders_refused")).toInteger())
               .arg(counters.value(QStringLiteral("arrivals_dropped")).toInteger())
               .arg(counters.value(QStringLiteral("notifications_dropped")).toInteger())
               .arg(counters.value(QStringLiteral("card_recoveries")).toInteger());
    return out;
}

}  // namespace

QJsonObject CollectStatus(const FrmMain& form, const StatusContext& context) {
    const PanelState& panel = form.panel();
    const PollingCycle& polling = form.polling();
    const int width = std::min<int>(std::max<int>(panel.card.PortWidth, 0), kChannels);
    const bool running = panel.cmdActiveCaption() == kCaptionStopper;
    const bool away = !polling.failingSince().isNull();

    QJsonObject card;
    card.insert(QStringLiteral("spec"), context.cardSpec);
    card.insert(QStringLiteral("state"), !running ? QStringLiteral("stopped")
                                         : away   ? QStringLiteral("away")
                                                  : QStringLiteral("running"));
    card.insert(QStringLiteral("away_since"), Time(polling.failingSince()));
    const std::string error = form.driver().lastErrorText();
    card.insert(QStringLiteral("last_error"),
                error.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(error)));

    QJsonObject inputs;
    inputs.insert(QStringLiteral("bits"), polling.DernierEtatEntrees());
    inputs.insert(QStringLiteral("fresh"), running && !away);
    inputs.insert(QStringLiteral("last_change"), Time(polling.lastChange()));

    QJsonObject outputs;
    outputs.insert(QStringLiteral("bits"), Bits(form.card().OutputWord(), width));
    outputs.insert(QStringLiteral("read_back"),
                   form.card().outputReadBackSupported()
                       ? QJsonValue(Bits(panel.outputReadBack(), width))
                       : QJsonValue());
    outputs.insert(QStringLiteral("mismatches"),
                   static_cast<qint64>(form.card().outputMismatches()));

    QJsonObject listening;
    listening.insert(QStringLiteral("open"), form.listener().socketHandle() != -1);
    listening.insert(QStringLiteral("address"), panel.texteAdresseEcoute().text);
    listening.insert(QStringLiteral("port"), panel.textePortEcoute().text);

    QJsonArray rows;
    long long sent = 0;
    for (int k = 0; k < kReplyRows; ++k) {
        sent += form.sender().written(k);
        if (panel.texteAdresseReponse(k).trimmed().isEmpty()) continue;
        QJsonObject row;
        row.insert(QStringLiteral("row"), k);
        row.insert(QStringLiteral("address"), panel.texteAdresseReponse(k));
        row.insert(QStringLiteral("port"), panel.textePortReponse(k));
        row.insert(QStringLiteral("sent"), form.sender().written(k));
        rows.append(row);
    }

    QJsonObject counters;
    counters.insert(QStringLiteral("notifications_sent"), sent);
    counters.insert(QStringLiteral("commands_handled"), form.inbound().commandsHandled());
    counters.insert(QStringLiteral("last_command"), Time(form.inbound().lastCommand()));
    counters.insert(QStringLiteral("senders_refused"), form.senderGate().refused());
    counters.insert(QStringLiteral("arrivals_dropped"),
                    form.inbox().droppedQueueFull() + form.inbox().droppedCardStopped());
    counters.insert(QStringLiteral("notifications_dropped"), form.sender().droppedQueueFull());
    counters.insert(QStringLiteral("card_recoveries"), polling.recoveries());

    QJsonObject status;
    status.insert(QStringLiteral("version"), VersionApplication());
    status.insert(QStringLiteral("pid"), static_cast<qint64>(::getpid()));
    status.insert(QStringLiteral("started"), Time(context.started));
    status.insert(
        QStringLiteral("uptime_s"),
        static_cast<double>(context.started.msecsTo(QDateTime::currentDateTime())) / 1000.0);
    status.insert(QStringLiteral("settings"), context.settingsFile);
    status.insert(QStringLiteral("mode"),
                  form.reactive() ? QStringLiteral("reactive") : QStringLiteral("default"));
    status.insert(QStringLiteral("card"), card);
    status.insert(QStringLiteral("inputs"), inputs);
    status.insert(QStringLiteral("outputs"), outputs);
    status.insert(QStringLiteral("listening"), listening);
    status.insert(QStringLiteral("rows"), rows);
    status.insert(QStringLiteral("counters"), counters);
    if (form.showControl() != nullptr) form.showControl()->addStatus(status);
    return status;
}

QString ShortStatus(const QJsonObject& status) {
    const QJsonObject card = status.value(QStringLiteral("card")).toObject();
    const QJsonObject inputs = status.value(QStringLiteral("inputs")).toObject();
    const QJsonObject counters = status.value(QStringLiteral("counters")).toObject();
    QString text = QStringLiteral("card %1").arg(card.value(QStringLiteral("state")).toString());
    if (!card.value(QStringLiteral("away_since")).isNull()) {
        text += QStringLiteral(" since %1")
                    .arg(Since(card.value(QStringLiteral("away_since")).toString()));
    }
    const QJsonValue change = inputs.value(QStringLiteral("last_change"));
    text += QStringLiteral(", inputs %1 changed %2")
                .arg(inputs.value(QStringLiteral("bits")).toString(),
                     change.isNull() ? QStringLiteral("never") : Since(change.toString()));
    text += QStringLiteral(", %1 notifications, %2 commands, %3 dropped")
                .arg(counters.value(QStringLiteral("notifications_sent")).toInteger())
                .arg(counters.value(QStringLiteral("commands_handled")).toInteger())
                .arg(counters.value(QStringLiteral("arrivals_dropped")).toInteger() +
                     counters.value(QStringLiteral("notifications_dropped")).toInteger());
    return text;
}

StatusServer::StatusServer(int fd, const FrmMain& form, StatusContext context, QObject* parent)
    : QObject(parent), fd_(fd), form_(form), context_(std::move(context)) {
    if (fd_ < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &StatusServer::acceptAll);
}

StatusServer::~StatusServer() = default;

void StatusServer::acceptAll() {
    for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;  // EAGAIN: none left
        QString who;
        QByteArray answer;
        if (Allowed(client, who)) {
            ++answered_;
            answer = QJsonDocument(CollectStatus(form_, context_)).toJson(QJsonDocument::Compact);
        } else {
            ++refused_;
            QJsonObject error;
            error.insert(QStringLiteral("error"),
                         QStringLiteral("permission denied: only the instance's own user or "
                                        "root may ask (asked by %1)")
                             .arg(who));
            answer = QJsonDocument(error).toJson(QJsonDocument::Compact);
        }
        answer += '\n';
        // A few kilobytes: the socket buffer takes them at once. A client that
        // does not read loses the end; nothing here waits for it.
        ::send(client, answer.constData(), static_cast<size_t>(answer.size()),
               MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(client);
    }
}

int PrintStatus(const QString& settingsFolder, bool json) {
    const int fd = SettingsLock::Connect(settingsFolder);
    if (fd < 0) {
        const int error = errno;
        if (error == ECONNREFUSED || error == ENOENT) {
            std::fprintf(stderr, "BV5_Tools_R8U8: no instance runs with the settings folder %s\n",
                         qUtf8Printable(settingsFolder));
        } else {
            std::fprintf(stderr, "BV5_Tools_R8U8: cannot ask the instance of %s: %s\n",
                         qUtf8Printable(settingsFolder), std::strerror(error));
        }
        return 1;
    }
    QByteArray answer;
    char buffer[4096];
    QDeadlineTimer deadline(kAnswerTimeoutMs);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(deadline.remainingTime()));
        if (ready <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, n);
    }
    ::close(fd);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(answer.trimmed(), &parseError);
    if (!document.isObject()) {
        std::fprintf(stderr, "BV5_Tools_R8U8: the instance of %s gave no answer%s\n",
                     qUtf8Printable(settingsFolder),
                     answer.isEmpty() ? " in time" : " that could be read");
        return 1;
    }
    const QJsonObject status = document.object();
    if (status.contains(QStringLiteral("error"))) {
        std::fprintf(stderr, "BV5_Tools_R8U8: %s\n",
                     qUtf8Printable(status.value(QStringLiteral("error")).toString()));
        return 1;
    }
    if (json) {
        std::fputs(QJsonDocument(status).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        std::fputs(qUtf8Printable(TextOf(status)), stdout);
    }
    return 0;
}

}  // namespace bv5
