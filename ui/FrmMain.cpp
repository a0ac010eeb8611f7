/*
 * Connects one shared PanelState to the card driver, card operations, UDP listener and sender,
 * inbound message queue and polling cycle, and drives them from Timer1. Each Timer1 tick runs the
 * polling cycle, and the polling cycle drains the inbound arrival queue through a callback. The
 * panel starts and stops the Qt timer through its Timer1_EnabledChanged handler. Form_Initialize
 * loads the form once, reads the settings into the panel and turns listening on. endProgram hands
 * the exit code to the EndProgram hook, or to QCoreApplication when no hook is set.
 */
#include "FrmMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "CardDriver.h"
#include "CardOperations.h"
#include "InboundMessages.h"
#include "OperatorMessages.h"
#include "PanelState.h"
#include "PollingCycle.h"
#include "UdpListener.h"
#include "UdpSender.h"
#include "Version.h"

namespace bv5 {

FrmMain::FrmMain(std::unique_ptr<CardDriver> driver, OperatorMessages& messages, QObject* parent)
    : QObject(parent),
      panel_(std::make_unique<PanelState>()),
      driver_(std::move(driver)),
      messages_(messages),
      sender_(std::make_unique<UdpSender>()),
      listener_(std::make_unique<UdpListener>(*panel_, messages_)),
      card_(std::make_unique<CardOperations>(*panel_, *driver_, messages_)) {
    // Messages that arrive call CommandSave_Click(0), which saves with the same folder rule as the
    // first Save button.
    inbound_ = std::make_unique<InboundMessages>(*panel_, [this] { CommandSave_Click(0); });
    // The drain lambda reads inbound_ when it runs, and inbound_ is created on the line above.
    polling_ = std::make_unique<PollingCycle>(*panel_, *driver_, *sender_,
                                              [this] { inbound_->DrainArrivalQueue(); });
    card_->bindHandlers();
    listener_->bindHandlers();

    timer1_.setInterval(PanelState::kTimer1IntervalMs);
    timer1_.setTimerType(Qt::PreciseTimer);
    connect(&timer1_, &QTimer::timeout, this, [this] {
        // After each tick, TickDone runs if it is set.
        polling_->Timer1_Timer();
        if (TickDone) TickDone();
    });
    // The Qt timer follows the panel's Timer1 enabled flag. Nothing else starts timer1_ in this
    // file.
    panel_->handlers.Timer1_EnabledChanged = [this](bool enabled) {
        if (enabled) {
            timer1_.start();
        } else {
            timer1_.stop();
        }
    };
}

FrmMain::~FrmMain() {
    timer1_.stop();
    // The handlers capture this, so they are cleared before the form is destroyed.
    panel_->handlers = PanelHandlers{};
}

bool FrmMain::Form_Initialize(const QString& executableDir) {
    return Form_Initialize(ComputeSettingsPaths(executableDir), false);
}

bool FrmMain::Form_Initialize(const SettingsPaths& paths, bool makeFolderOnSave) {
    paths_ = paths;
    makeFolderOnSave_ = makeFolderOnSave;
    // The first access to a control loads the window.
    Form_Load();
    // Form_Load ends the program when the driver fails to initialise. In that case no settings are
    // loaded and false is returned.
    if (ended_) return false;
    LoadSettingsIntoPanel(*panel_, paths_.FichierIni);
    panel_->setCheckEcoute(1);
    return true;
}

void FrmMain::Form_Load() {
    // The guard makes every later Form_Load call do nothing.
    if (loaded_) return;
    loaded_ = true;
    panel_->setSftTabsMain(0);
    panel_->setSftTabsDivers(0);
    panel_->setCaption(WindowCaption());
    if (!card_->InitialiseDriver()) {
        endProgram(1);
        return;
    }
    if (RemoveCloseMenuItem) RemoveCloseMenuItem();
    card_->EnumerateBoards();
    // A board is selected and activated only when enumeration filled the list.
    if (!panel_->cbxBoardNo().items.isEmpty()) {
        panel_->setCbxBoardNoIndex(0);
        card_->cmdActive_Click();
    }
}

bool FrmMain::Form_QueryUnload(CloseReason reason) {
    // Returning true cancels the close. Only a window-command close is refused, and only while
    // Exit is disabled.
    if (reason == CloseReason::WindowCommand && !panel_->cmdExitEnabled()) {
        messages_.show(MessageIcon::Information, panel_->caption(), kRefusedCloseMessage);
        return true;
    }
    return false;
}

void FrmMain::Form_Unload() {
    panel_->setCheckEcoute(0);
}

void FrmMain::cmdExit_Click() {
    if (messages_.askYesNo(panel_->caption(), kExitQuestion) != MessageAnswer::Yes) return;
    driver_->Ixud_DriverClose();
    endProgram(0);
}

void FrmMain::cmdActive_Click() {
    card_->cmdActive_Click();
}

void FrmMain::CommandSave_Click(int Index) {
    // The settings folder is created only when the flag is set and the index is 0 or 1.
    if (makeFolderOnSave_ && (Index == 0 || Index == 1) &&
        !QFileInfo(paths_.RepertoireIni).isDir()) {
        QDir().mkpath(paths_.RepertoireIni);
    }
    bv5::CommandSave_Click(*panel_, paths_.FichierIni, Index);
}

void FrmMain::endProgram(int code) {
    // ended_ is set before the hook runs, so a caller such as Form_Initialize can see that the
    // program ended.
    ended_ = true;
    exitCode_ = code;
    timer1_.stop();
    if (EndProgram) {
        EndProgram(code);
    } else {
        QCoreApplication::exit(code);
    }
}

}  // namespace bv5
