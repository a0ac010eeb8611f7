/*
 * Joins the status board to the bridge. Each change signal of the board calls show(), which takes
 * a snapshot and hands the bridge a view of the card state, the input bits and the output bits.
 * Commands the bridge reports go to the inbox only after the sender check on the broker's address.
 * addTo copies the bridge's state and counters into every snapshot. The constructor registers the
 * object as a part of the board, and the destructor removes it before stopping the bridge.
 */
#include "MqttInterface.h"

#include "Inbox.h"
#include "Messaging.h"
#include "MqttBridge.h"

namespace bv5 {

MqttInterface::MqttInterface(const MqttSettings& settings, StatusBoard& board, Inbox& inbox,
                             SenderCheck& senders, const QString& version, QObject* parent)
    : QObject(parent),
      board_(board),
      inbox_(inbox),
      senders_(senders),
      bridge_(std::make_unique<MqttBridge>(settings, version)) {
    connect(&board_, &StatusBoard::inputsChanged, this, &MqttInterface::show);
    connect(&board_, &StatusBoard::outputsChanged, this, &MqttInterface::show);
    connect(&board_, &StatusBoard::readBackChanged, this, &MqttInterface::show);
    connect(&board_, &StatusBoard::cardChanged, this, &MqttInterface::show);
    connect(bridge_.get(), &MqttBridge::command, this, &MqttInterface::command);
    board_.addPart(this);
}

MqttInterface::~MqttInterface() {
    board_.removePart(this);
    bridge_->stop();
}

void MqttInterface::start() {
    // The bridge gets the current view before it starts connecting.
    show();
    bridge_->start();
}

void MqttInterface::stop() {
    bridge_->stop();
}

void MqttInterface::tick() {
    // Once a read has filled the input bits, the board's signals drive show() and the tick does
    // nothing more.
    if (inputsShown_) return;
    show();
}

void MqttInterface::show() {
    const StatusSnapshot s = board_.snapshot();
    MqttView view;
    view.card = CardRunName(s.card.state);
    view.inputBits = s.inputs.bits;  // empty until the first read
    // When there is a read-back of the outputs, it wins over the bits last written.
    view.outputBits = s.outputs.readBack.value_or(s.outputs.bits);
    inputsShown_ = !view.inputBits.isEmpty();
    bridge_->show(view);
}

void MqttInterface::command(const QString& text) {
    // The broker relays every command: it is the peer the allowed senders
    // are asked about.
    const MqttLinkStatus link = bridge_->status().link;
    // While the peer is not yet known, the command goes through without asking the sender check.
    if (link.peerKnown && !senders_.admit(reinterpret_cast<const sockaddr*>(&link.peer))) return;
    inbox_.submit(text, QStringLiteral("MQTT"));
}

void MqttInterface::addTo(StatusSnapshot& status) const {
    const MqttStatus m = bridge_->status();
    status.mqtt = StatusSnapshot::Mqtt{};
    StatusSnapshot::Mqtt& out = *status.mqtt;
    out.broker = m.broker;
    out.prefix = m.prefix;
    out.commandsOn = m.commandsOn;
    out.connected = m.link.connected;
    out.connectedSince = m.link.connectedSince;
    out.published = m.link.published;
    out.received = m.link.received;
    out.reconnects = m.link.reconnects;
    out.commands = m.commands;
    out.refusedRetained = m.refusedRetained;
    out.ignoredCommandsOff = m.ignoredOff;
    out.unreadable = m.invalid;
    // An empty lastError leaves the field as the fresh Mqtt value set it.
    if (!m.link.lastError.isEmpty()) out.lastError = m.link.lastError;
}

}  // namespace bv5
