// The page server on a real socket, spoken to by plain TCP clients: routes,
// the event stream, the switch checks, and the hostile clients it must bound,
// close and log once.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "RawHttp.h"
#include "WaitFor.h"
#include "WebServer.h"

namespace bv5 {
namespace {

using test::HttpAnswer;
using test::RawHttp;

// The one token the server is configured with. The refused cases below send a token differing in
// its last character, a prefix of it, and this token under the Basic scheme. The log check
// searches for this exact text.
const QByteArray kToken = "jeton-de-test-42";

// The lines the server logs, kept while a test runs.
QMutex gLogMutex;
// Holds only lines from the "bv5.web" category. It is guarded by gLogMutex because a Qt message
// handler runs on whichever thread logs, and the server may log from threads other than the
// test's.
QStringList gLog;
// Saved by SetUp and reinstalled by TearDown. KeepLog forwards every message to it, so output
// still reaches the usual sink while a test runs.
QtMessageHandler gPreviousHandler = nullptr;
// Captures the text of "bv5.web" messages, then passes every message, captured or not, on to the
// previous handler.
void KeepLog(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category != nullptr && QByteArray(context.category) == "bv5.web") {
        QMutexLocker lock(&gLogMutex);
        gLog << text;
    }
    if (gPreviousHandler != nullptr) gPreviousHandler(type, context, text);
}

// One call of hooks.submit, recorded in call order, so a test can check both how many switches
// reached the owner and what they were.
struct Submitted {
    QString command;
    QString source;
};

// Each test builds its own server through start(), on a port the system chooses. The hooks read
// and write the fixture's fields, so tests steer and observe the server only through them.
class WebServerTest : public ::testing::Test {
  protected:
    // The log is cleared before the handler is installed, so logLines counts only what this test
    // made the server log.
    void SetUp() override {
        {
            QMutexLocker lock(&gLogMutex);
            gLog.clear();
        }
        gPreviousHandler = qInstallMessageHandler(KeepLog);
    }
    // The server is stopped while KeepLog is still installed, so lines logged during shutdown are
    // captured and forwarded too.
    void TearDown() override {
        if (server_) server_->stop();
        qInstallMessageHandler(gPreviousHandler);
    }

    // Port 0 lets the system pick a free port, read back through port(). idleSeconds 1 keeps the
    // silent-client check inside its 4000 ms wait. The default of 8 per address is the 8 in the
    // crowd check's 1000 - 8. Because ASSERT_* in a void helper returns only from the helper, a
    // failed start leaves the test running with no port.
    void start(QByteArray token = kToken, unsigned perAddress = 8, QByteArray certificate = {},
               QByteArray key = {}) {
        WebServer::Config config;
        config.address = QHostAddress(QStringLiteral("127.0.0.1"));
        config.port = 0;
        config.token = std::move(token);
        config.idleSeconds = 1;
        config.maxPerAddress = perAddress;
        config.maxConnections = 64;
        config.certificate = std::move(certificate);
        config.key = std::move(key);
        config.page = "<!doctype html><title>p</title>";
        config.script = "\"use strict\";";
        config.style = "body{}";
        config.icon = "<svg/>";
        WebServer::Hooks hooks;
        hooks.context = &context_;
        // The switch hook records the call and answers with whatever admission_ holds at that
        // moment.
        hooks.submit = [this](const QString& command, const QString& source) {
            submitted_.push_back({command, source});
            return admission_;
        };
        hooks.admitSender = [this](const sockaddr*) { return senderAllowed_; };
        // With state 1 published, the trimmed status is {"s":1}, so the body reads "m {\"s\":1}
        // N\n", where N is the request count. The route test checks only the prefix up to the
        // status.
        hooks.metrics = [](const WebContent& content, const WebServerStats& stats) {
            return "m " + content.statusJson.trimmed() + ' ' + QByteArray::number(stats.requests) +
                   '\n';
        };
        server_ = std::make_unique<WebServer>(std::move(config), std::move(hooks));
        QString error;
        ASSERT_TRUE(server_->start(&error)) << error.toStdString();
        port_ = server_->port();
        ASSERT_NE(port_, 0);
        // Publishing state 1 here gives every test content at once: /status.json answers {"s":1},
        // and a new event stream gets n 1.
        publish(1);
    }

    // For n 2 and padding 0, the state is {"n":2,"pad":""}. The stream tests match on the prefix
    // "{\"n\":2," so the padding does not matter to them. A padding of 65536 makes each state
    // about 64 KiB for the stalled-stream check.
    void publish(int n, qsizetype padding = 0) {
        auto content = std::make_shared<WebContent>();
        content->stateJson =
            "{\"n\":" + QByteArray::number(n) + ",\"pad\":\"" + QByteArray(padding, 'x') + "\"}";
        content->statusJson = "{\"s\":" + QByteArray::number(n) + "}\n";
        server_->publish(std::move(content));
    }

    // Each entry in headers must end in CRLF, because the CRLF added after them ends the head.
    // Content-Length comes from the body: "A1" gives 2. Connection: close lets Exchange read the
    // answer up to the close.
    HttpAnswer post(const QByteArray& body, const QByteArray& headers) {
        return RawHttp::Exchange(
            port_, "POST /sorties HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port_) +
                       "\r\nConnection: close\r\nContent-Length: " +
                       QByteArray::number(body.size()) + "\r\n" + headers + "\r\n" + body);
    }

    // QStringList::filter matches substrings, so this counts every captured line that contains
    // text anywhere.
    int logLines(const QString& text) {
        QMutexLocker lock(&gLogMutex);
        return static_cast<int>(gLog.filter(text).size());
    }

    QObject context_;
    std::unique_ptr<WebServer> server_;
    quint16 port_ = 0;
    std::vector<Submitted> submitted_;
    // What the switch hook reports back to the server. The admission test walks it through each
    // value to see the status each one maps to.
    SwitchAdmission admission_ = SwitchAdmission::Queued;
    bool senderAllowed_ = true;
};

TEST_F(WebServerTest, RoutesAnswerOnlyTheirExactPathsAndMethods) {
    start();
    struct Case {
        QByteArray request;
        int status;
        QByteArray contentType;  // prefix; empty: not checked
        QByteArray body;         // prefix; empty: not checked
    };
    // Ends each request's head with a blank line. It also asks the server to close, so Exchange
    // knows where the answer ends.
    const QByteArray host = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n" + host, 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"HEAD / HTTP/1.1\r\n" + host, 200, "text/html", ""},
        {"GET /page.js HTTP/1.1\r\n" + host, 200, "text/javascript", "\"use strict\""},
        {"GET /page.css HTTP/1.1\r\n" + host, 200, "text/css", "body{}"},
        {"GET /icone.svg HTTP/1.1\r\n" + host, 200, "image/svg+xml", "<svg"},
        {"GET /status.json HTTP/1.1\r\n" + host, 200, "application/json", "{\"s\":1}"},
        {"GET /status.json?x=1 HTTP/1.1\r\n" + host, 200, "application/json", "{\"s\":1}"},
        {"GET /metrics HTTP/1.1\r\n" + host, 200, "text/plain; version=0.0.4", "m {\"s\":1}"},
        // Nothing else is served, and nothing from disk by its path.
        {"GET /index.html HTTP/1.1\r\n" + host, 404, "text/plain", ""},
        {"GET /../../etc/passwd HTTP/1.1\r\n" + host, 404, "", ""},
        {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host, 404, "", ""},
        {"GET //status.json HTTP/1.1\r\n" + host, 404, "", ""},
        {"GET /metrics/ HTTP/1.1\r\n" + host, 404, "", ""},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n" + host, 405, "", ""},
        {"GET /sorties HTTP/1.1\r\n" + host, 405, "", ""},
        {"DELETE /metrics HTTP/1.1\r\n" + host, 405, "", ""},
    };
    for (const Case& c : cases) {
        // Labels failures with the request line, for example "GET / HTTP/1.1".
        SCOPED_TRACE(c.request.left(c.request.indexOf('\r')).toStdString());
        const HttpAnswer a = RawHttp::Exchange(port_, c.request);
        EXPECT_EQ(a.status, c.status);
        if (!c.contentType.isEmpty()) {
            EXPECT_TRUE(a.header("Content-Type").startsWith(c.contentType)) << a.head.toStdString();
        }
        if (!c.body.isEmpty()) {
            EXPECT_TRUE(a.body.startsWith(c.body)) << a.body.toStdString();
        }
        // Every answer carries nosniff, including the 404 and 405 ones.
        EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
        // Each 405 must also say, in Allow, which methods the path accepts.
        if (c.status == 405) {
            EXPECT_FALSE(a.header("Allow").isEmpty());
        }
    }
    // The page may load only what the program serves itself.
    const HttpAnswer page = RawHttp::Get(port_, "/");
    EXPECT_TRUE(page.header("Content-Security-Policy").startsWith("default-src 'self'"));
}

TEST_F(WebServerTest, EventStreamSendsTheStateAtOnceThenEachNewOneAndHeartbeats) {
    start();
    RawHttp stream(port_);
    ASSERT_TRUE(stream.connected());
    ASSERT_TRUE(stream.send("GET /evenements HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Builds a readUntil predicate that stops once the received bytes contain the given text
    // anywhere.
    const auto has = [](const QByteArray& what) {
        return [what](const QByteArray& got) { return got.contains(what); };
    };
    // No publish happens here: the state published by start() must arrive on its own when the
    // stream opens.
    stream.readUntil(has("data: {\"n\":1,"), 3000);
    EXPECT_TRUE(stream.answer().header("Content-Type").startsWith("text/event-stream"));
    EXPECT_TRUE(stream.received().contains("retry: "));
    // The state goes out as an "etat" event whose data line is the state JSON.
    ASSERT_TRUE(stream.received().contains("event: etat\ndata: {\"n\":1,"));

    publish(2);
    publish(3);  // states published before the stream wrote are not queued: the last one counts
    stream.readUntil(has("data: {\"n\":3,"), 3000);
    ASSERT_TRUE(stream.received().contains("data: {\"n\":3,"));

    // Only bytes after this mark are searched, so the heartbeat found is one sent after this call.
    const qsizetype before = stream.received().size();
    // A heartbeat is an event-stream comment, a line holding only ":", followed by a blank line.
    server_->heartbeat();
    stream.readUntil([before](const QByteArray& got) { return got.mid(before).contains(":\n\n"); },
                     3000);
    EXPECT_TRUE(stream.received().mid(before).contains(":\n\n"));
    EXPECT_FALSE(stream.closed());
    EXPECT_EQ(server_->stats().eventStreams, 1);
}

TEST_F(WebServerTest, SwitchNeedsTheTokenAnAllowedSenderAndOutputPairs) {
    start();
    const QByteArray bearer = "Authorization: Bearer " + kToken + "\r\n";
    struct Case {
        const char* name;
        QByteArray body;
        QByteArray headers;
        bool senderAllowed;
        int status;
        QByteArray result;
        bool submitted;
    };
    // The server's own scheme, host and port. The case list checks that sending this origin still
    // gets a 202, while a foreign origin gets a 403.
    const QByteArray own = "Origin: http://127.0.0.1:" + QByteArray::number(port_) + "\r\n";
    const std::vector<Case> cases = {
        {"token", "f1", bearer, true, 202, "acceptee", true},
        {"token and own origin", "A0P1", bearer + own, true, 202, "acceptee", true},
        {"no token", "F1", "", true, 401, "jeton", false},
        {"wrong token", "F1", "Authorization: Bearer jeton-de-test-43\r\n", true, 401, "jeton",
         false},
        {"token as a prefix", "F1", "Authorization: Bearer jeton-de-test\r\n", true, 401, "jeton",
         false},
        {"basic scheme", "F1", "Authorization: Basic " + kToken + "\r\n", true, 401, "jeton",
         false},
        {"foreign origin", "F1", bearer + "Origin: http://evil.example\r\n", true, 403, "origine",
         false},
        {"sender not allowed", "F1", bearer, false, 403, "expediteur", false},
        {"not pairs", "F2", bearer, true, 400, "commande", false},
        {"a whole command", "R8U8Out:F1", bearer, true, 400, "commande", false},
        {"link", "Link:<A:1.2.3.4><P:5>", bearer, true, 400, "commande", false},
        {"empty", "", bearer, true, 400, "commande", false},
        {"too long", QByteArray(300, 'A'), bearer, true, 413, "trop-long", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the count below covers that case's request only.
        submitted_.clear();
        senderAllowed_ = c.senderAllowed;
        const HttpAnswer a = post(c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << a.head.toStdString();
        // Every answer, accepted or not, names its outcome in the JSON field "resultat".
        EXPECT_EQ(
            QJsonDocument::fromJson(a.body).object().value(QStringLiteral("resultat")).toString(),
            QString::fromLatin1(c.result));
        EXPECT_EQ(submitted_.size(), c.submitted ? 1U : 0U);
    }
    submitted_.clear();
    senderAllowed_ = true;
    // A lowercase body is uppercased and wrapped into a whole command, as the next two checks
    // show.
    post("f1b0", bearer);
    ASSERT_EQ(submitted_.size(), 1U);
    EXPECT_EQ(submitted_[0].command, QStringLiteral("R8U8Out:F1B0"));
    // The source names the switch as coming from the web, along with the client's address.
    EXPECT_EQ(submitted_[0].source, QStringLiteral("Web 127.0.0.1"));
    // The token never reaches the log; each kind of refusal is logged once
    // (jeton, origine, expediteur, commande, trop-long), however often.
    EXPECT_EQ(logLines(QString::fromLatin1(kToken)), 0);
    // The token is refused four times here, yet that counts as one line. Five is the number of
    // refusal kinds, one line each.
    EXPECT_EQ(logLines(QStringLiteral("refused a switch from 127.0.0.1")), 5);
}

TEST_F(WebServerTest, SwitchAnswersWhatTheCommandEntryDidWithIt) {
    start();
    const QByteArray bearer = "Authorization: Bearer " + kToken + "\r\n";
    const std::vector<std::pair<SwitchAdmission, int>> cases = {
        {SwitchAdmission::Queued, 202},
        {SwitchAdmission::DroppedStopped, 409},
        {SwitchAdmission::DroppedFull, 503},
    };
    for (const auto& [admission, status] : cases) {
        admission_ = admission;
        // Queued maps to 202, DroppedStopped to 409 and DroppedFull to 503.
        EXPECT_EQ(post("A1", bearer).status, status);
    }
}

TEST_F(WebServerTest, SwitchingIsRefusedWithoutATokenConfigured) {
    start(QByteArray());
    // With no token configured, an empty Bearer value must not pass. Switching answers 403
    // "desactivee" instead of 401.
    const HttpAnswer a = post("A1", "Authorization: Bearer \r\n");
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(a.body.contains("desactivee"));
    EXPECT_TRUE(submitted_.empty());
}

TEST_F(WebServerTest, WithACertificateItSpeaksOnlyTls) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cert = dir.filePath(QStringLiteral("c.pem"));
    const QString key = dir.filePath(QStringLiteral("k.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key,
                   QStringLiteral("-out"), cert});
    ASSERT_TRUE(openssl.waitForFinished(30000) && openssl.exitCode() == 0)
        << "openssl is missing or failed: " << openssl.readAllStandardError().toStdString();
    QFile c(cert);
    QFile k(key);
    ASSERT_TRUE(c.open(QIODevice::ReadOnly) && k.open(QIODevice::ReadOnly));
    const QByteArray certificate = c.readAll();
    start(kToken, 8, certificate, k.readAll());

    QSslSocket tls;
    // The generated certificate is the only authority the client trusts, so the handshake succeeds
    // only against the server's own certificate.
    QSslConfiguration trust = tls.sslConfiguration();
    trust.setCaCertificates(QSslCertificate::fromData(certificate));
    tls.setSslConfiguration(trust);
    tls.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port_);
    ASSERT_TRUE(tls.waitForEncrypted(5000)) << tls.errorString().toStdString();
    tls.write("GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    // Collects bytes until the server closes the connection, which Connection: close asks for. The
    // whole answer is then in hand.
    test::WaitFor(
        [&] {
            tls.waitForReadyRead(10);
            answer += tls.readAll();
            return tls.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("{\"s\":1}\n"));

    // Plain HTTP on the same port gets no page.
    const HttpAnswer plain = RawHttp::Get(port_, "/status.json");
    EXPECT_NE(plain.status, 200);
    EXPECT_FALSE(plain.body.contains("\"s\""));
}

TEST_F(WebServerTest, HostileClientsAreBoundedClosedAndLoggedOnce) {
    start();
    // A client that connects and never sends is closed after the idle time.
    RawHttp silent(port_);
    ASSERT_TRUE(silent.connected());
    // Waits 4000 ms, well past the one-second idle limit that start() sets.
    silent.readAll(4000);
    EXPECT_TRUE(silent.closed());
    EXPECT_EQ(silent.received(), QByteArray());

    // Oversized and malformed requests get their error and the connection ends.
    const HttpAnswer huge = RawHttp::Exchange(
        port_,
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + QByteArray(64 * 1024, 'a') + "\r\n\r\n");
    // Any of these three size errors is accepted, as long as the connection is closed afterwards.
    EXPECT_TRUE(huge.status == 431 || huge.status == 414 || huge.status == 413) << huge.status;
    EXPECT_TRUE(huge.closed);
    const HttpAnswer longPath =
        RawHttp::Exchange(port_, "GET /" + QByteArray(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_GE(longPath.status, 400);
    EXPECT_TRUE(longPath.closed);
    for (const QByteArray& garbage :
         {QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16),
          QByteArray("GET\r\n\r\n"), QByteArray("GET / HTTP/9.9\r\n\r\n"),
          QByteArray("GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n")}) {
        const HttpAnswer a = RawHttp::Exchange(port_, garbage);
        EXPECT_TRUE(a.closed) << garbage.toStdString();
        // A status of 0 means the server closed without answering.
        EXPECT_TRUE(a.status == 0 || a.status >= 400) << a.status;
    }

    // A thousand connections from one address: it gets its share, the rest
    // is refused, and another client is still served.
    std::vector<std::unique_ptr<RawHttp>> crowd;
    // A thousand clients from 127.0.0.3. With a limit of 8 per address, at least 992 of them must
    // be refused.
    for (int i = 0; i < 1000; ++i) crowd.push_back(std::make_unique<RawHttp>(port_, "127.0.0.3"));
    EXPECT_TRUE(
        test::WaitFor([&] { return server_->stats().connectionsRefused >= 1000 - 8; }, 5000))
        << server_->stats().connectionsRefused;
    // Goes out from the default address, which keeps its own share despite the crowd.
    const HttpAnswer served = RawHttp::Get(port_, "/status.json");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(logLines(QStringLiteral("connection limit")), 1);
    // Clearing the vector destroys every crowd client, so the next check starts from a quiet
    // server.
    crowd.clear();

    // An event stream whose client never reads while the state keeps
    // changing: no state is queued for it beyond the one being written, and
    // once its socket is full it makes no progress and is closed.
    RawHttp stalled(port_, nullptr, 4096);
    ASSERT_TRUE(stalled.send("GET /evenements HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(test::WaitFor([&] { return server_->stats().eventStreams == 1; }, 3000));
    const qsizetype stateBytes = 64 * 1024;
    int published = 0;
    test::WaitFor(
        [&] {
            // Starts at n 2, so each state differs from the one start() published. Each state is
            // padded to 64 KiB.
            publish(++published + 1, stateBytes);
            return server_->stats().eventStreams == 0;
        },
        8000);
    EXPECT_EQ(server_->stats().eventStreams, 0) << "still open after " << published << " states";
    stalled.readAll(3000);
    EXPECT_TRUE(stalled.closed());
    // Received bytes must stay under half of what was published. For example, 20 states at 64 KiB
    // is 1310720 bytes, so fewer than 655360 must have arrived.
    EXPECT_LT(stalled.received().size(), qsizetype{published} * stateBytes / 2);

    // Each kind of trouble was logged once, however many times it happened.
    EXPECT_EQ(logLines(QStringLiteral("no complete request")), 1);
    EXPECT_EQ(logLines(QStringLiteral("idle for")), 1);
    EXPECT_GE(server_->stats().connectionsDropped, 2);
}

TEST_F(WebServerTest, StopAnswersWaitingSwitchesAndEndsStreams) {
    start();
    RawHttp stream(port_);
    ASSERT_TRUE(stream.send("GET /evenements HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    stream.readUntil([](const QByteArray& got) { return got.contains("data: "); }, 3000);
    // A switch whose answer the owner's thread has not given yet.
    RawHttp waiting(port_);
    ASSERT_TRUE(
        waiting.send("POST /sorties HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                     "Authorization: Bearer " +
                     kToken + "\r\nContent-Length: 2\r\n\r\nA1"));
    // Not reading the answer means not running the event loop either.
    ::usleep(200 * 1000);
    // Called while the switch is still waiting for the owner's thread, since the event loop has
    // not run.
    server_->stop();
    EXPECT_FALSE(server_->running());
    stream.readAll(2000);
    EXPECT_TRUE(stream.closed());
    // The waiting switch is answered 503 or its connection closed, never left hanging.
    waiting.readAll(2000);
    EXPECT_TRUE(waiting.closed());
    EXPECT_TRUE(waiting.answer().status == 0 || waiting.answer().status == 503);
    // Runs the event loop briefly, so any queued hand-over is delivered now. It must then find the
    // server stopped and not call submit.
    test::WaitForEvents(50);
    EXPECT_TRUE(submitted_.empty());  // the queued hand-over found the server gone
}

}  // namespace
}  // namespace bv5
