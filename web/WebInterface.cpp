/*
 * Owns the web server and feeds it content. start builds the server's configuration from the
 * options and the embedded page files, starts it, publishes once, and starts a heartbeat.
 * stateChanged then arms a single-shot timer that runs publishNow. publishNow packs a snapshot
 * into shared content that the server serves until the next publish.
 */
#include "WebInterface.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "WebLog.h"
#include "WebMetrics.h"

namespace bv5 {

// The files come from the Qt resource tree under :/web/; a missing file gives an empty body rather
// than an error.
QByteArray WebInterface::PageFile(const QString& name) {
    QFile file(QStringLiteral(":/web/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

WebInterface::WebInterface(const WebOptions& options, Sources sources, QObject* parent)
    : QObject(parent), options_(options), sources_(std::move(sources)) {
    publishTimer_.setSingleShot(true);
    connect(&publishTimer_, &QTimer::timeout, this, &WebInterface::publishNow);
    heartbeatTimer_.setInterval(kHeartbeatMs);
    // Every kHeartbeatMs, while a server exists, the server writes its heartbeat and tidies up.
    connect(&heartbeatTimer_, &QTimer::timeout, this, [this] {
        if (!server_) return;
        server_->heartbeat();
        server_->housekeeping();
    });
}

WebInterface::~WebInterface() {
    stop();
}

bool WebInterface::start() {
    WebServer::Config config;
    config.address = options_.address;
    config.port = options_.port;
    config.certificate = options_.certificate;
    config.key = options_.key;
    config.token = options_.token;
    config.idleSeconds = options_.idleSeconds;
    config.page = PageFile(QStringLiteral("index.html"));
    config.script = PageFile(QStringLiteral("page.js"));
    config.style = PageFile(QStringLiteral("page.css"));
    config.icon = PageFile(QStringLiteral("org.bv5tools.bv5_tools_r8u8.svg"));

    WebServer::Hooks hooks;
    hooks.context = this;
    hooks.submit = sources_.submit;
    hooks.admitSender = sources_.admitSender;
    // /metrics is rendered from the status of the content last published, not from a fresh read of
    // the state.
    hooks.metrics = [](const WebContent& content, const WebServerStats& stats) {
        return RenderMetrics(content.status, stats);
    };

    server_ = std::make_unique<WebServer>(std::move(config), std::move(hooks));
    QString error;
    if (!server_->start(&error)) {
        qCWarning(lcWeb).noquote() << QStringLiteral("web: %1; the page is off").arg(error);
        // Dropping the server makes running() false and makes stateChanged and publishNow do
        // nothing.
        server_.reset();
        return false;
    }
    // Publishing at once means the first request already has content.
    publishNow();
    heartbeatTimer_.start();
    WebOptions shown = options_;
    // The logged address uses the port the server reports rather than the configured one.
    shown.port = server_->port();
    qCInfo(lcWeb).noquote() << QStringLiteral("web: page and /metrics on %1%2")
                                   .arg(shown.url(),
                                        options_.token.isEmpty()
                                            ? QStringLiteral(", switching off")
                                            : QStringLiteral(", switching with the token"));
    return true;
}

void WebInterface::stop() {
    publishTimer_.stop();
    heartbeatTimer_.stop();
    // The server is stopped but kept, so port() and stats() still answer.
    if (server_) server_->stop();
}

void WebInterface::stateChanged() {
    // While a publish is pending, it will read the newest state anyway, so a further change needs
    // no timer.
    if (!server_ || publishTimer_.isActive()) return;
    // With no publish yet, the delay works out to zero. Published 5 ms ago gives a delay of 15 ms;
    // published 30 ms ago gives 0, which runs on the next turn of the loop.
    const qint64 since = sincePublish_.isValid() ? sincePublish_.elapsed() : kMinPublishMs;
    // Changes made in the same turn of the loop are published together.
    publishTimer_.start(static_cast<int>(std::max<qint64>(0, kMinPublishMs - since)));
}

void WebInterface::publishNow() {
    if (!server_) return;
    sincePublish_.start();
    auto content = std::make_shared<WebContent>();
    StatusSnapshot status = sources_.snapshot ? sources_.snapshot(kJournalLines) : StatusSnapshot();
    QJsonObject state;
    state.insert(QStringLiteral("status"), ToJson(status));  // with the journals' last lines
    state.insert(QStringLiteral("commande"), !options_.token.isEmpty());
    content->stateJson = QJsonDocument(state).toJson(QJsonDocument::Compact);
    // Only the page's state carries the journal lines; /status.json and the status kept for
    // /metrics are built without them.
    status.journal.reset();
    QJsonObject statusObject = ToJson(status);
    if (sources_.addToStatus) sources_.addToStatus(statusObject);
    // Content goes out as a shared pointer, so the server can keep serving the previous content
    // until it swaps in this one.
    content->statusJson = QJsonDocument(statusObject).toJson(QJsonDocument::Compact) + '\n';
    content->status = std::move(status);
    server_->publish(std::move(content));
}

}  // namespace bv5
