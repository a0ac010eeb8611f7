/*
 * MqttProbe owns one libmosquitto handle. connect() creates it, installs four static callbacks
 * that get this as user data, starts the network thread and blocks until a CONNACK and one SUBACK
 * per filter arrive. Those callbacks run on libmosquitto's thread and write connackRc_, subacks_,
 * lastPublished_ and messages_ under mutex_. The test thread reads the same fields through the
 * accessors and WaitFor polls, under the same mutex. disconnect() stops the thread before
 * destroying the handle and resets the handshake state, so a later connect starts fresh.
 */
#pragma once
// An MQTT client of the tests' own, as an automation system or an operator's
// mosquitto_sub would be: libmosquitto on its own network thread
// (mosquitto_loop_start), independent of the program's client. It keeps every
// message it gets, with its retain flag and when it came, and publishes what
// a test sends.

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "WaitFor.h"

namespace bv5::test {

class MqttProbe {
  public:
    using Clock = std::chrono::steady_clock;
    struct Message {
        QString topic;
        QByteArray payload;
        bool retained = false;
        Clock::time_point at;
    };

    MqttProbe() {
        mosquitto_lib_init();
        // The process id plus a per-process serial gives each probe its own client id, such as
        // test-probe-1234-1 and then test-probe-1234-2. A broker drops the older connection when a
        // second one uses the same id.
        static int serial = 0;
        id_ = QStringLiteral("test-probe-%1-%2").arg(::getpid()).arg(++serial).toUtf8();
    }
    ~MqttProbe() { disconnect(); }
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // Connects and subscribes (QoS 1); false after ADD_FAILURE when the
    // broker does not accept or acknowledge within 5 s.
    bool connect(const QString& host, quint16 port,
                 const QStringList& filters = {QStringLiteral("#")}) {
        disconnect();
        // Clean session on. this goes in as user data and the callbacks cast it back, so the
        // object must stay where it is; copying is deleted, and with it moving.
        mosq_ = mosquitto_new(id_.constData(), true, this);
        if (mosq_ == nullptr) {
            ADD_FAILURE() << "mosquitto_new failed";
            return false;
        }
        // Small packets go out without Nagle's delay.
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            auto* p = static_cast<MqttProbe*>(self);
            std::lock_guard lock(p->mutex_);
            // 0 means accepted; any other code keeps the wait below false until it times out.
            p->connackRc_ = rc;
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* p = static_cast<MqttProbe*>(self);
            std::lock_guard lock(p->mutex_);
            // Each SUBACK counts once, whatever QoS it grants.
            ++p->subacks_;
        });
        mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
            auto* p = static_cast<MqttProbe*>(self);
            std::lock_guard lock(p->mutex_);
            // Only the newest acknowledged message id is kept; publish() waits for its own id to
            // show here.
            p->lastPublished_ = mid;
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* p = static_cast<MqttProbe*>(self);
                // The payload is copied because libmosquitto owns m only for the callback. The
                // arrival time is taken on the network thread, before the lock.
                Message message{QString::fromUtf8(m->topic),
                                QByteArray(static_cast<const char*>(m->payload), m->payloadlen),
                                m->retain, Clock::now()};
                std::lock_guard lock(p->mutex_);
                p->messages_.push_back(std::move(message));
            });
        // Blocking connect with a 60 s keepalive, then the network thread starts; either failing
        // leaves mosq_ set for the next disconnect() to release.
        if (mosquitto_connect(mosq_, host.toUtf8().constData(), port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
            ADD_FAILURE() << "the probe cannot connect to " << host.toStdString() << ':' << port;
            return false;
        }
        for (const QString& f : filters) {
            // Each filter is requested at QoS 1. Return codes are not checked: a refused request
            // simply leaves one SUBACK missing, and the wait below fails.
            mosquitto_subscribe(mosq_, nullptr, f.toUtf8().constData(), 1);
        }
        // The default {"#"} expects one SUBACK.
        const auto expected = filters.size();
        if (!WaitFor(
                [&] {
                    std::lock_guard lock(mutex_);
                    return connackRc_ == 0 && subacks_ >= expected;
                },
                5000)) {
            ADD_FAILURE() << "the broker did not accept the probe and its subscriptions";
            return false;
        }
        return true;
    }

    void disconnect() {
        if (mosq_ == nullptr) return;
        // Disconnect first, then join the network thread (force), so that no callback touches this
        // after mosquitto_destroy.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        std::lock_guard lock(mutex_);
        connackRc_ = -1;
        subacks_ = 0;
    }

    // QoS 1 by default; waits until the broker has it (QoS 1: its
    // acknowledgement; QoS 0: the message written).
    void publish(const QString& topic, const QByteArray& payload, bool retain, int qos = 1) {
        // An ASSERT failure returns from publish() only; the calling test keeps running unless it
        // checks HasFatalFailure.
        ASSERT_NE(mosq_, nullptr);
        int mid = 0;
        ASSERT_EQ(
            mosquitto_publish(mosq_, &mid, topic.toUtf8().constData(),
                              static_cast<int>(payload.size()), payload.constData(), qos, retain),
            MOSQ_ERR_SUCCESS);
        ASSERT_TRUE(WaitFor(
            [&] {
                std::lock_guard lock(mutex_);
                return lastPublished_ == mid;
            },
            5000))
            << "the broker did not take " << topic.toStdString();
    }

    std::vector<Message> messages() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers iterate without holding the lock while the network thread
        // keeps appending.
        return messages_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }
    // The last payload of each topic.
    std::map<QString, QByteArray> latest() const {
        std::map<QString, QByteArray> last;
        // Messages are in arrival order, so a later payload overwrites an earlier one for the same
        // topic.
        for (const Message& m : messages()) last[m.topic] = m.payload;
        return last;
    }
    std::optional<Message> last(const QString& topic) const {
        std::lock_guard lock(mutex_);
        // Searches from the newest message backwards.
        for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
            if (it->topic == topic) return *it;
        }
        return std::nullopt;
    }
    // Waits until the last payload of topic is payload.
    bool waitFor(const QString& topic, const QByteArray& payload, int timeoutMs) const {
        return WaitFor(
            [&] {
                // Only the newest message on topic counts: a matching payload followed by a
                // different one does not satisfy the wait.
                const auto m = last(topic);
                return m && m->payload == payload;
            },
            timeoutMs);
    }

  private:
    // Kept as a byte array so that constData() stays valid for mosquitto_new.
    QByteArray id_;
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    // -1 until a CONNACK arrives, and again after disconnect().
    int connackRc_ = -1;
    qsizetype subacks_ = 0;
    int lastPublished_ = 0;
    std::vector<Message> messages_;
};

}  // namespace bv5::test
