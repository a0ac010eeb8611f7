#pragma once
// The page and /metrics as an interface of the program: reads the state where
// the program keeps it, hands switches to the command entry, and owns the
// HTTP server (WebServer) that serves them on its own thread.
//
// The state is read on the program's thread only, when the program says it
// changed (stateChanged(), connected to the state's change signal): at once
// for the first change after a quiet spell, then at most once every
// kMinPublishMs, so a flood of changes costs a bounded share of the loop and
// a page still sees every settled state within that time.

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "StatusSnapshot.h"
#include "WebOptions.h"
#include "WebServer.h"

namespace bv5 {

class WebInterface : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMinPublishMs = 20;
    // A page closed while the state was quiet still holds its connection
    // until the next write to it finds it gone: one comment line this often.
    static constexpr int kHeartbeatMs = 5000;
    // Journal lines shown on the page, newest first.
    static constexpr int kJournalLines = 20;

    struct Sources {
        // The state of record now, with the last lines of each journal
        // (StatusBoard::snapshot).
        std::function<StatusSnapshot(int journalLines)> snapshot;
        // The command entry and the allowed senders (see WebServer::Hooks).
        std::function<SwitchAdmission(const QString& command, const QString& source)> submit;
        std::function<bool(const sockaddr* peer)> admitSender;
        // What the status server adds to the snapshot's JSON beside the state
        // of record (the triggers, the OSC listener), so that /status.json
        // stays the same object as `--status --json`; may be empty.
        std::function<void(QJsonObject& status)> addToStatus;
    };

    WebInterface(const WebOptions& options, Sources sources, QObject* parent = nullptr);
    ~WebInterface() override;

    // Starts serving and logs where, or why it cannot (the program runs on).
    bool start();
    void stop();
    bool running() const { return server_ && server_->running(); }
    quint16 port() const { return server_ ? server_->port() : 0; }
    WebServerStats stats() const { return server_ ? server_->stats() : WebServerStats{}; }

    // The state changed: publish it (throttled, see above).
    void stateChanged();

    // The page's own files, as embedded in the program.
    static QByteArray PageFile(const QString& name);

  private:
    void publishNow();

    WebOptions options_;
    Sources sources_;
    std::unique_ptr<WebServer> server_;
    QTimer publishTimer_;
    QTimer heartbeatTimer_;
    QElapsedTimer sincePublish_;
};

}  // namespace bv5
