#include "FrmMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstring>

#include "CardDriver.h"
#include "CardOperations.h"
#include "CardSession.h"
#include "ConfigLog.h"
#include "InboundMessages.h"
#include "Inbox.h"
#include "OperatorMessages.h"
#include "OutputRules.h"
#include "PanelState.h"
#include "PollingCycle.h"
#include "StatusBoard.h"
#include "UdpListener.h"
#include "UdpSender.h"
#include "Version.h"

namespace bv5 {

FrmMain::FrmMain(std::unique_ptr<CardDriver> driver, OperatorMessages& messages, QObject* parent)
    : QObject(parent),
      panel_(std::make_unique<PanelState>()),
      session_(std::make_unique<CardSession>()),
      driver_(std::move(driver)),
      messages_(messages),
      sender_(std::make_unique<UdpSender>()),
      inbox_(std::make_unique<Inbox>(*panel_, *session_)),
      listener_(std::make_unique<UdpListener>(*panel_, messages_, Inbox::kBound)),
      card_(std::make_unique<CardOperations>(*panel_, *session_, *driver_, messages_)),
      started_(QDateTime::currentDateTime()) {
    inbound_ = std::make_unique<InboundMessages>(*panel_, *inbox_);
    // Link:/UnLink: change the reply rows, which the network settings keep.
    connect(inbound_.get(), &InboundMessages::networkChanged, this,
            [this] { CommandSave_Click(0); });
    // The listener carries what it reads to the inbox, which admits it.
    connect(listener_.get(), &UdpListener::arrived, inbox_.get(), &Inbox::admit);
    connect(listener_.get(), &UdpListener::dropped, inbox_.get(), &Inbox::noteDropped);
    polling_ = std::make_unique<PollingCycle>(*panel_, *session_, *driver_, *sender_);
    // Each read of the inputs is followed by a drain of the arrival queue.
    connect(polling_.get(), &PollingCycle::arrivalsDue, inbound_.get(),
            &InboundMessages::DrainArrivalQueue);
    // The panel's value changes run their click handlers.
    connect(panel_.get(), &PanelState::clicked, this, [this](Control control, int index) {
        if (card_->Click(control, index)) return;
        if (control == Control::CheckEcoute) listener_->CheckEcoute_Click();
    });
    // In reactive mode a command is handled as soon as it is queued, while
    // the card runs (while it is stopped, the queue waits for the first tick).
    connect(inbox_.get(), &Inbox::queued, this, [this] {
        if (reactive_ && session_->polling()) inbound_->DrainArrivalQueue();
    });
    // A reply row given as a host name is looked up as soon as it is set, so
    // that its first notification need not wait for the name service.
    connect(panel_.get(), &PanelState::changed, this, [this](Control control, int index) {
        if (control == Control::TexteAdresseReponse) {
            sender_->prepareDestination(panel_->text(Control::TexteAdresseReponse, index));
        }
    });

    // The state of record reads every part; the listener tells it when it
    // opens and closes.
    status_ =
        std::make_unique<StatusBoard>(*panel_, *session_,
                                      StatusSources{polling_.get(), inbound_.get(), inbox_.get(),
                                                    sender_.get(), &senderGate_, driver_.get()});
    connect(listener_.get(), &UdpListener::listeningChanged, status_.get(),
            &StatusBoard::setListening);
    updateStatusContext();

    timer1_.setInterval(PollingCycle::kTimer1IntervalMs);
    timer1_.setTimerType(Qt::PreciseTimer);
    connect(&timer1_, &QTimer::timeout, this, [this] {
        polling_->Timer1_Timer();
        // A module's worker reads its outputs back after its own write.
        card_->CheckOutputs();
        Q_EMIT tickDone();
    });
    // Timer1 runs while the card session polls; a stop drops the commands
    // still queued and ends the pulses under way.
    connect(session_.get(), &CardSession::stateChanged, this, [this] {
        if (session_->polling() != timer1_.isActive()) {
            if (session_->polling()) {
                timer1_.start();
            } else {
                timer1_.stop();
            }
        }
        inbox_->pollingChanged();
        if (rules_ && !session_->running()) rules_->endPulses();
    });
}

FrmMain::~FrmMain() {
    // No wake-up from the card after this: it would name this object.
    driver_->setInputWake({});
    timer1_.stop();
    // The parts go before the panel: nothing they emit on the way may reach a handler.
    panel_->disconnect(this);
    session_->disconnect(this);
}

void FrmMain::setReactive(bool reactive) {
    reactive_ = reactive;
    sender_->setPaced(!reactive);
    updateStatusContext();
}

void FrmMain::setCardSpec(const QString& cardSpec) {
    cardSpec_ = cardSpec;
    updateStatusContext();
}

void FrmMain::updateStatusContext() {
    status_->setContext({VersionApplication(), cardSpec_, paths_.FichierIni, started_, reactive_});
}

void FrmMain::setRunOptions(const RunOptions& options) {
    for (const QString& line : options.ignored) {
        qCWarning(lcConfig, "settings: %s; ignored", qUtf8Printable(line));
    }
    // A peer registered by "Link:" learns the state at once instead of at the
    // next change.
    if (options.stateOnLink) {
        connect(inbound_.get(), &InboundMessages::rowLinked, this,
                [this](int k) { polling_->NotifyRow(k); });
        qCInfo(lcConfig, "a row registered by Link: gets the current state at once");
    }
    // Every row gets the state again now and then, so a lost datagram heals.
    if (options.refreshSeconds > 0) {
        refresh_.setInterval(options.refreshSeconds * 1000);
        connect(&refresh_, &QTimer::timeout, this, [this] {
            if (session_->polling()) polling_->NotifyAll();
        });
        refresh_.start();
        qCInfo(lcConfig, "every row gets the current state every %d s", options.refreshSeconds);
    }
    bool anyRule = !options.interlocks.empty();
    for (int ms : options.pulseMs) anyRule = anyRule || ms > 0;
    if (!anyRule) return;
    rules_ = std::make_unique<OutputRules>(*panel_);
    QStringList described;
    for (int j = 0; j < kChannels; ++j) {
        const int ms = options.pulseMs[static_cast<std::size_t>(j)];
        if (ms <= 0) continue;
        rules_->setPulse(j, ms);
        described << QStringLiteral("output %1 pulses %2 ms").arg(j).arg(ms);
    }
    for (std::uint32_t group : options.interlocks) {
        rules_->addInterlock(group);
        QStringList outputs;
        for (int j = 0; j < kChannels; ++j) {
            if ((group >> j) & 1U) outputs << QString::number(j);
        }
        described << QStringLiteral("outputs %1 interlocked").arg(outputs.join(u'+'));
    }
    card_->setRules(rules_.get());
    inbound_->setRules(rules_.get());
    qCInfo(lcConfig, "output rules: %s", qUtf8Printable(described.join(QStringLiteral(", "))));
}

void FrmMain::watchInputs() {
    if (!reactive_) return;
    if (!driver_->setInputWake([this] { inputsMayHaveChanged(); })) {
        qCInfo(lcConfig,
               "reactive mode: this card cannot tell when its inputs change; "
               "they are read every %d ms",
               PollingCycle::kTimer1IntervalMs);
    }
}

void FrmMain::inputsMayHaveChanged() {
    if (readPosted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            readPosted_ = false;
            // Only while the polling runs: a stopped card is not read.
            if (session_->polling()) polling_->ReadInputs();
        },
        Qt::QueuedConnection);
}

bool FrmMain::Form_Initialize(const QString& executableDir) {
    return Form_Initialize(ComputeSettingsPaths(executableDir), false);
}

bool FrmMain::Form_Initialize(const SettingsPaths& paths, bool makeFolderOnSave,
                              const SettingsRead* read) {
    paths_ = paths;
    makeFolderOnSave_ = makeFolderOnSave;
    updateStatusContext();
    if (!lockSettingsFolder()) return false;
    // The first access to a control loads the window.
    Form_Load();
    if (ending_) return false;
    // One read of the file serves every setting.
    const SettingsRead readHere =
        read != nullptr ? SettingsRead{} : ReadSettingsFile(paths_.FichierIni);
    const SettingsRead& settings = read != nullptr ? *read : readHere;
    LoadSettingsIntoPanel(*panel_, settings);
    senderGate_.setFilter(ReadSenderFilter(settings.document));
    listener_->setSenderCheck([this](const sockaddr* sender) { return senderGate_.admit(sender); });
    panel_->setValue(Control::CheckEcoute, 1);
    return true;
}

void FrmMain::Form_Load() {
    if (loaded_) return;
    loaded_ = true;
    panel_->setValue(Control::SftTabsMain, 0);
    panel_->setValue(Control::SftTabsDivers, 0);
    panel_->setText(Control::Caption, WindowCaption());
    // On a failure the program ends once the operator has closed the message.
    if (!card_->InitialiseDriver([this] { endProgram(1); })) {
        ending_ = true;
        return;
    }
    watchInputs();
    Q_EMIT closeMenuItemRemoved();
    card_->EnumerateBoards();
    if (!panel_->items(Control::cbxBoardNo).isEmpty()) {
        panel_->setValue(Control::cbxBoardNo, 0);
        card_->cmdActive_Click();
    }
}

QString RefusedCloseMessage(const std::string& backendName) {
    QString card = QStringLiteral("la carte GPIO");
    if (backendName == "sim") {
        card = QStringLiteral("la carte simulée");
    } else if (backendName == "modbus-tcp") {
        card = QStringLiteral("le module Modbus");
    } else if (backendName == "modbus-rtu") {
        card = QStringLiteral("la carte Modbus");
    }
    return QStringLiteral("Vous devez d'abord stopper ") + card;
}

bool FrmMain::Form_QueryUnload(CloseReason reason) {
    if (reason == CloseReason::WindowCommand && !panel_->enabled(Control::cmdExit)) {
        messages_.show(MessageIcon::Information, panel_->text(Control::Caption),
                       RefusedCloseMessage(driver_->backendName()));
        return true;
    }
    return false;
}

void FrmMain::Form_Unload() {
    panel_->setValue(Control::CheckEcoute, 0);
}

void FrmMain::cmdExit_Click() {
    messages_.askYesNo(panel_->text(Control::Caption), kExitQuestion, [this](MessageAnswer answer) {
        if (answer != MessageAnswer::Yes || ended_) return;
        driver_->Ixud_DriverClose();
        endProgram(0);
    });
}

void FrmMain::cmdActive_Click() {
    card_->cmdActive_Click();
}

void FrmMain::CommandSave_Click(int Index) {
    if (makeFolderOnSave_ && (Index == 0 || Index == 1) &&
        !QFileInfo(paths_.RepertoireIni).isDir()) {
        QDir().mkpath(paths_.RepertoireIni);
    }
    saveReport_.note(*panel_, paths_.FichierIni,
                     bv5::CommandSave_Click(*panel_, paths_.FichierIni, Index));
}

bool FrmMain::lockSettingsFolder() {
    switch (settingsLock_.lock(paths_.RepertoireIni)) {
        case SettingsLock::Result::Locked:
            return true;
        case SettingsLock::Result::Failed:
            qCWarning(lcConfig,
                      "cannot lock the settings folder %s (%s); a second instance "
                      "would not be refused",
                      qUtf8Printable(settingsLock_.lockedFolder()),
                      qUtf8Printable(QString::fromLocal8Bit(std::strerror(settingsLock_.error()))));
            return true;
        case SettingsLock::Result::Busy:
            break;
    }
    qCWarning(lcConfig, "the settings folder %s is in use by another instance; not starting",
              qUtf8Printable(settingsLock_.lockedFolder()));
    ending_ = true;
    messages_.show(MessageIcon::Critical, WindowCaption(),
                   SettingsBusyMessage(paths_.RepertoireIni), [this] { endProgram(1); });
    return false;
}

void FrmMain::endProgram(int code) {
    ending_ = true;
    ended_ = true;
    exitCode_ = code;
    timer1_.stop();
    Q_EMIT programEnded(code);
    QCoreApplication::exit(code);
}

void FrmMain::requestClose(CloseReason reason) {
    if (ended_ || Form_QueryUnload(reason)) return;
    Form_Unload();
    endProgram(0);
}

}  // namespace bv5
