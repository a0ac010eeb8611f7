#pragma once
// The application object: it owns the whole run and wires it, once, here.
//
// It holds the operator's messages (real boxes, with Qt's own French texts
// for their buttons, or standard error without a display), the termination
// signals, the form (FrmMain: the panel, the card session, the engine and the
// transport with the state of record), the service manager's notifier, the
// status server and the window, and connects them: the window's buttons and
// close command to the form's handlers, SIGINT/SIGTERM to a close request from
// the system, the polling ticks to the watchdog, the end of the event loop to
// STOPPING=1. main() only reads the command line, chooses the card and the
// settings folder, and runs the loop.
//
// A new interface (MQTT, a web page, OSC) is built here too, when its
// settings ask for it: it reads form().status() (StatusBoard.h) and hands its
// commands to form().inbox().submit() after form().senderGate().admit().

#include <QObject>
#include <memory>

#include "RunOptions.h"
#include "Settings.h"
#include "SettingsLocation.h"

namespace bv5 {

class CardDriver;
class FrmMain;
class MainWindow;
class MqttInterface;
class OperatorMessages;
class ServiceNotify;
class ShowControl;
class StatusServer;
class TerminationSignals;
class WebInterface;

class Application : public QObject {
    Q_OBJECT
  public:
    // What main() chose before the run.
    struct Setup {
        QString cardSpec;
        SettingsLocation settings;
        SettingsRead settingsRead;  // the settings file as read once at start-up
        RunOptions run;
        bool reactive = false;
        // No one sees the window (Qt's offscreen platform): message boxes go
        // to standard error and the start prints one line there.
        bool offscreen = false;
    };

    Application(std::unique_ptr<CardDriver> driver, Setup setup, QObject* parent = nullptr);
    ~Application() override;

    // The start-up: the card, the settings into the panel, listening last;
    // then the status server, the service manager's readiness and the window.
    // False when the program has already ended (exitCode() says with what);
    // otherwise the event loop is due, even when a message must first tell
    // the operator why the program cannot run (it ends once closed).
    bool start();
    // The program's exit status once the event loop returned loopStatus.
    int exitStatus(int loopStatus) const;
    int exitCode() const;

    FrmMain& form() { return *form_; }

  private:
    void connectWindow();
    // The MQTT interface, when the settings have a usable [MQTT] section.
    void makeMqtt();
    // The triggers and the OSC listener of the settings, when there are any.
    void startShowControl();
    void startWeb();

    Setup setup_;
    std::unique_ptr<OperatorMessages> messages_;
    std::unique_ptr<TerminationSignals> terminationSignals_;
    std::unique_ptr<FrmMain> form_;
    std::unique_ptr<ServiceNotify> service_;
    std::unique_ptr<StatusServer> statusServer_;
    std::unique_ptr<ShowControl> show_;
    std::unique_ptr<MainWindow> window_;
    // After the form, so that it goes first: it follows the form's state.
    std::unique_ptr<MqttInterface> mqtt_;
    std::unique_ptr<WebInterface> web_;
};

}  // namespace bv5
