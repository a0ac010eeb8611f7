#pragma once
// SIGINT and SIGTERM as a Qt signal: the handler only writes a byte to a pipe,
// which the event loop reads, so that a termination request is handled like
// any other event (a close request from the system).

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace bv5 {

class TerminationSignals : public QObject {
    Q_OBJECT
  public:
    // Installs the handlers; one object per process.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // False when the pipe could not be made (the signals then keep their
    // default action: the process ends at once).
    bool installed() const { return notifier_ != nullptr; }

  Q_SIGNALS:
    // SIGINT or SIGTERM arrived (several before the loop runs: once).
    void received();

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace bv5
