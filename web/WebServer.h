#pragma once
// The HTTP side of the page: libmicrohttpd on a thread of its own, so no
// client, however slow or hostile, ever holds the program's event loop, the
// polling cycle or the UDP path (docs/web.md says why this library).
//
// Routes (an exact path each; nothing is ever read from disk by a path):
//   GET  /              the page, /page.js, /page.css and /icone.svg: bytes
//                       given at start
//   GET  /evenements    server-sent events: the state as JSON, sent at once and
//                       again after every publish(); a comment line on heartbeat()
//   GET  /status.json   the same JSON object as `--status --json`
//   GET  /metrics       the Prometheus text of the Hooks' metrics()
//   POST /sorties       switches outputs: body "A1" ... ("R8U8Out:" pairs),
//                       header "Authorization: Bearer TOKEN"
//
// Bounds: connections in all and per client address, seconds idle, bytes of a
// request's line and headers, bytes of a body. A client beyond them is
// closed; each kind of trouble is logged once when it starts and once, with
// the count, when it has been quiet for a while (housekeeping()).
//
// Threads: publish(), heartbeat(), housekeeping() and stop() are called on
// the owner's thread; the routes run on the server's thread and read only
// what publish() handed over. A switch is handed back to the owner's thread
// (Hooks::submit, run there through its event loop) while its connection
// waits, suspended, for the answer.

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "StatusSnapshot.h"

struct sockaddr;

namespace bv5 {

// What the routes show, made on the owner's thread at each change of state.
struct WebContent {
    QByteArray stateJson;   // the state the page shows (one JSON object)
    QByteArray statusJson;  // as --status --json
    StatusSnapshot status;  // the same, for metrics()
};

// What became of a switch handed to Hooks::submit.
enum class SwitchAdmission { Queued, DroppedStopped, DroppedFull };

// The server's own figures, for /metrics.
struct WebServerStats {
    long long requests = 0;            // answered, every route and status
    long long requestsRefused = 0;     // answered with a 4xx or 5xx status
    long long connectionsDropped = 0;  // closed without a complete request
    long long connectionsRefused = 0;  // refused at a connection limit
    long long switchesRefused = 0;     // switches refused (token, sender, origin)
    long long eventStreams = 0;        // event streams open now
};

class WebServer {
  public:
    struct Config {
        QHostAddress address;
        quint16 port = 0;        // 0: any free port (see port())
        QByteArray certificate;  // PEM; empty: plain HTTP
        QByteArray key;
        QByteArray token;  // empty: switching refused
        int idleSeconds = 10;
        unsigned maxConnections = 256;
        unsigned maxPerAddress = 64;
        std::size_t maxRequestHeaderBytes = 16 * 1024;
        std::size_t maxBodyBytes = 256;
        QByteArray page;    // text/html
        QByteArray script;  // /page.js
        QByteArray style;   // /page.css
        QByteArray icon;    // /icone.svg
    };

    struct Hooks {
        // The object on whose thread submit runs.
        QPointer<QObject> context;
        // Hands "R8U8Out:" + pairs to the command entry, journalled with source.
        std::function<SwitchAdmission(const QString& command, const QString& source)> submit;
        // Whether the client may switch ([Expediteurs]); counts a refusal.
        std::function<bool(const sockaddr* peer)> admitSender;
        // /metrics from the content last published and the server's figures.
        std::function<QByteArray(const WebContent& content, const WebServerStats& stats)> metrics;
    };

    WebServer(Config config, Hooks hooks);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts listening; false with the reason in error when it cannot.
    bool start(QString* error);
    // Closes every connection and stops the thread; start() may not follow.
    void stop();
    bool running() const;
    // The port it listens on (the one chosen when Config::port was 0).
    quint16 port() const;

    // The new state for every route; event streams get it at once.
    void publish(std::shared_ptr<const WebContent> content);
    // Every event stream gets a comment line, so that one whose client went
    // away is found out and one behind a proxy is not cut.
    void heartbeat();
    // Logs the end of the troubles that have been quiet for a while.
    void housekeeping();

    WebServerStats stats() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace bv5
