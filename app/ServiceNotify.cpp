/*
 * Reports the program's state to systemd through sd_notify, and only when NOTIFY_SOCKET is set.
 * The constructor reads the watchdog interval and sets keepAlive_ to half of it, or to 1 s without
 * a watchdog. startupDone starts that timer and tries READY=1; tick, after each polling cycle,
 * retries readiness and pings once half the watchdog interval has passed. keepAlive refreshes
 * STATUS= and covers the pings while no cycle runs. stopping sends STOPPING=1 once and halts the
 * timer. STATUS= is sent only when its text changes, and notification failures are logged only
 * when they start or stop.
 */
#include "ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <QCoreApplication>
#include <algorithm>

#include "CardSession.h"
#include "StatusBoard.h"
#include "UiLog.h"

namespace bv5 {

namespace {

// Without a watchdog the readiness is still looked at once a second, for a
// program that starts listening or polling only after start-up.
constexpr std::chrono::milliseconds kReadyCheckInterval{1000};

}  // namespace

ServiceNotify::ServiceNotify(const StatusBoard& status, const CardSession& session, QObject* parent)
    : QObject(parent), status_(status), session_(session) {
    enabled_ = qEnvironmentVariableIsSet("NOTIFY_SOCKET");
    if (!enabled_) return;
    uint64_t usec = 0;
    // A result above 0 means the watchdog applies to this process; usec is in microseconds.
    // Otherwise watchdog_ stays 0.
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);

    // Half the watchdog interval, as the service manager advises; pings from
    // the cycle are due at the same pace.
    const auto interval =
        watchdog_.count() > 0
            ? std::max(std::chrono::milliseconds(1),
                       std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2))
            : kReadyCheckInterval;
    keepAlive_.setInterval(interval);
    connect(&keepAlive_, &QTimer::timeout, this, [this] { keepAlive(); });
}

void ServiceNotify::startupDone() {
    if (!enabled_) return;
    started_ = true;
    // Checked before the timer starts, so READY=1 can go out at once.
    checkReady();
    keepAlive_.start();
}

void ServiceNotify::stopping() {
    if (!enabled_ || stopping_) return;
    stopping_ = true;
    keepAlive_.stop();
    send("STOPPING=1\nSTATUS=Stopping");
}

void ServiceNotify::tick() {
    if (!enabled_ || stopping_) return;
    // Readiness is tested first, so each cycle builds the status text only when it can turn ready;
    // later STATUS= changes reach the manager through keepAlive.
    if (started_ && !ready_ && readyToServe()) checkReady();
    if (watchdog_.count() == 0) return;
    // lastPing_ starts at the clock's epoch, so the first tick pings.
    if (std::chrono::steady_clock::now() - lastPing_ >= watchdog_ / 2) ping();
}

void ServiceNotify::keepAlive() {
    if (stopping_) return;
    checkReady();
    // While the timer runs, only a turning cycle proves the program alive.
    if (watchdog_.count() > 0 && !session_.polling()) ping();
}

bool ServiceNotify::readyToServe() const {
    // Both are needed: listening alone, or a running card alone, is not ready.
    return status_.listening() && session_.running();
}

QString ServiceNotify::statusText() const {
    const StatusSnapshot status = status_.snapshot();
    QString text;
    if (status.listening.open) {
        text = QStringLiteral("Listening on %1:%2")
                   .arg(status.listening.address, status.listening.port);
    } else {
        text = QStringLiteral("Not listening: set [Ecoute] Adresse and Port in %1")
                   .arg(status.settings);
    }
    text += QStringLiteral("; ") + ShortStatus(status);
    // sd_notify reads one assignment per line, so a newline inside the text would start another
    // assignment.
    text.replace(u'\n', u' ');
    return text;
}

void ServiceNotify::checkReady() {
    const QString status = statusText();
    // True only at the first change to ready. Once ready_ is set, READY=1 is never sent again,
    // even if listening stops.
    const bool nowReady = !ready_ && readyToServe();
    if (!nowReady && status == lastStatus_) return;
    lastStatus_ = status;
    QByteArray state = "STATUS=" + status.toUtf8();
    if (nowReady) {
        ready_ = true;
        state.prepend("READY=1\n");
        qCInfo(lcUi).noquote() << "Ready:" << status;
    } else if (!ready_) {
        qCInfo(lcUi).noquote() << "Not ready yet:" << status;
    }
    send(state);
}

void ServiceNotify::ping() {
    lastPing_ = std::chrono::steady_clock::now();
    send("WATCHDOG=1");
}

void ServiceNotify::send(const QByteArray& state) {
    // sd_notify returns a negative errno on failure; 0 (nothing sent) and positive both count as
    // working.
    const int result = sd_notify(0, state.constData());
    const bool failing = result < 0;
    // Only a change between working and failing is logged, so a lasting failure logs one warning.
    if (failing == notifyFailing_) return;
    notifyFailing_ = failing;
    if (failing) {
        qCWarning(lcUi).noquote() << "Service manager notification failed:"
                                  << qt_error_string(-result);
    } else {
        qCInfo(lcUi) << "Service manager notifications work again";
    }
}

}  // namespace bv5
