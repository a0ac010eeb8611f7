/*
 * Turns input changes into sends. The constructor creates a target for each distinct name the
 * table yields, inputsChanged picks the triggers whose input bit flipped and whose edge matches,
 * and fire builds the message and hands it to that target's send. Targets live in targets_ and are
 * found by name, so triggers that yield the same name share one queue and keep their order.
 */
#include "Triggers.h"

#include "DatagramTarget.h"
#include "HttpTarget.h"
#include "OscCodec.h"

namespace bv5::triggers {

Triggers::Triggers(std::vector<Trigger> table, QObject* parent)
    : QObject(parent), table_(std::move(table)) {
    // Every target the table names is there from the start (host names are
    // looked up now), so --status lists it before its first message.
    for (const Trigger& t : table_) targetFor(t, false);
}

Triggers::~Triggers() = default;

QList<const Target*> Triggers::targets() const {
    QList<const Target*> out;
    for (const auto& t : targets_) out.append(t.get());
    return out;
}

void Triggers::inputsChanged(std::uint32_t before, std::uint32_t now) {
    // The first change after the start or forget() only sets the state; it fires nothing.
    if (settling_) {
        settling_ = false;
        return;
    }
    // XOR keeps the bits that flipped: before 0b1000 and now 0b1001 give 0b0001, input 0 going on.
    const std::uint32_t changed = before ^ now;
    for (const Trigger& t : table_) {
        const std::uint32_t bit = std::uint32_t{1} << t.input;
        if ((changed & bit) == 0) continue;
        const bool level = (now & bit) != 0;
        // The input already matches here, so only the edge decides.
        if (t.firesOn(t.input, level)) fire(t, level);
    }
}

void Triggers::fire(const Trigger& trigger, bool level) {
    ++fired_;
    Target* target = targetFor(trigger, level);
    switch (trigger.kind) {
        case Kind::Osc:
            // The cast matches the kind, since targetFor creates an HttpTarget for HTTP triggers
            // and a DatagramTarget for the others.
            static_cast<DatagramTarget*>(target)->send(osc::Encode(trigger.oscMessage(level)));
            break;
        case Kind::Udp:
            static_cast<DatagramTarget*>(target)->send(trigger.udpDatagram(level));
            break;
        case Kind::Http:
            static_cast<HttpTarget*>(target)->send({trigger.method, QUrl(trigger.httpUrl(level)),
                                                    trigger.httpBody(level), trigger.contentType,
                                                    trigger.timeoutMs});
            break;
    }
}

Target* Triggers::targetFor(const Trigger& trigger, bool level) {
    // OSC and UDP text to one host and port share a socket, so they keep
    // their order between them too.
    QString name;
    if (trigger.kind == Kind::Http) {
        // The name comes from the filled URL, so a $input or $level in its host or port can yield
        // a target first created when the trigger fires.
        name = HttpTarget::Origin(QUrl(trigger.httpUrl(level)));
    } else {
        name = DatagramTarget::Name(trigger.host, trigger.port);
    }
    // A linear search by name; targets_ keeps the order in which names first appear.
    for (const auto& t : targets_) {
        if (t->name() == name) return t.get();
    }
    std::unique_ptr<Target> target;
    if (trigger.kind == Kind::Http) {
        target = std::make_unique<HttpTarget>(name, http_);
    } else {
        target = std::make_unique<DatagramTarget>(trigger.host, trigger.port);
    }
    // Each target's counter changes are passed on through this object's countersChanged.
    connect(target.get(), &Target::countersChanged, this, &Triggers::countersChanged);
    targets_.push_back(std::move(target));
    return targets_.back().get();
}

}  // namespace bv5::triggers
