#pragma once
// One place the triggers send to: an OSC or UDP peer (host and port), or an
// HTTP server (scheme, host and port). Each has its own bounded queue, so a
// peer that is down or slow holds up only itself: never the polling cycle,
// another target or the notifications. What it sends, fails and drops is
// counted; a run of failures is logged once when it starts and once when the
// target works again, with the count (category "bv5.triggers").

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcTriggers)

namespace bv5::triggers {

struct TargetCounters {
    long long sent = 0;     // handed to the system (UDP) or answered with success (HTTP)
    long long failed = 0;   // refused, unreachable, timed out, answered with an error
    long long dropped = 0;  // dropped from a full queue
};

class Target : public QObject {
    Q_OBJECT
  public:
    // Messages a target's queue holds; beyond it the oldest is dropped (the
    // newest edge matters most), counted and logged once per episode.
    static constexpr qsizetype kMaxQueued = 64;

    explicit Target(QString name, QObject* parent = nullptr);

    // "osc 10.0.0.9:12321", "http://10.0.0.9:8888": for the log and --status.
    const QString& name() const { return name_; }
    const TargetCounters& counters() const { return counters_; }
    // A failure run is going on, and what the last failure was.
    bool failing() const { return failing_; }
    const QString& lastError() const { return lastError_; }
    // Messages waiting in the queue.
    virtual qsizetype queued() const = 0;

  Q_SIGNALS:
    // Something was sent, failed or dropped (the counters changed).
    void countersChanged();

  protected:
    void noteSent();
    void noteFailed(const QString& why);
    void noteDropped();
    // The end of a failure run (the target works again).
    void noteRecovered();

  private:
    QString name_;
    TargetCounters counters_;
    bool failing_ = false;
    long long failedInRun_ = 0;
    bool dropping_ = false;
    long long droppedInRun_ = 0;
    QString lastError_;
};

}  // namespace bv5::triggers
