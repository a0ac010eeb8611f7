/*
 * Sends one HTTP server's requests one at a time and in order. send() queues a request,
 * startNext() hands the front one to the shared QNetworkAccessManager and arms the deadline, and
 * finished() counts the reply as success or failure before starting the next. reply_ is the one
 * reply in flight and also the busy flag: startNext() runs from send() only while it is null. A
 * timeout aborts the reply, and its finished signal then reports the failure.
 */
#include "HttpTarget.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace bv5::triggers {

QString HttpTarget::Origin(const QUrl& url) {
    return url
        .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                  QUrl::RemoveUserInfo)
        .toString();
}

HttpTarget::HttpTarget(const QString& origin, QNetworkAccessManager& manager, QObject* parent)
    : Target(origin, parent), manager_(manager) {
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, &HttpTarget::timedOut);
}

HttpTarget::~HttpTarget() {
    if (reply_) {
        // Disconnected first, so the finished signal that abort() raises does not reach finished()
        // of a target being destroyed.
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
}

qsizetype HttpTarget::queued() const {
    // The request in flight counts too, so this is zero only when the target is idle;
    // Target::noteSent relies on that to end a drop run.
    return static_cast<qsizetype>(queue_.size()) + (reply_ ? 1 : 0);
}

void HttpTarget::send(Request request) {
    // The oldest request is dropped before the new one is added, so at most kMaxQueued wait, plus
    // one in flight.
    if (queue_.size() >= static_cast<std::size_t>(kMaxQueued)) {
        queue_.pop_front();
        noteDropped();
    }
    queue_.push_back(std::move(request));
    // When a reply is in flight, finished() starts this request later.
    if (!reply_) startNext();
}

void HttpTarget::startNext() {
    if (queue_.empty()) return;
    Request r = std::move(queue_.front());
    queue_.pop_front();
    QNetworkRequest request(r.url);
    if (!r.body.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, r.contentType);
    // The whole answer must come within the timeout (the deadline below); a
    // server that answers byte by byte does not stretch it.
    request.setTransferTimeout(r.timeoutMs);
    // Reset for each request, so an earlier timeout does not mislabel this reply.
    timedOut_ = false;
    replyTimeoutMs_ = r.timeoutMs;
    reply_ = manager_.sendCustomRequest(request, r.method, r.body);
    connect(reply_, &QNetworkReply::readyRead, this, [this] {
        if (reply_) reply_->skip(reply_->bytesAvailable());  // nobody reads the answer's body
    });
    connect(reply_, &QNetworkReply::finished, this, &HttpTarget::finished);
    deadline_.start(r.timeoutMs);
}

void HttpTarget::timedOut() {
    if (!reply_) return;
    timedOut_ = true;
    reply_->abort();  // finished() follows
}

void HttpTarget::finished() {
    QNetworkReply* reply = reply_;
    if (reply == nullptr) return;
    deadline_.stop();
    reply_ = nullptr;
    // deleteLater keeps the reply readable for the rest of this method.
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Checked first because the abort in timedOut() ends the reply with OperationCanceledError;
    // the HTTP status comes before the generic error so the message names the status.
    if (timedOut_ || reply->error() == QNetworkReply::TimeoutError ||
        reply->error() == QNetworkReply::OperationCanceledError) {
        noteFailed(QStringLiteral("no whole answer within %1 ms").arg(replyTimeoutMs_));
    } else if (status.isValid() && status.toInt() >= 400) {
        noteFailed(QStringLiteral("answered HTTP %1").arg(status.toInt()));
    } else if (reply->error() != QNetworkReply::NoError) {
        noteFailed(reply->errorString());
    } else {
        // Only a success ends a failure run.
        noteSent();
        noteRecovered();
    }
    // The next request goes whatever the outcome.
    startNext();
}

}  // namespace bv5::triggers
