/*
 * Builds the optional show-control parts from the settings document: a trigger table and an OSC
 * listener, each made only when the settings call for it. Input changes, read completions and
 * forget are passed on to the triggers, and the listener's command signal is connected to this
 * object's command member. addStatus puts both parts' counters into a status object, and
 * ShowControlStatusLines turns those same fields back into text lines for the client. Every method
 * allows for a part that was not made, so callers need no checks.
 */
#include "ShowControl.h"

#include <QJsonArray>
#include <QLoggingCategory>

#include "IniDocument.h"
#include "OscListener.h"
#include "Target.h"
#include "Triggers.h"

namespace bv5 {

ShowControl::ShowControl(const IniDocument& settings, QObject* parent) : QObject(parent) {
    triggers::Table table = triggers::ReadTable(settings);
    // Lines the reader could not use are logged as warnings; start-up goes on without them.
    for (const QString& line : table.ignored) {
        qCWarning(lcTriggers, "%s (left out)", qUtf8Printable(line));
    }
    // An empty table leaves triggers_ null, so the forwarding methods do nothing and the status
    // gets no "triggers" key.
    if (!table.triggers.empty()) {
        qCInfo(lcTriggers, "%zu triggers", table.triggers.size());
        triggers_ = std::make_unique<triggers::Triggers>(std::move(table.triggers));
    }
    listen_ = osc::ReadListenOptions(settings);
    for (const QString& line : listen_.ignored) {
        qCWarning(lcOsc, "%s: no OSC listener", qUtf8Printable(line));
    }
    // The listener is made here but binds nothing until start().
    if (listen_.enabled) {
        listener_ = std::make_unique<osc::OscListener>(listen_.prefix);
        connect(listener_.get(), &osc::OscListener::command, this, &ShowControl::command);
    }
}

ShowControl::~ShowControl() = default;

void ShowControl::setAdmit(std::function<bool(const QHostAddress&)> admit) {
    // Without a listener the admit function is dropped.
    if (listener_) listener_->setAdmit(std::move(admit));
}

bool ShowControl::start() {
    // No listener configured counts as success.
    if (!listener_) return true;
    QString error;
    if (!listener_->listen(listen_.address, listen_.port, &error)) {
        qCWarning(lcOsc, "cannot listen for OSC on %s port %u: %s",
                  qUtf8Printable(listen_.address.toString()), listen_.port, qUtf8Printable(error));
        return false;
    }
    // The log shows the bound port from localPort, where the failure message shows the configured
    // one.
    qCInfo(lcOsc, "listening for OSC on %s port %u, commands under /%s/",
           qUtf8Printable(listen_.address.toString()), listener_->localPort(),
           listen_.prefix.constData());
    return true;
}

void ShowControl::inputsChanged(quint32 before, quint32 now) {
    if (triggers_) triggers_->inputsChanged(before, now);
}

void ShowControl::readDone() {
    if (triggers_) triggers_->readDone();
}

void ShowControl::forget() {
    if (triggers_) triggers_->forget();
}

void ShowControl::addStatus(QJsonObject& status) const {
    if (triggers_) {
        QJsonArray targets;
        for (const triggers::Target* t : triggers_->targets()) {
            QJsonObject o;
            o.insert(QStringLiteral("target"), t->name());
            o.insert(QStringLiteral("sent"), t->counters().sent);
            o.insert(QStringLiteral("failed"), t->counters().failed);
            o.insert(QStringLiteral("dropped"), t->counters().dropped);
            o.insert(QStringLiteral("queued"), t->queued());
            o.insert(QStringLiteral("failing"), t->failing());
            // An empty last error goes out as JSON null.
            o.insert(QStringLiteral("last_error"),
                     t->lastError().isEmpty() ? QJsonValue() : QJsonValue(t->lastError()));
            targets.append(o);
        }
        QJsonObject o;
        o.insert(QStringLiteral("fired"), triggers_->fired());
        o.insert(QStringLiteral("targets"), targets);
        status.insert(QStringLiteral("triggers"), o);
    }
    if (listener_) {
        const osc::OscListener::Counters& c = listener_->counters();
        QJsonObject o;
        o.insert(QStringLiteral("open"), listener_->listening());
        o.insert(QStringLiteral("address"), listen_.address.toString());
        o.insert(QStringLiteral("port"), listen_.port);
        // The prefix gains its leading slash here; the text client prints it as it stands.
        o.insert(QStringLiteral("prefix"),
                 QStringLiteral("/") + QString::fromLatin1(listen_.prefix));
        o.insert(QStringLiteral("packets"), c.packets);
        o.insert(QStringLiteral("commands"), c.commands);
        o.insert(QStringLiteral("malformed"), c.malformed);
        o.insert(QStringLiteral("ignored"), c.notCommands);
        o.insert(QStringLiteral("senders_refused"), c.sendersRefused);
        status.insert(QStringLiteral("osc"), o);
    }
}

QStringList ShowControlStatusLines(const QJsonObject& status) {
    QStringList lines;
    const QJsonObject trig = status.value(QStringLiteral("triggers")).toObject();
    // A status without "triggers" gives an empty object and array, so no trigger lines; missing
    // numbers read as 0.
    for (const QJsonValue v : trig.value(QStringLiteral("targets")).toArray()) {
        const QJsonObject t = v.toObject();
        QString line = QStringLiteral("trigger:   %1, %2 sent, %3 failed, %4 dropped")
                           .arg(t.value(QStringLiteral("target")).toString())
                           .arg(t.value(QStringLiteral("sent")).toInteger())
                           .arg(t.value(QStringLiteral("failed")).toInteger())
                           .arg(t.value(QStringLiteral("dropped")).toInteger());
        if (t.value(QStringLiteral("failing")).toBool()) {
            // A null last_error reads as an empty string after "failing: ".
            line +=
                QStringLiteral(", failing: ") + t.value(QStringLiteral("last_error")).toString();
        }
        lines << line;
    }
    const QJsonObject osc = status.value(QStringLiteral("osc")).toObject();
    // The OSC line appears only when the status carries an "osc" object.
    if (!osc.isEmpty()) {
        lines << QStringLiteral(
                     "osc:       %1 port %2%3, prefix %4, %5 commands, %6 malformed, "
                     "%7 ignored, %8 senders refused")
                     .arg(osc.value(QStringLiteral("address")).toString())
                     .arg(osc.value(QStringLiteral("port")).toInteger())
                     .arg(osc.value(QStringLiteral("open")).toBool() ? QString()
                                                                     : QStringLiteral(" (closed)"))
                     .arg(osc.value(QStringLiteral("prefix")).toString())
                     .arg(osc.value(QStringLiteral("commands")).toInteger())
                     .arg(osc.value(QStringLiteral("malformed")).toInteger())
                     .arg(osc.value(QStringLiteral("ignored")).toInteger())
                     .arg(osc.value(QStringLiteral("senders_refused")).toInteger());
    }
    // Trigger lines come first, one per target, then at most one OSC line.
    return lines;
}

}  // namespace bv5
