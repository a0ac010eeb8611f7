#pragma once
// The form: the window's logic without its widgets. It owns the panel state,
// the card session and the parts that work on them (the card handlers, the
// polling cycle, the inbox and the drain, the transport, the output rules) and
// the state of record (status()), connects their signals once, and runs the
// start-up and the ways out. The application object (Application.h) owns it
// with the rest of the run: the widget window binds to panel() and status(),
// and its buttons reach the handlers below.

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>

#include "RunOptions.h"
#include "SenderFilter.h"
#include "Settings.h"
#include "SettingsLock.h"

namespace bv5 {

class CardDriver;
class CardOperations;
class CardSession;
class Inbox;
class InboundMessages;
class OperatorMessages;
class OutputRules;
class PanelState;
class PollingCycle;
class StatusBoard;
class UdpListener;
class UdpSender;

// Where a close request comes from: the window's own close command, or the
// system (session end, a termination signal).
enum class CloseReason { WindowCommand = 0, System = 1 };

class FrmMain : public QObject {
    Q_OBJECT
  public:
    FrmMain(std::unique_ptr<CardDriver> driver, OperatorMessages& messages,
            QObject* parent = nullptr);
    ~FrmMain() override;

    // Reactive mode, chosen before Form_Initialize: commands are handled as
    // they arrive instead of at the next tick, notifications leave without
    // the spacing per destination, and a card that can tell when its inputs
    // may have changed is read at once (the tick still reads them too).
    void setReactive(bool reactive);
    bool reactive() const { return reactive_; }
    // The opt-in settings (state for peers, pulse and interlock outputs),
    // chosen before Form_Initialize.
    void setRunOptions(const RunOptions& options);
    // The card spec the program runs with, for the status.
    void setCardSpec(const QString& cardSpec);

    // Runs when the window is created: settings paths, then the window load
    // (Form_Load runs to its end at the first control access), then the
    // settings into the panel and listening switched on last. Returns false
    // when the program ends instead: at once (ended() true, exitCode() tells
    // with what status), or once the operator has closed the message that
    // says why (programEnded is emitted then).
    bool Form_Initialize(const QString& executableDir);
    // The same with settings paths chosen beforehand (the command line or the
    // environment may put them elsewhere). With makeFolderOnSave, a settings
    // folder that does not exist is made by the first save. read, when given,
    // is the settings file as read at start-up (else it is read here).
    bool Form_Initialize(const SettingsPaths& paths, bool makeFolderOnSave,
                         const SettingsRead* read = nullptr);
    void Form_Load();
    // True refuses the close request.
    bool Form_QueryUnload(CloseReason reason);
    void Form_Unload();
    void cmdExit_Click();
    void cmdActive_Click();
    void CommandSave_Click(int Index);
    // A close request (the window's close command, SIGINT/SIGTERM): ends the
    // program with status 0 unless Form_QueryUnload refuses it.
    void requestClose(CloseReason reason);

    PanelState& panel() { return *panel_; }
    const PanelState& panel() const { return *panel_; }
    UdpListener& listener() { return *listener_; }
    const UdpListener& listener() const { return *listener_; }
    UdpSender& sender() { return *sender_; }
    const UdpSender& sender() const { return *sender_; }
    const CardSession& session() const { return *session_; }
    const PollingCycle& polling() const { return *polling_; }
    const InboundMessages& inbound() const { return *inbound_; }
    const CardOperations& card() const { return *card_; }
    const CardDriver& driver() const { return *driver_; }
    // The state of record, for every reader (StatusBoard.h).
    const StatusBoard& status() const { return *status_; }
    // The command entry and the allowed senders, for an interface that hands
    // commands in (Inbox::submit, SenderGate::admit).
    Inbox& inbox() { return *inbox_; }
    const Inbox& inbox() const { return *inbox_; }
    SenderGate& senderGate() { return senderGate_; }
    const SenderGate& senderGate() const { return senderGate_; }
    // The socket that holds the settings folder (-1 when none could be
    // bound): it also answers status requests.
    int settingsSocket() const { return settingsLock_.socket(); }
    const SettingsPaths& paths() const { return paths_; }
    int exitCode() const { return exitCode_; }
    bool ended() const { return ended_; }

  Q_SIGNALS:
    // The close item leaves the window's system menu (the window does what it
    // can there).
    void closeMenuItemRemoved();
    // The program ends with this status (the exit button, a failed start, a
    // close request let through); the event loop is asked to exit with it.
    void programEnded(int code);
    // After every tick of Timer1, once its polling cycle has run.
    void tickDone();

  private:
    void endProgram(int code);
    // False (and the program ended) when another instance holds the settings folder.
    bool lockSettingsFolder();
    // Reactive mode: asks the card to tell when its inputs may have changed.
    void watchInputs();
    // Runs on a card thread: posts one read of the inputs, however many
    // wake-ups come before it runs.
    void inputsMayHaveChanged();
    void updateStatusContext();

    std::unique_ptr<PanelState> panel_;
    std::unique_ptr<CardSession> session_;
    std::unique_ptr<CardDriver> driver_;
    OperatorMessages& messages_;
    std::unique_ptr<UdpSender> sender_;
    std::unique_ptr<Inbox> inbox_;
    std::unique_ptr<UdpListener> listener_;
    std::unique_ptr<CardOperations> card_;
    std::unique_ptr<InboundMessages> inbound_;
    std::unique_ptr<PollingCycle> polling_;
    std::unique_ptr<OutputRules> rules_;
    QTimer timer1_;
    QTimer refresh_;
    SettingsPaths paths_;
    bool makeFolderOnSave_ = false;
    SaveReport saveReport_;
    SettingsLock settingsLock_;
    SenderGate senderGate_;
    std::unique_ptr<StatusBoard> status_;
    QString cardSpec_;
    QDateTime started_;
    bool reactive_ = false;
    std::atomic<bool> readPosted_{false};
    bool loaded_ = false;
    bool ending_ = false;  // the program ends once a message is closed
    bool ended_ = false;
    int exitCode_ = 0;
};

// The refusal of a close while the card runs, naming the kind of card (a
// GPIO card, and any card that does not say, as the message has always read).
QString RefusedCloseMessage(const std::string& backendName);
inline const QString kExitQuestion = QStringLiteral(
    "Voulez-vous vraiment quitter le programme ?\r\n\r\n\r\n"
    "Ce programme fonctionne en liaison avec le Player Brontavo");

}  // namespace bv5
