#pragma once
// Tells a service manager that started the program (systemd, Type=notify) how
// it is doing, through libsystemd's sd_notify:
//  - READY=1 once start-up is over, the card runs and the program listens;
//    until then STATUS= says what it is waiting for;
//  - WATCHDOG=1 from the polling cycle, at half the watchdog interval, so a
//    cycle that stops turning gets the program restarted. While the card is
//    stopped no cycle runs, and the event loop sends the keep-alive instead;
//  - STOPPING=1 when the program is about to end.
// Without NOTIFY_SOCKET in the environment nothing is sent and no timer runs.
// It reads the program's state from the status snapshot, and connects to
// nothing: the application object calls tick() after each polling cycle and
// stopping() on the way out.

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

namespace bv5 {

class CardSession;
class StatusBoard;

class ServiceNotify : public QObject {
    Q_OBJECT
  public:
    // STATUS= tells where the program listens and its short status (card
    // state, last change, counters), from the snapshot.
    ServiceNotify(const StatusBoard& status, const CardSession& session, QObject* parent = nullptr);

    // Start-up is over: READY=1 now if the program listens with its card
    // running, otherwise as soon as it does.
    void startupDone();
    // A polling cycle has run: the watchdog's keep-alive, when due.
    void tick();
    // STOPPING=1, once.
    void stopping();

    bool enabled() const { return enabled_; }
    std::chrono::microseconds watchdogInterval() const { return watchdog_; }

  private:
    void keepAlive();
    void checkReady();
    bool readyToServe() const;
    QString statusText() const;
    void ping();
    void send(const QByteArray& state);

    const StatusBoard& status_;
    const CardSession& session_;
    bool enabled_ = false;
    bool started_ = false;
    bool ready_ = false;
    bool stopping_ = false;
    bool notifyFailing_ = false;
    std::chrono::microseconds watchdog_{0};
    std::chrono::steady_clock::time_point lastPing_{};
    QString lastStatus_;
    QTimer keepAlive_;
};

}  // namespace bv5
