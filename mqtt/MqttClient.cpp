/*
 * Runs the MQTT connection on a detached thread with libmosquitto. MqttClient starts and stops
 * that thread, and a Worker loops over connection attempts, each with a handle of its own, polling
 * the socket and an eventfd that the outbox and stop() write to. Once the broker accepts, the
 * worker subscribes, marks the whole outbox and publishes marked topics within a window of
 * unconfirmed sends. A failure destroys the handle and schedules a retry with doubling, jittered
 * backoff. Counters and the client pointer sit in Shared under its mutex, and results reach the
 * window's thread only through queued calls made by post().
 */
#include "MqttClient.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "MqttLog.h"
#include "MqttOutbox.h"

namespace bv5 {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Whichever worker thread runs first initialises the library, once per process.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// A duration of 12.34 s gives "12.3 s".
QString Seconds(Clock::duration d) {
    return QString::number(std::chrono::duration<double>(d).count(), 'f', 1) + QStringLiteral(" s");
}

}  // namespace

// What the window's thread and the client's thread share. The thread holds it
// too, so that a thread left running at the stop finds it whole.
struct MqttClient::Shared {
    // Worker::s_ refers to this copy, so it lives exactly as long as Shared.
    MqttSettings settings;
    std::shared_ptr<MqttOutbox> outbox;
    QStringList subscriptions;
    QString willTopic;

    // An eventfd that ends the worker's poll early; if it is -1, wake() does nothing and the
    // worker relies on its one-second poll timeouts.
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    // Messages queued to the window's thread but not yet emitted; arrived() drops new ones at
    // kMaxPending.
    std::atomic<int> pending{0};

    mutable std::mutex mutex;
    std::condition_variable endedCondition;
    bool ended = false;
    MqttClient* client = nullptr;  // null once it is destroyed
    MqttLinkStatus status;

    // Runs when the last holder, the client or the thread, lets go.
    ~Shared() {
        settings.password.fill('\0');
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void wake() const {
        const std::uint64_t one = 1;
        if (wakeFd < 0) return;
        // Adds 1 to the eventfd counter; any count above zero makes it readable, so the result is
        // not needed.
        [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }

    // Runs f on the window's thread, with the client, if it still exists.
    template <typename F>
    void post(F f) {
        // The lock keeps the destructor from clearing client between the check and the queueing;
        // Qt discards a queued call whose context object is deleted before it runs.
        std::lock_guard lock(mutex);
        if (client == nullptr) return;
        MqttClient* c = client;
        QMetaObject::invokeMethod(
            c, [c, f = std::move(f)] { f(c); }, Qt::QueuedConnection);
    }
};

// The client's thread: one connection at a time, each with a handle of its own.
class MqttClient::Worker {
  public:
    // The generator is seeded once and used only for the retry jitter.
    explicit Worker(std::shared_ptr<Shared> shared)
        : shared_(std::move(shared)), s_(shared_->settings), random_(std::random_device{}()) {}

    void run() {
        InitLibrary();
        // Without a handle, the loop waits in slices of at most a second until nextAttempt_ and
        // then tries again; with a handle, it serves the connection.
        while (!shared_->stopping.load()) {
            if (mosq_ == nullptr) {
                const auto now = Clock::now();
                if (now < nextAttempt_) {
                    waitWake(nextAttempt_ - now);
                    continue;
                }
                attempt();
                continue;
            }
            turn();
        }
        // ended is set under the mutex and signalled, which releases stop() if it is still
        // waiting.
        goodbye();
        destroy();
        std::lock_guard lock(shared_->mutex);
        shared_->ended = true;
        shared_->endedCondition.notify_all();
    }

  private:
    // libmosquitto's callbacks, on this thread, from inside its calls.
    static void OnConnect(mosquitto*, void* self, int rc) {
        static_cast<Worker*>(self)->connectAnswered(rc);
    }
    static void OnDisconnect(mosquitto*, void* self, int rc) {
        auto* w = static_cast<Worker*>(self);
        // Success means a disconnection this side asked for; a reason already given by an earlier
        // callback is kept.
        if (rc == MOSQ_ERR_SUCCESS || !w->why_.isEmpty()) return;
        if (rc == MOSQ_ERR_KEEPALIVE) {
            // The library's own watch: nothing came from the broker in time.
            w->why_ = w->accepted_ ? QStringLiteral("the broker stopped answering (keepalive %1 s)")
                                         .arg(w->s_.keepaliveSeconds)
                                   : w->noAnswer();
        } else {
            w->why_ = ErrorText(rc);
        }
    }
    static void OnPublish(mosquitto*, void* self, int) {
        auto* w = static_cast<Worker*>(self);
        // Each completed publish frees a place in the send window; the count is never taken below
        // 0.
        w->inflight_ = std::max(0, w->inflight_ - 1);
        std::lock_guard lock(w->shared_->mutex);
        ++w->shared_->status.published;
    }
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
        static_cast<Worker*>(self)->arrived(m);
    }
    static void OnLog(mosquitto*, void* self, int level, const char* text) {
        // The library says why TLS failed only here.
        if ((level & MOSQ_LOG_ERR) != 0) {
            // Only the last error line is kept; failed() appends it to the reason of a TLS attempt
            // that was not accepted.
            static_cast<Worker*>(self)->libraryError_ = QString::fromUtf8(text);
        }
    }

    static QString ErrorText(int rc) {
        // errno is read here, straight after the failing library call.
        if (rc == MOSQ_ERR_ERRNO) return QString::fromLocal8Bit(std::strerror(errno));
        return QString::fromUtf8(mosquitto_strerror(rc));
    }

    void attempt() {
        why_.clear();
        libraryError_.clear();
        // Clean session; this Worker is the user data that the static callbacks cast back.
        mosq_ = mosquitto_new(s_.clientId.toUtf8().constData(), true, this);
        if (mosq_ == nullptr) {
            failed(QStringLiteral("the client library could not be set up"));
            return;
        }
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        const QByteArray will = shared_->willTopic.toUtf8();
        // Will: a retained "offline" at QoS 1 that the broker publishes if the connection ends
        // without goodbye().
        mosquitto_will_set(mosq_, will.constData(), static_cast<int>(kMqttOfflineText.size()),
                           kMqttOfflineText.data(), 1, true);
        if (!s_.user.isEmpty()) {
            // A password is passed only when it is non-empty; otherwise null.
            mosquitto_username_pw_set(mosq_, s_.user.toUtf8().constData(),
                                      s_.password.isEmpty() ? nullptr : s_.password.constData());
        }
        if (s_.tls) {
            int rc = MOSQ_ERR_SUCCESS;
            if (s_.caFile.isEmpty()) {
                // Without a CA file, the system's certificate store is used.
                rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            } else {
                rc = mosquitto_tls_set(mosq_, s_.caFile.toLocal8Bit().constData(), nullptr, nullptr,
                                       nullptr, nullptr);
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                failed(QStringLiteral("TLS set-up: ") + ErrorText(rc));
                return;
            }
        }
        mosquitto_connect_callback_set(mosq_, &OnConnect);
        mosquitto_disconnect_callback_set(mosq_, &OnDisconnect);
        mosquitto_publish_callback_set(mosq_, &OnPublish);
        mosquitto_message_callback_set(mosq_, &OnMessage);
        mosquitto_log_callback_set(mosq_, &OnLog);

        // Start of the connect deadline that turn() checks until the broker accepts.
        attemptStart_ = Clock::now();
        // Resolves the host name here, on this thread; the TCP connection and
        // the TLS handshake go on in turn().
        const int rc = mosquitto_connect_async(mosq_, s_.host.toUtf8().constData(), s_.port,
                                               s_.keepaliveSeconds);
        // Any failure here destroys the handle and schedules the next attempt.
        if (rc != MOSQ_ERR_SUCCESS) failed(ErrorText(rc));
    }

    // One wait on the connection and the wake-up, and what follows from it.
    void turn() {
        const int fd = mosquitto_socket(mosq_);
        if (fd < 0) {
            failed(QStringLiteral("the connection closed"));
            return;
        }
        const auto now = Clock::now();
        // The one-second cap lets loop_misc keep its keepalive work going; before acceptance the
        // wait is cut to the deadline, for example 300 ms when that is all that remains.
        auto timeout = milliseconds(1000);
        if (!accepted_) {
            const auto deadline = attemptStart_ + connectWait();
            if (now >= deadline) {
                failed(noAnswer());
                return;
            }
            timeout = std::min(timeout, std::chrono::ceil<milliseconds>(deadline - now));
        }
        pollfd fds[2] = {
            {fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
            {shared_->wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
        // On EINTR the revents stay 0, so the turn just runs loop_misc and continues.
        if (ready < 0 && errno != EINTR) {
            failed(QStringLiteral("poll: ") + QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        if (fds[1].revents & POLLIN) drainWake();
        int rc = MOSQ_ERR_SUCCESS;
        // Error and hangup are read too, so the library sees the closure and reports it.
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 1);
        // The read may have closed the socket, so it is checked again before writing.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && (fds[0].revents & POLLOUT)) {
            rc = mosquitto_loop_write(mosq_, 1);
            // A TLS handshake that waited to write goes on through the read.
            if (rc == MOSQ_ERR_SUCCESS && s_.tls && !accepted_) rc = mosquitto_loop_read(mosq_, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0) rc = mosquitto_loop_misc(mosq_);
        // A socket closed with no error code still ends the connection; failed() prefers a reason
        // given by the callbacks.
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
            failed(rc == MOSQ_ERR_SUCCESS ? QStringLiteral("the connection closed")
                                          : ErrorText(rc));
            return;
        }
        // Nothing is published until the broker has accepted the connection.
        if (accepted_) {
            send();
            noteSteady();
        }
    }

    QString noAnswer() const {
        return QStringLiteral("no answer to the connection within %1 s").arg(connectWait().count());
    }

    std::chrono::seconds connectWait() const {
        // The keepalive time, but no more than kMaxConnectWait.
        return std::min(std::chrono::seconds(s_.keepaliveSeconds), kMaxConnectWait);
    }

    // Hands the marked topics to the library, as many as the window allows.
    void send() {
        MqttOutbox::Message m;
        // At most kWindow publishes await OnPublish at once; each is QoS 0, retained as the outbox
        // says.
        while (inflight_ < kWindow && shared_->outbox->take(m)) {
            const QByteArray topic = m.topic.toUtf8();
            const int rc = mosquitto_publish(mosq_, nullptr, topic.constData(),
                                             static_cast<int>(m.payload.size()),
                                             m.payload.constData(), 0, m.retain);
            if (rc != MOSQ_ERR_SUCCESS) {
                // The next connection sends everything again.
                failed(ErrorText(rc));
                return;
            }
            ++inflight_;
        }
    }

    void connectAnswered(int rc) {
        // The disconnection that follows ends in failed(), which reports this reason.
        if (rc != 0) {
            why_ = QStringLiteral("the broker refused the connection: ") +
                   QString::fromUtf8(mosquitto_connack_string(rc));
            return;
        }
        accepted_ = true;
        const auto now = Clock::now();
        upSince_ = now;
        // The backoff resets only when the broker accepts, not when an attempt starts.
        backoff_ = kFirstRetry;
        std::vector<QByteArray> topics;
        for (const QString& s : shared_->subscriptions) topics.push_back(s.toUtf8());
        // Each subscription uses QoS 1.
        for (const QByteArray& t : topics) mosquitto_subscribe(mosq_, nullptr, t.constData(), 1);
        // Every acceptance republishes everything, retained state included.
        shared_->outbox->markAll();
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const bool peerKnown = ::getpeername(mosquitto_socket(mosq_),
                                             reinterpret_cast<sockaddr*>(&peer), &length) == 0;
        {
            std::lock_guard lock(shared_->mutex);
            MqttLinkStatus& st = shared_->status;
            // reconnects counts each acceptance after the first.
            if (everConnected_) ++st.reconnects;
            st.connected = true;
            st.connectedSince = QDateTime::currentDateTime();
            st.peer = peer;
            st.peerKnown = peerKnown;
        }
        if (!everConnected_) {
            qCInfo(lcMqtt, "mqtt: connected to %s as %s", qUtf8Printable(s_.broker()),
                   qUtf8Printable(s_.clientId));
            everConnected_ = true;
            // The first connection is logged here, so noteSteady() does not log it as a recovery.
            steadyLogged_ = true;
        }
        shared_->post([](MqttClient* c) { Q_EMIT c->connected(); });
    }

    void arrived(const mosquitto_message* m) {
        // Read once, so counting and the drop decision use the same value.
        const int pending = shared_->pending.load();
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->status.received;
            // Dropped messages are also counted as received.
            if (pending >= kMaxPending) ++shared_->status.dropped;
        }
        if (pending >= kMaxPending) {
            if (!dropping_) {
                dropping_ = true;
                // The count before this message, so the later summary includes it.
                droppedBefore_ = status().dropped - 1;
                qCWarning(lcMqtt,
                          "mqtt: messages arrive faster than they are handled; those "
                          "beyond %d waiting are dropped; logged again once they are not",
                          kMaxPending);
            }
            return;
        }
        // Normal handling is logged again only once the queue is below half of kMaxPending, which
        // keeps the two messages from alternating.
        if (dropping_ && pending < kMaxPending / 2) {
            dropping_ = false;
            qCInfo(lcMqtt, "mqtt: messages are handled as they arrive again; %lld were dropped",
                   status().dropped - droppedBefore_);
        }
        QString topic = QString::fromUtf8(m->topic);
        // Copied, since the library's message does not outlive this callback.
        QByteArray payload(static_cast<const char*>(m->payload), m->payloadlen);
        const bool retained = m->retain;
        // Raised here and lowered on the window's thread just before the signal.
        ++shared_->pending;
        auto shared = shared_;
        shared_->post([shared, topic = std::move(topic), payload = std::move(payload),
                       retained](MqttClient* c) {
            --shared->pending;
            Q_EMIT c->messageArrived(topic, payload, retained);
        });
    }

    MqttLinkStatus status() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->status;
    }

    // The attempt failed or the connection ended: the handle goes, and the
    // next attempt waits its turn.
    void failed(QString why) {
        // A reason given by the library's callbacks takes precedence over the caller's.
        if (!why_.isEmpty()) why = why_;
        if (!libraryError_.isEmpty() && s_.tls && !accepted_) {
            why += QStringLiteral(" (") + libraryError_ + u')';
        }
        const bool wasAccepted = accepted_;
        destroy();
        const auto now = Clock::now();
        {
            std::lock_guard lock(shared_->mutex);
            shared_->status.connected = false;
            shared_->status.connectedSince = QDateTime();
            shared_->status.lastError = why;
        }
        // connectionLost only follows a connection that had been accepted.
        if (wasAccepted) shared_->post([](MqttClient* c) { Q_EMIT c->connectionLost(); });
        // Only the first failure of a run is logged; the rest are counted in troubles_ until
        // noteSteady().
        if (downLogged_) {
            ++troubles_;
        } else {
            downLogged_ = true;
            steadyLogged_ = false;
            downSince_ = now;
            troubles_ = 1;
            if (wasAccepted) {
                qCWarning(lcMqtt,
                          "mqtt: connection to %s lost: %s - reconnecting; logged again once "
                          "it holds",
                          qUtf8Printable(s_.broker()), qUtf8Printable(why));
            } else {
                qCWarning(lcMqtt,
                          "mqtt: cannot connect to %s: %s - retrying, at most %lld s apart; "
                          "logged again once connected",
                          qUtf8Printable(s_.broker()), qUtf8Printable(why),
                          static_cast<long long>(kMaxRetry.count() / 1000));
            }
        }
        // Jitter: a random part of up to half the wait is cut.
        std::uniform_real_distribution<double> part(0.5, 1.0);
        // With a backoff of 2000 ms the wait is 1000 to 2000 ms, and the next backoff becomes 4000
        // ms, capped at kMaxRetry.
        const auto wait = std::chrono::duration_cast<milliseconds>(backoff_ * part(random_));
        nextAttempt_ = now + wait;
        backoff_ = std::min(backoff_ * 2, kMaxRetry);
    }

    // A connection after trouble is logged once it has held kSteady.
    void noteSteady() {
        // The summary gives the troubles counted and the time from the first failure to this
        // connection.
        if (!downLogged_ || steadyLogged_ || Clock::now() - upSince_ < kSteady) return;
        qCInfo(lcMqtt,
               "mqtt: connected to %s again, holding; %lld failed attempts or dropped "
               "connections in %s",
               qUtf8Printable(s_.broker()), troubles_,
               qUtf8Printable(Seconds(upSince_ - downSince_)));
        downLogged_ = false;
        steadyLogged_ = true;
    }

    // At the stop: offline, then a clean disconnection, within the grace.
    void goodbye() {
        if (mosq_ == nullptr || !accepted_) return;
        const QByteArray will = shared_->willTopic.toUtf8();
        // Sent explicitly, since a clean disconnection keeps the broker from publishing the will.
        mosquitto_publish(mosq_, nullptr, will.constData(),
                          static_cast<int>(kMqttOfflineText.size()), kMqttOfflineText.data(), 1,
                          true);
        mosquitto_disconnect(mosq_);
        const auto deadline = Clock::now() + kStopGrace;
        // Pumps the socket until the library closes it, kStopGrace runs out, or a poll times out
        // or fails.
        while (mosquitto_socket(mosq_) >= 0 && Clock::now() < deadline) {
            pollfd p{mosquitto_socket(mosq_),
                     static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
            int rc = MOSQ_ERR_SUCCESS;
            if (p.revents & POLLOUT) rc = mosquitto_loop_write(mosq_, 1);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 &&
                (p.revents & (POLLIN | POLLERR | POLLHUP))) {
                rc = mosquitto_loop_read(mosq_, 1);
            }
            if (rc != MOSQ_ERR_SUCCESS) break;
        }
    }

    void destroy() {
        // accepted_ and inflight_ are reset together with the handle.
        if (mosq_ != nullptr) mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        accepted_ = false;
        inflight_ = 0;
    }

    void waitWake(Clock::duration d) {
        pollfd p{shared_->wakeFd, POLLIN, 0};
        const auto ms = std::max<long long>(std::chrono::ceil<milliseconds>(d).count(), 0);
        // The wait never exceeds a second, so stopping is noticed even without a wake.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000))) > 0) drainWake();
    }

    void drainWake() {
        std::uint64_t count = 0;
        // Reading an eventfd resets its counter to 0.
        [[maybe_unused]] auto n = ::read(shared_->wakeFd, &count, sizeof count);
    }

    static constexpr std::string_view kMqttOfflineText{"offline"};

    std::shared_ptr<Shared> shared_;
    // Refers to Shared::settings, which the held shared_ keeps alive.
    const MqttSettings& s_;
    std::mt19937 random_;
    mosquitto* mosq_ = nullptr;
    bool accepted_ = false;  // the broker accepted this connection
    int inflight_ = 0;
    QString why_;           // what the library's callbacks said of the end
    QString libraryError_;  // the library's last error line
    Clock::time_point attemptStart_;
    Clock::time_point nextAttempt_;
    Clock::time_point upSince_;
    Clock::time_point downSince_;
    milliseconds backoff_ = kFirstRetry;
    bool everConnected_ = false;
    bool downLogged_ = false;
    bool steadyLogged_ = false;
    long long troubles_ = 0;
    bool dropping_ = false;
    long long droppedBefore_ = 0;
};

// The eventfd is non-blocking, so draining and waking never block either thread.
MqttClient::MqttClient(const MqttSettings& settings, std::shared_ptr<MqttOutbox> outbox,
                       QStringList subscriptions, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->settings = settings;
    shared_->outbox = std::move(outbox);
    shared_->subscriptions = std::move(subscriptions);
    shared_->willTopic = settings.prefix + QStringLiteral("/status");
    shared_->client = this;
    shared_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::weak_ptr<Shared> weak = shared_;
    // The outbox holds only a weak reference, so it does not keep Shared alive; once Shared is
    // gone a wake does nothing.
    shared_->outbox->setWake([weak] {
        if (auto s = weak.lock()) s->wake();
    });
}

MqttClient::~MqttClient() {
    // After the stop, client is cleared under the mutex, so the worker's later posts are dropped.
    stop();
    std::lock_guard lock(shared_->mutex);
    shared_->client = nullptr;
}

void MqttClient::start() {
    if (started_) return;
    started_ = true;
    // The detached thread holds its own shared_ and keeps its Worker on its stack.
    std::thread([shared = shared_] { Worker(shared).run(); }).detach();
}

void MqttClient::stop() {
    // The exchange makes any repeated stop return at once; the wait lasts at most a second, after
    // which a thread still running keeps its Shared.
    if (!started_ || shared_->stopping.exchange(true)) return;
    shared_->wake();
    std::unique_lock lock(shared_->mutex);
    shared_->endedCondition.wait_for(lock, std::chrono::seconds(1),
                                     [this] { return shared_->ended; });
}

// A copy taken under the mutex, since the worker updates the counters.
MqttLinkStatus MqttClient::status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

}  // namespace bv5
