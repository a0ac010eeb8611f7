/*
 * Serves a status page and its assets, a server-sent event stream, a JSON status, /metrics and an
 * output-switching POST over libmicrohttpd, whose own thread calls into Core. Each request enters
 * through accessThunk and access, which match a route and check the method. Most routes are
 * answered at once; a switch gathers its body, is checked, and is handed as a command to the
 * owner's Qt thread, with its connection suspended until finishSwitch or stop resumes it. Event
 * streams are fed by nextBytes, which parks a stream when it has nothing new, while publish and
 * heartbeat bump a counter under the mutex and wake the parked streams. Trouble is logged once per
 * episode and summarised by housekeeping; start comes first and stop ends everything.
 */
#include "WebServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "WebLog.h"

namespace bv5 {

namespace {

// A kind of trouble is over once it has been quiet this long.
constexpr qint64 kQuietMs = 10'000;
// The browser's reconnection delay after the stream ends (the program stopped).
constexpr int kRetryMs = 1000;

// Sent only with text/html answers (see reply). The page may load scripts, styles and images from
// its own origin only, may not be framed, and may not set a base URL or submit forms.
constexpr const char* kContentSecurity =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Unknown has no entry in kRoutes. serve returns MHD_NO for Unknown and for Switch, because access
// handles the switch itself.
enum class Route { Page, Script, Style, Icon, Events, Status, Metrics, Switch, Unknown };

struct RouteEntry {
    const char* path;
    Route route;
    // Used only as the Allow header of a 405 answer. MethodAllowed decides on its own, so the two
    // must be kept in agreement.
    const char* methods;  // the Allow header
};
// Paths are matched by exact string equality on the URL as MHD passes it. For example, "/metrics/"
// or "/index.html" matches nothing and gets a 404.
constexpr std::array<RouteEntry, 8> kRoutes{{
    {"/", Route::Page, "GET, HEAD"},
    {"/page.js", Route::Script, "GET, HEAD"},
    {"/page.css", Route::Style, "GET, HEAD"},
    {"/icone.svg", Route::Icon, "GET, HEAD"},
    {"/evenements", Route::Events, "GET"},
    {"/status.json", Route::Status, "GET, HEAD"},
    {"/metrics", Route::Metrics, "GET, HEAD"},
    {"/sorties", Route::Switch, "POST"},
}};

// Searches the eight entries in order and returns nullptr when no path matches exactly.
const RouteEntry* FindRoute(const char* url) {
    for (const RouteEntry& entry : kRoutes) {
        if (std::strcmp(entry.path, url) == 0) return &entry;
    }
    return nullptr;
}

// Switch accepts POST only. Every other route accepts GET, and HEAD as well except for the event
// stream. For example, HEAD on /evenements gets a 405 with "Allow: GET".
bool MethodAllowed(const RouteEntry& entry, const char* method) {
    if (entry.route == Route::Switch) return std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0) return true;
    return entry.route != Route::Events && std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guessed token was right.
bool SameSecret(const QByteArray& a, const QByteArray& b) {
    // A difference in length alone makes diff nonzero. The loop still runs over the common length
    // instead of returning early on a length mismatch.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    // An empty secret never matches, not even another empty one. So when no token is configured,
    // an empty header cannot pass.
    return diff == 0 && !a.isEmpty();
}

// Returns "?" when there is no address. For families other than IPv4 and IPv6 it returns an empty
// string, because the buffer stays zeroed.
QString PeerText(const sockaddr* peer) {
    if (peer == nullptr) return QStringLiteral("?");
    char text[INET6_ADDRSTRLEN] = {};
    if (peer->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (peer->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    return QString::fromLatin1(text);
}

// One kind of trouble at a time is logged when it starts, then counted, and
// its count logged once it has been quiet for kQuietMs.
class TroubleLog {
  public:
    // The first note of a kind logs its line and keeps it as the episode's text. Later notes of
    // the same kind only count and refresh lastMs, so a flood of 404s logs a single line. The
    // warning flag chooses between warning and info level for that first line.
    void note(const QString& kind, const QString& line, bool warning) {
        QMutexLocker lock(&mutex_);
        Episode& episode = episodes_[kind];
        if (episode.count == 0) {
            episode.what = line;
            if (warning) {
                qCWarning(lcWeb).noquote() << line;
            } else {
                qCInfo(lcWeb).noquote() << line;
            }
        }
        ++episode.count;
        episode.lastMs = clock_.elapsed();
    }

    // Ends every episode that has gone untouched for kQuietMs. A summary line is logged only when
    // the episode counted more than one note, then the entry is removed, so the next note of that
    // kind starts a new episode with a fresh line. For example, timeouts at 0, 2 and 4 s are
    // reported as 3 times once closeQuiet runs at 14 s or later.
    void closeQuiet() {
        QMutexLocker lock(&mutex_);
        const qint64 now = clock_.elapsed();
        for (auto it = episodes_.begin(); it != episodes_.end();) {
            if (now - it->lastMs < kQuietMs) {
                ++it;
                continue;
            }
            if (it->count > 1) {
                qCInfo(lcWeb).noquote() << QStringLiteral("%1: %2 times in all, quiet again")
                                               .arg(it->what)
                                               .arg(it->count);
            }
            // erase returns the iterator to the next entry, so the loop does not advance the
            // iterator a second time here.
            it = episodes_.erase(it);
        }
    }

  private:
    struct Episode {
        long long count = 0;
        qint64 lastMs = 0;
        QString what;
    };
    QMutex mutex_;
    QHash<QString, Episode> episodes_;
    // Started when the log is built, so every lastMs is counted in milliseconds from that moment.
    QElapsedTimer clock_ = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
};

// A switch whose connection waits, suspended, for the owner's thread.
struct PendingSwitch {
    MHD_Connection* connection = nullptr;
    // done, status and answer are written under Core's mutex by finishSwitch or stop, and read
    // under the same mutex by access after the connection resumes.
    bool done = false;
    unsigned status = 0;
    QByteArray answer;
};

// One request's own state (MHD's per-request pointer).
struct Request {
    const RouteEntry* entry = nullptr;
    QByteArray body;
    // Set as soon as a chunk would push the body past maxBodyBytes. Chunks are still consumed
    // afterwards, and the refusal is sent only when the upload ends.
    bool tooLarge = false;
    // Set once the switch has been handed over. Its presence tells access that the next call is
    // the resumption, not a new check.
    std::shared_ptr<PendingSwitch> pending;
};

// One connection's own state (MHD's per-socket pointer): whether any request
// on it was complete enough to reach a route.
struct ConnectionState {
    // Set by access on the first call of any request. When the connection closes with this still
    // false, connectionEvent counts it as dropped.
    bool answered = false;
};

// One event stream: what is left to write of the last message, and which
// state and heartbeat it has had.
struct EventStream {
    WebServer::Core* core = nullptr;
    MHD_Connection* connection = nullptr;
    // The message being written, and how far into it MHD has read. Once offset reaches the end,
    // nextBytes builds the next message.
    QByteArray buffer;
    qsizetype offset = 0;
    // The content version and heartbeat this stream last sent, compared with Core's values to
    // decide what is new.
    quint64 version = 0;
    quint64 beat = 0;
    // The first message of a stream begins with a retry line.
    bool first = true;
    bool suspended = false;  // waiting in the server's list for publish() or heartbeat()
};
// The response's hold on a stream; the server's list of suspended streams
// holds it too, so that neither frees it under the other.
using StreamHold = std::shared_ptr<EventStream>;

}  // namespace

// Holds the server's shared state. It is owned through a shared_ptr so that queued switch lambdas
// can keep a weak_ptr and do nothing once the server is gone. MHD callbacks receive a raw Core* as
// cls.
struct WebServer::Core {
    Config config;
    Hooks hooks;
    MHD_Daemon* daemon = nullptr;
    // The port actually bound, read back from the daemon after start.
    quint16 port = 0;
    TroubleLog troubles;

    // Guards what the two threads share: the content, the suspended
    // connections and whether the server is stopping. MHD's own calls made
    // under it (suspend, resume) never call back into this file.
    QMutex mutex;
    // Stays null until the first publish; until then /status.json and /metrics answer 503.
    std::shared_ptr<const WebContent> content;
    // Bumped by every publish. A stream sends the state whenever its own version differs from this
    // one.
    quint64 version = 0;
    // Bumped by every heartbeat. An idle stream writes a comment whenever its own beat differs
    // from this one.
    quint64 beat = 0;
    // Set once, by stop. From then on nextBytes ends streams, and publish, heartbeat and new
    // switches do nothing.
    bool stopping = false;
    // Streams parked by nextBytes. Each shared_ptr here keeps its stream alive until it is
    // resumed, even if MHD has meanwhile freed the response's hold.
    std::vector<StreamHold> suspendedStreams;
    // Switches waiting for the owner's thread. finishSwitch answers one only while it is still
    // listed, so once stop has answered a switch, that answer stands.
    std::vector<std::shared_ptr<PendingSwitch>> pendingSwitches;

    // Atomic because these counters are bumped on MHD's thread and may be read by stats from
    // another thread.
    std::atomic<long long> requests{0};
    std::atomic<long long> requestsRefused{0};
    std::atomic<long long> connectionsDropped{0};
    std::atomic<long long> connectionsRefused{0};
    std::atomic<long long> switchesRefused{0};
    std::atomic<long long> eventStreams{0};

    // Set by the constructor to core_ itself, so that a lambda can capture a weak reference to
    // Core.
    std::weak_ptr<Core> self;

    // Queues one complete answer carrying the headers that every answer shares, plus the policy
    // for HTML and Allow when a value is given. persistent tells MHD that the body outlives the
    // response, which holds for config's assets, so it is not copied. Any other body is copied
    // because it may not outlive this call. Every reply counts as a request, and any status of 400
    // or more also counts as refused.
    MHD_Result reply(MHD_Connection* connection, unsigned status, const QByteArray& body,
                     const char* type, bool persistent = false, const char* allow = nullptr) {
        MHD_Response* response = MHD_create_response_from_buffer(
            static_cast<size_t>(body.size()), const_cast<char*>(body.constData()),
            persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
        // When no response can be made, MHD_NO goes back to MHD and neither counter is bumped.
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        // Compares the first 9 characters only, so "text/html; charset=utf-8" also gets the
        // policy.
        if (std::strncmp(type, "text/html", 9) == 0) {
            MHD_add_response_header(response, "Content-Security-Policy", kContentSecurity);
        }
        if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
        const MHD_Result result = MHD_queue_response(connection, status, response);
        // MHD keeps its own reference to a queued response, so releasing this one does not cancel
        // the answer.
        MHD_destroy_response(response);
        ++requests;
        if (status >= 400) ++requestsRefused;
        return result;
    }

    // Answers {"resultat":"<state>"} followed by a newline. Every caller passes one of this file's
    // fixed words, so nothing needs escaping.
    MHD_Result replyJson(MHD_Connection* connection, unsigned status, const char* state) {
        return reply(connection, status, QByteArray("{\"resultat\":\"") + state + "\"}\n",
                     "application/json");
    }

    // Counts the refusal, logs it as a warning episode keyed by the reason word, and answers with
    // that word as resultat. For example, three wrong tokens in a row give one warning line, then
    // "3 times in all" once things are quiet again.
    MHD_Result refuseSwitch(MHD_Connection* connection, unsigned status, const char* reason,
                            const QString& peer, const QString& why) {
        ++switchesRefused;
        troubles.note(QStringLiteral("switch:") + QString::fromLatin1(reason),
                      QStringLiteral("web: refused a switch from %1: %2").arg(peer, why), true);
        return replyJson(connection, status, reason);
    }

    // MHD's content reader. cls is the heap StreamHold created by openStream, and the position
    // argument is unused because the stream keeps its own offset.
    static ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
        const StreamHold& hold = *static_cast<StreamHold*>(cls);
        return hold->core->nextBytes(hold, buf, max);
    }
    // Called by MHD when the response is released. It drops the response's hold and lowers the
    // open-stream gauge; the EventStream itself lives on while suspendedStreams still holds it.
    static void freeStream(void* cls) {
        auto* hold = static_cast<StreamHold*>(cls);
        --(*hold)->core->eventStreams;
        delete hold;
    }

    // Gives MHD up to max bytes of the current message, and builds a new message once the last one
    // has been fully written. Returning 0 with the connection suspended parks the stream, and
    // END_OF_STREAM closes it after stop. For example, a new stream opened after two publishes
    // gets "retry: 1000" and the state event together in its first buffer.
    ssize_t nextBytes(const StreamHold& hold, char* buf, size_t max) {
        EventStream& stream = *hold;
        QMutexLocker lock(&mutex);
        if (stopping) return MHD_CONTENT_READER_END_OF_STREAM;
        // Called again before its suspension took effect: still nothing to send.
        if (stream.suspended) return 0;
        if (stream.offset >= stream.buffer.size()) {
            stream.buffer.clear();
            stream.offset = 0;
            if (stream.first) {
                stream.first = false;
                stream.buffer = "retry: " + QByteArray::number(kRetryMs) + "\n\n";
            }
            // When both the state and the beat have changed, the state goes out first. beat is
            // left unchanged here, so the heartbeat comment follows as the next message.
            if (content && stream.version != version) {
                stream.version = version;
                stream.buffer += "event: etat\ndata: " + content->stateJson + "\n\n";
            } else if (stream.beat != beat) {
                stream.beat = beat;
                // A line starting with ':' is an event-stream comment: the browser ignores it, but
                // it keeps traffic flowing on an idle connection.
                stream.buffer += ":\n\n";
            }
            // The stream is listed and suspended in the same locked section, so a publish cannot
            // fall between the check and the suspension and go unseen.
            if (stream.buffer.isEmpty()) {
                // Nothing new: wait, suspended, for publish() or heartbeat().
                stream.suspended = true;
                suspendedStreams.push_back(hold);
                MHD_suspend_connection(stream.connection);
                return 0;
            }
        }
        // Sends whichever is smaller: what MHD's buffer can take, or what is left of the message.
        const auto n =
            std::min<qsizetype>(static_cast<qsizetype>(max), stream.buffer.size() - stream.offset);
        std::memcpy(buf, stream.buffer.constData() + stream.offset, static_cast<size_t>(n));
        stream.offset += n;
        return n;
    }

    // The StreamHold is put on the heap to serve as MHD's cls, and freeStream frees it; if no
    // response can be made it is deleted here instead. beat starts at the current value, so a new
    // stream does not open with a heartbeat, while version starts at 0, so the current state is
    // sent.
    MHD_Result openStream(MHD_Connection* connection) {
        auto* hold = new StreamHold(std::make_shared<EventStream>());
        (*hold)->core = this;
        (*hold)->connection = connection;
        {
            QMutexLocker lock(&mutex);
            (*hold)->beat = beat;
        }
        MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096,
                                                                   &readStream, hold, &freeStream);
        if (response == nullptr) {
            delete hold;
            return MHD_NO;
        }
        // Counted only after the response exists, to match the decrement in freeStream.
        ++eventStreams;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                "text/event-stream; charset=utf-8");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        // Asks a proxy in front of the server not to buffer the stream, so events reach the page
        // as they are written.
        MHD_add_response_header(response, "X-Accel-Buffering", "no");
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        ++requests;
        return result;
    }

    // Under the mutex: every suspended stream looks again at what it may send.
    void resumeStreams() {
        for (const StreamHold& stream : suspendedStreams) {
            // Cleared first, so that nextBytes builds a new message instead of returning 0 again.
            stream->suspended = false;
            MHD_resume_connection(stream->connection);
        }
        // A resumed stream that still has nothing to send lists itself again from nextBytes.
        suspendedStreams.clear();
    }

    // Copies the pointer under the lock, so this answer keeps the content alive even if publish
    // replaces it in the meantime.
    std::shared_ptr<const WebContent> current() {
        QMutexLocker lock(&mutex);
        return content;
    }

    // Answers every route except Switch, which needs its body first. The asset bodies from config
    // are sent as persistent, so they must not change while the daemon runs.
    MHD_Result serve(MHD_Connection* connection, const RouteEntry& entry) {
        switch (entry.route) {
            case Route::Page:
                return reply(connection, MHD_HTTP_OK, config.page, "text/html; charset=utf-8",
                             true);
            case Route::Script:
                return reply(connection, MHD_HTTP_OK, config.script,
                             "text/javascript; charset=utf-8", true);
            case Route::Style:
                return reply(connection, MHD_HTTP_OK, config.style, "text/css; charset=utf-8",
                             true);
            case Route::Icon:
                return reply(connection, MHD_HTTP_OK, config.icon, "image/svg+xml", true);
            case Route::Events:
                return openStream(connection);
            case Route::Status: {
                const auto now = current();
                // 503 with the word demarrage until the first publish.
                if (!now) return replyJson(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "demarrage");
                return reply(connection, MHD_HTTP_OK, now->statusJson, "application/json");
            }
            case Route::Metrics: {
                const auto now = current();
                // Also 503 when no metrics hook was given.
                if (!now || !hooks.metrics) {
                    return reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "starting\n",
                                 "text/plain; charset=utf-8");
                }
                // The hook renders from this content snapshot together with the server's live
                // counters.
                return reply(connection, MHD_HTTP_OK, hooks.metrics(*now, stats()),
                             "text/plain; version=0.0.4; charset=utf-8");
            }
            case Route::Switch:
            case Route::Unknown:
                break;
        }
        // MHD_NO makes MHD close the connection.
        return MHD_NO;
    }

    // The checks of a complete switch request, then its hand-over.
    MHD_Result startSwitch(MHD_Connection* connection, Request& request) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        const sockaddr* peer = info != nullptr ? info->client_addr : nullptr;
        const QString peerText = PeerText(peer);
        // The checks run in a fixed order, each with its own status and word: size 413, switching
        // off 403, token 401, origin 403, sender 403, body 400. Size comes first, so an oversized
        // body is refused no matter what else it carries. The token is checked before origin and
        // sender.
        if (request.tooLarge) {
            return refuseSwitch(
                connection, MHD_HTTP_CONTENT_TOO_LARGE, "trop-long", peerText,
                QStringLiteral("body larger than %1 bytes").arg(config.maxBodyBytes));
        }
        if (config.token.isEmpty()) {
            return refuseSwitch(connection, MHD_HTTP_FORBIDDEN, "desactivee", peerText,
                                QStringLiteral("switching from the page is off (no token file)"));
        }
        const char* authorization =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        const QByteArray given =
            authorization != nullptr ? QByteArray(authorization) : QByteArray();
        // The header must start with exactly "Bearer " followed by the token; the rest is trimmed
        // before the comparison. A missing header is logged as "no token" and a wrong one as
        // "wrong token".
        if (!given.startsWith("Bearer ") || !SameSecret(given.mid(7).trimmed(), config.token)) {
            return refuseSwitch(
                connection, MHD_HTTP_UNAUTHORIZED, "jeton", peerText,
                given.isEmpty() ? QStringLiteral("no token") : QStringLiteral("wrong token"));
        }
        // A page of another site may not drive this one through the browser.
        const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
        const char* host =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (origin != nullptr) {
            const QByteArray own =
                QByteArray(config.certificate.isEmpty() ? "http://" : "https://") +
                QByteArray(host != nullptr ? host : "");
            if (own != origin) {
                return refuseSwitch(
                    connection, MHD_HTTP_FORBIDDEN, "origine", peerText,
                    QStringLiteral("foreign origin %1").arg(QString::fromLatin1(origin).left(100)));
            }
        }
        // When there is no admitSender hook, every address passes this check.
        if (hooks.admitSender && !hooks.admitSender(peer)) {
            return refuseSwitch(connection, MHD_HTTP_FORBIDDEN, "expediteur", peerText,
                                QStringLiteral("not an allowed sender ([Expediteurs])"));
        }
        // Accepts one to sixteen pairs, each a letter from A to P followed by 0 or 1, with nothing
        // between the pairs. For example, "A1b0" passes, while "A1 B0" and "Q1" do not.
        static const QRegularExpression pairs(QStringLiteral("^(?:[A-Pa-p][01]){1,16}$"));
        // The body is trimmed first, so surrounding whitespace such as a trailing newline is
        // accepted.
        const QString body = QString::fromLatin1(request.body.trimmed());
        if (!pairs.match(body).hasMatch()) {
            return refuseSwitch(connection, MHD_HTTP_BAD_REQUEST, "commande", peerText,
                                QStringLiteral("not output pairs such as A1"));
        }
        // With no submit hook or no living context object there is nowhere to send the command.
        // The answer is 503 "indisponible", and it is not counted as a refused switch.
        if (!hooks.submit || hooks.context.isNull()) {
            return replyJson(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "indisponible");
        }

        auto pending = std::make_shared<PendingSwitch>();
        pending->connection = connection;
        {
            // Listing and suspending happen under the mutex together with the stopping check.
            // Either stop sees this switch and resumes it, or this code sees stopping and answers
            // 503 at once.
            QMutexLocker lock(&mutex);
            if (stopping) return replyJson(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "arret");
            pendingSwitches.push_back(pending);
            MHD_suspend_connection(connection);
        }
        // Marks the request as handed over, so the next call to access is read as the resumption.
        request.pending = pending;
        // For example, the body "a1b0" becomes the command R8U8Out:A1B0, with the source "Web "
        // followed by the peer's address.
        const QString command = QStringLiteral("R8U8Out:") + body.toUpper();
        const QString source = QStringLiteral("Web ") + peerText;
        // Queued to the context object's thread. The lambda holds only a weak_ptr to Core, so it
        // does nothing once the server is gone; it also does nothing once stopping, because stop
        // has already answered the switch.
        QMetaObject::invokeMethod(
            hooks.context.data(),
            [weak = self, pending, command, source] {
                const std::shared_ptr<Core> core = weak.lock();
                if (!core) return;
                {
                    QMutexLocker lock(&core->mutex);
                    if (core->stopping) return;
                }
                const SwitchAdmission admission = core->hooks.submit(command, source);
                core->finishSwitch(pending, admission);
            },
            Qt::QueuedConnection);
        // MHD_YES with the connection suspended: MHD calls access again once finishSwitch or stop
        // resumes it.
        return MHD_YES;
    }

    // Runs on the owner's thread and maps the submit result to a status and a word: Queued gives
    // 202 acceptee, DroppedStopped gives 409 carte-arretee, DroppedFull gives 503 file-pleine.
    // Both this and stop remove the switch from the list under the mutex before resuming it, so
    // the connection is resumed once.
    void finishSwitch(const std::shared_ptr<PendingSwitch>& pending, SwitchAdmission admission) {
        QMutexLocker lock(&mutex);
        const auto it = std::find(pendingSwitches.begin(), pendingSwitches.end(), pending);
        if (it == pendingSwitches.end()) return;  // answered by stop()
        pendingSwitches.erase(it);
        switch (admission) {
            case SwitchAdmission::Queued:
                pending->status = MHD_HTTP_ACCEPTED;
                pending->answer = "acceptee";
                break;
            case SwitchAdmission::DroppedStopped:
                pending->status = MHD_HTTP_CONFLICT;
                pending->answer = "carte-arretee";
                break;
            case SwitchAdmission::DroppedFull:
                pending->status = MHD_HTTP_SERVICE_UNAVAILABLE;
                pending->answer = "file-pleine";
                break;
        }
        pending->done = true;
        MHD_resume_connection(pending->connection);
    }

    // MHD calls this several times for one request: first with requestState null, then once per
    // upload chunk, then with uploadSize 0 once the upload is complete, and again after a resume.
    // Every route except Switch is answered on the first call; a switch gets a Request that
    // carries its body across the calls.
    MHD_Result access(MHD_Connection* connection, const char* url, const char* method,
                      const char* uploadData, size_t* uploadSize, void** requestState) {
        auto* request = static_cast<Request*>(*requestState);
        if (request == nullptr) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            // Records that this connection carried a request that reached a route, so
            // connectionEvent will not count it as dropped.
            if (info != nullptr && info->socket_context != nullptr) {
                static_cast<ConnectionState*>(info->socket_context)->answered = true;
            }
            const RouteEntry* entry = FindRoute(url);
            if (entry == nullptr) {
                // All 404s share one info episode keyed by kind alone, so they are not logged path
                // by path. The logged path is cut to 100 characters.
                troubles.note(QStringLiteral("not-found"),
                              QStringLiteral("web: answered 404 to a request for %1")
                                  .arg(QString::fromLatin1(url).left(100)),
                              false);
                return reply(connection, MHD_HTTP_NOT_FOUND, "Page introuvable\n",
                             "text/plain; charset=utf-8");
            }
            if (!MethodAllowed(*entry, method)) {
                return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                             "M\xc3\xa9thode refus\xc3\xa9"
                             "e\n",
                             "text/plain; charset=utf-8", false, entry->methods);
            }
            // Every route except Switch is answered here on the first call; only a switch goes on
            // to collect its body.
            if (entry->route != Route::Switch) return serve(connection, *entry);
            request = new Request;
            request->entry = entry;
            *requestState = request;
            return MHD_YES;
        }
        // An upload chunk. Setting uploadSize to 0 tells MHD the chunk was taken, whether it was
        // kept or not. For example, with maxBodyBytes 64, chunks of 40 and 30 bytes keep the first
        // 40 and set tooLarge on the second.
        if (*uploadSize != 0) {
            if (request->body.size() + static_cast<qsizetype>(*uploadSize) >
                static_cast<qsizetype>(config.maxBodyBytes)) {
                request->tooLarge = true;
            } else {
                request->body.append(uploadData, static_cast<qsizetype>(*uploadSize));
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        // The upload is complete and the switch has not been handed over yet.
        if (!request->pending) return startSwitch(connection, *request);
        // Resumed: the owner's thread (or stop()) has answered.
        unsigned status = MHD_HTTP_SERVICE_UNAVAILABLE;
        QByteArray answer = "arret";
        {
            QMutexLocker lock(&mutex);
            if (request->pending->done) {
                status = request->pending->status;
                answer = request->pending->answer;
            }
        }
        // The answer is one of the fixed words set by finishSwitch or stop, or the default above.
        return replyJson(connection, status, answer.constData());
    }

    // cls is the raw Core passed to MHD_start_daemon. It stays valid while the daemon runs,
    // because the destructor stops the daemon first.
    static MHD_Result accessThunk(void* cls, MHD_Connection* connection, const char* url,
                                  const char* method, const char*, const char* uploadData,
                                  size_t* uploadSize, void** requestState) {
        return static_cast<Core*>(cls)->access(connection, url, method, uploadData, uploadSize,
                                               requestState);
    }

    // MHD's end-of-request callback. It frees the Request, if there is one, whatever the
    // termination code, and also notes a timeout as an info episode.
    static void completed(void* cls, MHD_Connection*, void** requestState,
                          MHD_RequestTerminationCode code) {
        auto* core = static_cast<Core*>(cls);
        delete static_cast<Request*>(*requestState);
        *requestState = nullptr;
        if (code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED) {
            core->troubles.note(QStringLiteral("timeout"),
                                QStringLiteral("web: closed a connection idle for %1 s (a client "
                                               "that does not send or does not read)")
                                    .arg(core->config.idleSeconds),
                                false);
        }
    }

    // Creates a ConnectionState when a connection opens. When the connection closes, it counts the
    // connection as dropped and notes it if no request on it ever reached a route.
    static void connectionEvent(void* cls, MHD_Connection*, void** socketContext,
                                MHD_ConnectionNotificationCode code) {
        auto* core = static_cast<Core*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            *socketContext = new ConnectionState;
            return;
        }
        auto* state = static_cast<ConnectionState*>(*socketContext);
        if (state != nullptr && !state->answered) {
            ++core->connectionsDropped;
            core->troubles.note(QStringLiteral("unanswered"),
                                QStringLiteral("web: closed a connection that sent no complete "
                                               "request (idle, too large or malformed)"),
                                false);
        }
        delete state;
        *socketContext = nullptr;
    }

    // MHD's external logger. It formats into 512 bytes, so longer messages are cut. Episodes are
    // keyed by the format string rather than the formatted text, so messages that differ only in
    // an address or a number count as one kind.
    static void libraryLog(void* cls, const char* format, va_list args) {
        auto* core = static_cast<Core*>(cls);
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        // Without the HTML page some lines quote: the status code says enough.
        static const QRegularExpression page(QStringLiteral("\\s*\\('<html>.*</html>'\\)"));
        const QString line = QString::fromLocal8Bit(text).trimmed().remove(page);
        // A page closed while its stream was open: the normal end of a stream.
        if (std::strstr(text, "/evenements") != nullptr &&
            std::strstr(text, "no longer available") != nullptr) {
            return;
        }
        // Refusals at a connection limit are counted and logged as warnings; every other library
        // line is logged at info level.
        const bool limit = std::strstr(format, "connection limit") != nullptr;
        if (limit) ++core->connectionsRefused;
        core->troubles.note(QStringLiteral("library:") + QString::fromLatin1(format),
                            QStringLiteral("web: ") + line, limit);
    }

    // Each atomic is read separately, so the figures are not guaranteed to come from the same
    // instant.
    WebServerStats stats() const {
        WebServerStats s;
        s.requests = requests;
        s.requestsRefused = requestsRefused;
        s.connectionsDropped = connectionsDropped;
        s.connectionsRefused = connectionsRefused;
        s.switchesRefused = switchesRefused;
        s.eventStreams = eventStreams;
        return s;
    }
};

// self lets Core hand out weak references to itself to queued switch lambdas.
WebServer::WebServer(Config config, Hooks hooks) : core_(std::make_shared<Core>()) {
    core_->config = std::move(config);
    core_->hooks = std::move(hooks);
    core_->self = core_;
}

// Stops the daemon, and with it MHD's thread, before Core can be freed.
WebServer::~WebServer() {
    stop();
}

// Builds the listening address from the configured address and port, sets MHD's options, and
// starts the daemon on its own thread. Returns false, with a line in error when one is given, if
// the daemon does not start.
bool WebServer::start(QString* error) {
    Core& core = *core_;
    sockaddr_storage address{};
    socklen_t length = 0;
    const bool v6 = core.config.address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(core.config.port);
        const Q_IPV6ADDR bytes = core.config.address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(core.config.port);
        // toIPv4Address returns the address in host order, so it is converted to network order
        // here.
        in->sin_addr.s_addr = htonl(core.config.address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    (void)length;

    // The library picks its internal thread. Suspend and resume are needed for parked streams and
    // pending switches, and error logging goes to libraryLog.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (v6) flags |= MHD_USE_IPv6;
    if (!core.config.certificate.isEmpty()) flags |= MHD_USE_TLS;

    // The logger first, so that the library logs nothing on its own.
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Core::libraryLog), &core},
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_CONNECTION_LIMIT, core.config.maxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, core.config.maxPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, core.config.idleSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT,
         static_cast<intptr_t>(core.config.maxRequestHeaderBytes), nullptr},
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Core::completed), &core},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Core::connectionEvent), &core},
    };
    // The terminating zero is added only for the start call and removed just after it, so config
    // keeps the PEM text unchanged.
    if (!core.config.certificate.isEmpty()) {
        // The library wants them as C strings.
        core.config.certificate.append('\0');
        core.config.key.append('\0');
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(core.config.certificate.constData())});
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(core.config.key.constData())});
    }
    // MHD_OPTION_ARRAY reads options until this END entry.
    options.push_back({MHD_OPTION_END, 0, nullptr});

    // The port is passed here as well as inside the MHD_OPTION_SOCK_ADDR address.
    core.daemon = MHD_start_daemon(flags, core.config.port, nullptr, nullptr, &Core::accessThunk,
                                   &core, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!core.config.certificate.isEmpty()) {
        core.config.certificate.chop(1);
        core.config.key.chop(1);
    }
    if (core.daemon == nullptr) {
        if (error != nullptr) {
            *error = QStringLiteral(
                         "cannot listen on %1 port %2 (address in use, not "
                         "this machine's, or the TLS files are not a certificate "
                         "and its key)")
                         .arg(core.config.address.toString())
                         .arg(core.config.port);
        }
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(core.daemon, MHD_DAEMON_INFO_BIND_PORT);
    // The bound port as the daemon reports it; if the daemon gives no answer, the configured port
    // is used.
    core.port = info != nullptr ? info->port : core.config.port;
    return true;
}

// Under the mutex, marks stopping, wakes every parked stream so that nextBytes ends it, and
// answers every pending switch with 503 arret before resuming it. Only after that is the daemon
// stopped. A second call does nothing, because daemon is then null.
void WebServer::stop() {
    Core& core = *core_;
    if (core.daemon == nullptr) return;
    {
        QMutexLocker lock(&core.mutex);
        core.stopping = true;
        core.resumeStreams();
        for (const auto& pending : core.pendingSwitches) {
            pending->status = MHD_HTTP_SERVICE_UNAVAILABLE;
            pending->answer = "arret";
            pending->done = true;
            MHD_resume_connection(pending->connection);
        }
        core.pendingSwitches.clear();
    }
    MHD_stop_daemon(core.daemon);
    core.daemon = nullptr;
}

bool WebServer::running() const {
    return core_->daemon != nullptr;
}

quint16 WebServer::port() const {
    return core_->port;
}

// Replaces the content and bumps version, so every stream sends the new state once. Ignored once
// stopping.
void WebServer::publish(std::shared_ptr<const WebContent> content) {
    Core& core = *core_;
    QMutexLocker lock(&core.mutex);
    if (core.stopping) return;
    core.content = std::move(content);
    ++core.version;
    core.resumeStreams();
}

// Bumps beat, so every idle stream writes one comment; how often this happens is up to the caller.
void WebServer::heartbeat() {
    Core& core = *core_;
    QMutexLocker lock(&core.mutex);
    if (core.stopping) return;
    ++core.beat;
    core.resumeStreams();
}

// Closes quiet trouble episodes and logs their summaries. Episodes end only here, so this has to
// be called again and again.
void WebServer::housekeeping() {
    core_->troubles.closeQuiet();
}

// A snapshot of the same counters that /metrics reports.
WebServerStats WebServer::stats() const {
    return core_->stats();
}

}  // namespace bv5
