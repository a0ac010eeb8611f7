#pragma once
// An HTTP server of the triggers (one scheme, host and port): its requests go
// one at a time, in order, through Qt's network access, each bounded by its
// timeout; the others wait in a bounded queue. A request that fails, is
// answered with an error status (400 and up) or gets no whole answer in time
// is counted as a failure and the next one goes.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <deque>

#include "Target.h"

class QNetworkReply;

namespace bv5::triggers {

class HttpTarget final : public Target {
    Q_OBJECT
  public:
    struct Request {
        QByteArray method;
        QUrl url;
        QByteArray body;
        QByteArray contentType;
        int timeoutMs = 0;
    };

    // The target's name: the URL's scheme, host and port.
    static QString Origin(const QUrl& url);

    HttpTarget(const QString& origin, QNetworkAccessManager& manager, QObject* parent = nullptr);
    ~HttpTarget() override;

    // Queues the request; it goes when the ones before it are done.
    void send(Request request);
    qsizetype queued() const override;

  private:
    void startNext();
    void finished();
    void timedOut();

    QNetworkAccessManager& manager_;
    std::deque<Request> queue_;
    QPointer<QNetworkReply> reply_;  // the request in flight
    int replyTimeoutMs_ = 0;
    bool timedOut_ = false;
    QTimer deadline_;
};

}  // namespace bv5::triggers
