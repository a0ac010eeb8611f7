#pragma once
// The state of a running instance, as `BV5_Tools_R8U8 --status` shows it.
//
// The instance answers on the local socket that already holds its settings
// folder (SettingsLock): a client connects, the instance writes one JSON
// object and closes. It never reads what the client sends, so asking changes
// nothing. Only the instance's own user and root are answered, and, where it
// runs as a systemd service, members of its group; anyone else gets an error
// object.

#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <functional>
#include <memory>

namespace bv5 {

class StatusBoard;

// Answers each client with the status snapshot as one JSON object
// (StatusSnapshot.h, ToJson).
class StatusServer : public QObject {
    Q_OBJECT
  public:
    // Answers on fd (a listening, non-blocking socket it does not own).
    StatusServer(int fd, const StatusBoard& status, QObject* parent = nullptr);
    ~StatusServer() override;

    // Adds the parts of an interface to each answer (the triggers and the
    // OSC listener, when configured).
    void setExtra(std::function<void(QJsonObject&)> extra) { extra_ = std::move(extra); }

    long long answered() const { return answered_; }
    long long refused() const { return refused_; }

  private:
    void acceptAll();

    int fd_;
    const StatusBoard& status_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(QJsonObject&)> extra_;
    long long answered_ = 0;
    long long refused_ = 0;
};

// The client: asks the instance that holds the settings folder and prints
// its state, as text or as the JSON object. Every step has its deadline: the
// connection 2 s, the whole answer 2 s more. Returns the exit status: 0; 1
// after one line on standard error when none runs or it refuses; kExitHung
// when one runs but takes no question or gives no answer in time.
inline constexpr int kExitHung = 3;
int PrintStatus(const QString& settingsFolder, bool json);

}  // namespace bv5
