/*
 * Connects the program's state to MQTT. show() writes the card, inputs, outputs and discovery
 * messages into the outbox the client publishes from, and compares each view with the last one so
 * only changes are set again. Messages from the client arrive in arrived(). A fresh birth message
 * starts a delayed republish; any other message is parsed as a command and refused if retained,
 * muted while commands are off, or rejected if unreadable, before command() is emitted. Refusals
 * are counted per kind and logged once per kind and topic, for up to kMaxLoggedTopics keys.
 */
#include "MqttBridge.h"

#include <QRandomGenerator>

#include "InboundMessages.h"
#include "MqttLog.h"
#include "MqttOutbox.h"

namespace bv5 {

MqttBridge::MqttBridge(const MqttSettings& settings, QString version, QObject* parent)
    : QObject(parent),
      settings_(settings),
      version_(std::move(version)),
      topics_(settings.prefix),
      outbox_(std::make_shared<MqttOutbox>()) {
    // Only the bridge's copy is wiped. The client below is built from the caller's settings, so it
    // still receives the password.
    settings_.password.fill('\0');
    settings_.password.clear();
    QStringList subscriptions = topics_.commandFilters();
    // With discovery on, the automation system's status topic is subscribed as well, for its birth
    // messages.
    if (settings_.discovery) subscriptions << settings_.discoveryPrefix + QStringLiteral("/status");
    client_ = std::make_unique<MqttClient>(settings, outbox_, subscriptions);
    connect(client_.get(), &MqttClient::messageArrived, this, &MqttBridge::arrived);
    birth_.setSingleShot(true);
    connect(&birth_, &QTimer::timeout, this, &MqttBridge::republish);
    // Set before any connection, so availability goes out with the first publishing after the
    // broker accepts.
    outbox_->set(topics_.status(), kMqttOnline);
}

MqttBridge::~MqttBridge() = default;

void MqttBridge::start() {
    qCInfo(lcMqtt, "mqtt: broker %s, topics %s/..., commands %s, discovery %s",
           qUtf8Printable(settings_.broker()), qUtf8Printable(settings_.prefix),
           settings_.commands ? "on" : "off",
           settings_.discovery ? qUtf8Printable(settings_.discoveryPrefix) : "off");
    client_->start();
}

void MqttBridge::stop() {
    birth_.stop();
    client_->stop();
}

void MqttBridge::show(const MqttView& view) {
    // On the first call the comparisons with the empty shown_ are bypassed, so every topic is set
    // once.
    const bool first = !shownOnce_;
    shownOnce_ = true;
    outbox_->set(topics_.card(), view.card.toUtf8());
    // The discovery entities depend only on the input and output counts, so they are sent again
    // only when a count changes.
    if (settings_.discovery && (first || view.inputBits.size() != shown_.inputBits.size() ||
                                view.outputBits.size() != shown_.outputBits.size())) {
        for (const MqttMessage& m :
             DiscoveryMessages(settings_, static_cast<int>(view.inputBits.size()),
                               static_cast<int>(view.outputBits.size()), version_)) {
            outbox_->set(m.topic, m.payload);
        }
    }
    // Inputs not read yet are not shown: their last retained state stays.
    if (!view.inputBits.isEmpty() && (first || view.inputBits != shown_.inputBits)) {
        // Each input before the whole word: of a change's messages the
        // broker may hold back all but the first (Nagle's algorithm on its
        // sockets, Debian's default), and the inputs' own topics matter most.
        for (qsizetype n = 0; n < view.inputBits.size(); ++n) {
            outbox_->set(topics_.input(static_cast<int>(n)), OnOff(view.inputBits.at(n)));
        }
        outbox_->set(topics_.inputs(), InputsPayload(view.inputBits));
    }
    if (!view.outputBits.isEmpty() && (first || view.outputBits != shown_.outputBits)) {
        for (qsizetype n = 0; n < view.outputBits.size(); ++n) {
            outbox_->set(topics_.output(static_cast<int>(n)), OnOff(view.outputBits.at(n)));
        }
    }
    // shown_ is also what arrived() uses for the number of outputs that a command may address.
    shown_ = view;
}

MqttStatus MqttBridge::status() const {
    MqttStatus s;
    s.broker = settings_.broker();
    s.prefix = settings_.prefix;
    s.commandsOn = settings_.commands;
    s.link = client_->status();
    s.commands = commands_;
    s.refusedRetained = refusedRetained_;
    s.ignoredOff = ignoredOff_;
    s.invalid = invalid_;
    return s;
}

void MqttBridge::arrived(const QString& topic, const QByteArray& payload, bool retained) {
    if (settings_.discovery && topic == settings_.discoveryPrefix + QStringLiteral("/status")) {
        // A retained birth is replayed at every connection, which sends
        // everything anyway.
        if (!retained && payload.trimmed() == kMqttOnline && !birth_.isActive()) {
            // The delay is between 500 and 999 ms; births arriving while the timer runs start
            // nothing more.
            birth_.start(kBirthDelayMs + QRandomGenerator::global()->bounded(kBirthDelayMs));
        }
        return;
    }
    const MqttCommand c =
        ParseCommand(topics_, topic, payload, static_cast<int>(shown_.outputBits.size()));
    // Topics that are not commands are dropped before any counter moves.
    if (c.kind == MqttCommand::Kind::NotACommand) return;
    // The checks run in order, so a retained command counts as refusedRetained even while commands
    // are off, and an unreadable one counts as invalid only when commands are on.
    if (retained) {
        refuse(QStringLiteral("retained ") + topic, refusedRetained_,
               QStringLiteral("it was delivered retained (commands are never taken from retained "
                              "messages; publish them without the retain flag)"));
        return;
    }
    if (!settings_.commands) {
        ++ignoredOff_;
        if (!offLogged_) {
            offLogged_ = true;
            qCWarning(lcMqtt,
                      "mqtt: a command on %s was ignored: commands are off ([MQTT] "
                      "Commandes=0); further ones are counted, not logged",
                      qUtf8Printable(topic));
        }
        return;
    }
    if (c.kind == MqttCommand::Kind::Invalid) {
        refuse(QStringLiteral("invalid ") + topic, invalid_, c.problem);
        return;
    }
    ++commands_;
    if (c.kind == MqttCommand::Kind::Outputs) {
        Q_EMIT command(QStringLiteral("R8U8Out:") + c.pairs);
    } else {
        Q_EMIT command(OutputSwitchCommand(c.output, c.on));
    }
}

void MqttBridge::refuse(const QString& key, long long& counter, const QString& why) {
    ++counter;
    // Once 64 keys are recorded, refusals on new keys are only counted.
    if (loggedTopics_.size() >= kMaxLoggedTopics || loggedTopics_.contains(key)) return;
    loggedTopics_.insert(key);
    // Drops the kind word: "retained a/b" gives "a/b", and any spaces inside the topic are kept.
    const QString topic = key.section(u' ', 1);
    qCWarning(lcMqtt,
              "mqtt: a command on %s was not applied: %s; further ones on this topic are "
              "counted, not logged",
              qUtf8Printable(topic), qUtf8Printable(why));
}

void MqttBridge::republish() {
    // Marks every topic for resending; the client's thread takes them from the outbox.
    outbox_->markAll();
}

}  // namespace bv5
