#include "Application.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

#include "CardDriver.h"
#include "CommandLine.h"
#include "ConfigLog.h"
#include "FrmMain.h"
#include "Inbox.h"
#include "MqttInterface.h"
#include "MqttSettings.h"
#include "OperatorMessages.h"
#include "RunStatus.h"
#include "SenderFilter.h"
#include "ServiceNotify.h"
#include "ShowControl.h"
#include "StatusBoard.h"
#include "TerminationSignals.h"
#include "UdpListener.h"
#include "Version.h"
#include "WebInterface.h"
#include "WebLog.h"
#include "WebOptions.h"

#ifdef BV5_WITH_UI
#include "MainWindow.h"
#include "QtMessages.h"
#endif

namespace bv5 {

Application::Application(std::unique_ptr<CardDriver> driver, Setup setup, QObject* parent)
    : QObject(parent), setup_(std::move(setup)) {
#ifdef BV5_WITH_UI
    if (setup_.offscreen) {
        messages_ = std::make_unique<StderrMessages>();
    } else {
        // Qt's own texts (the boxes' buttons) in French, as the window's.
        if (!InstallQtFrenchTranslations(*QCoreApplication::instance())) {
            qCInfo(lcConfig,
                   "Qt's French translations are not installed (Debian package "
                   "qt6-translations-l10n): the message boxes' buttons read in English");
        }
        messages_ = std::make_unique<QtMessages>();
    }
#else
    messages_ = std::make_unique<StderrMessages>();
#endif
    terminationSignals_ = std::make_unique<TerminationSignals>();
    form_ = std::make_unique<FrmMain>(std::move(driver), *messages_);
    form_->setReactive(setup_.reactive);
    form_->setRunOptions(setup_.run);
    form_->setCardSpec(setup_.cardSpec);

    // The service manager hears how the program does (quiet unless it
    // started the program): a keep-alive after each polling cycle, STOPPING=1
    // on the way out.
    service_ = std::make_unique<ServiceNotify>(form_->status(), form_->session());
    connect(form_.get(), &FrmMain::tickDone, service_.get(), &ServiceNotify::tick);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, service_.get(),
            &ServiceNotify::stopping);
    // SIGINT and SIGTERM: a close request from the system, always let through.
    connect(terminationSignals_.get(), &TerminationSignals::received, this, [this] {
        service_->stopping();
        form_->requestClose(CloseReason::System);
    });
    connectWindow();
    makeMqtt();
}

Application::~Application() = default;

void Application::makeMqtt() {
    const MqttSettingsRead read =
        ReadMqttSettings(setup_.settingsRead.document, ProcessMqttEnvironment());
    if (!read.configured) return;
    if (!read.usable) {
        qCWarning(lcConfig, "settings: %s; MQTT stays off", qUtf8Printable(read.error));
        return;
    }
    mqtt_ = std::make_unique<MqttInterface>(read.settings, form_->status(), form_->inbox(),
                                            form_->senderGate(), VersionApplication());
    // Offline said and the connection closed before the form goes.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, mqtt_.get(),
            &MqttInterface::stop);
}

void Application::connectWindow() {
#ifdef BV5_WITH_UI
    window_ = std::make_unique<MainWindow>(form_->panel(), form_->status());
    connect(window_.get(), &MainWindow::cmdActiveClicked, form_.get(), &FrmMain::cmdActive_Click);
    connect(window_.get(), &MainWindow::cmdExitClicked, form_.get(), &FrmMain::cmdExit_Click);
    connect(window_.get(), &MainWindow::commandSaveClicked, form_.get(),
            &FrmMain::CommandSave_Click);
    connect(window_.get(), &MainWindow::closeRequested, form_.get(),
            [this] { form_->requestClose(CloseReason::WindowCommand); });
    connect(form_.get(), &FrmMain::closeMenuItemRemoved, window_.get(), [this] {
        // The window gets no close button where the window manager honours it.
        window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                Qt::WindowMinimizeButtonHint);
    });
#endif
}

bool Application::start() {
    if (!form_->Form_Initialize(setup_.settings.paths, setup_.settings.makeOnSave,
                                &setup_.settingsRead)) {
        // Ended at once, or once the message that says why is closed.
        return !form_->ended();
    }
    // The socket that holds the settings folder answers status requests.
    statusServer_ = std::make_unique<StatusServer>(form_->settingsSocket(), form_->status());
    if (mqtt_) {
        connect(form_.get(), &FrmMain::tickDone, mqtt_.get(), &MqttInterface::tick);
        mqtt_->start();
    }
    startShowControl();
    startWeb();
    service_->startupDone();
    if (setup_.offscreen) {
        const StatusSnapshot status = form_->status().snapshot();
        std::fprintf(stderr, "%s\n",
                     qUtf8Printable(HeadlessStartLine(
                         setup_.cardSpec, status.listening.open, status.listening.address,
                         form_->listener().localPort(), setup_.settings.paths.FichierIni)));
    }
#ifdef BV5_WITH_UI
    // Nobody sees an offscreen window: it keeps its state but is not painted.
    if (!setup_.offscreen) window_->show();
#endif
    return true;
}

void Application::startShowControl() {
    show_ = std::make_unique<ShowControl>(setup_.settingsRead.document);
    // The triggers follow every change of the inputs a read sees, inside that
    // read, after the peers' notification. A card stopped or away makes its
    // next read set the state anew; a tick on a running card is a read done.
    connect(&form_->status(), &StatusBoard::inputsChanged, show_.get(),
            &ShowControl::inputsChanged);
    connect(&form_->status(), &StatusBoard::cardChanged, show_.get(), [this] {
        if (form_->session().state() != CardRun::Running) show_->forget();
    });
    connect(form_.get(), &FrmMain::tickDone, show_.get(), [this] {
        if (form_->session().state() == CardRun::Running) show_->readDone();
    });
    // An OSC command: the allowed senders, then the command entry, whose
    // journal lines name the source ("[OSC 10.0.0.30] Sortie:3=1").
    show_->setAdmit(
        [this](const QHostAddress& sender) { return form_->senderGate().admit(sender); });
    connect(show_.get(), &ShowControl::command, form_.get(),
            [this](const QString& text, const QString& source) {
                form_->inbox().submit(text, source);
            });
    statusServer_->setExtra([this](QJsonObject& status) { show_->addStatus(status); });
    show_->start();
}

// The page and /metrics, when the settings have a [Web] section: it follows
// the state of record and hands switches to the command entry after the
// allowed senders' check.
void Application::startWeb() {
    const QString folder = QFileInfo(setup_.settings.paths.FichierIni).absolutePath();
    const WebOptions options = ReadWebOptions(setup_.settingsRead.document, folder);
    for (const QString& problem : options.problems) {
        qCWarning(lcWeb).noquote() << QStringLiteral("web: ") + problem;
    }
    if (!options.enabled) return;
    const StatusBoard& board = form_->status();
    WebInterface::Sources sources;
    sources.snapshot = [&board](int journalLines) { return board.snapshot(journalLines); };
    sources.submit = [this](const QString& command, const QString& source) {
        switch (form_->inbox().submit(command, source)) {
            case Inbox::Admission::Queued:
                return SwitchAdmission::Queued;
            case Inbox::Admission::DroppedStopped:
                return SwitchAdmission::DroppedStopped;
            case Inbox::Admission::DroppedFull:
                break;
        }
        return SwitchAdmission::DroppedFull;
    };
    sources.admitSender = [this](const sockaddr* peer) { return form_->senderGate().admit(peer); };
    sources.addToStatus = [this](QJsonObject& status) {
        if (show_) show_->addStatus(status);
    };
    web_ = std::make_unique<WebInterface>(options, std::move(sources));
    WebInterface* web = web_.get();
    connect(&board, &StatusBoard::inputsChanged, web, &WebInterface::stateChanged);
    connect(&board, &StatusBoard::outputsChanged, web, &WebInterface::stateChanged);
    connect(&board, &StatusBoard::readBackChanged, web, &WebInterface::stateChanged);
    connect(&board, &StatusBoard::cardChanged, web, &WebInterface::stateChanged);
    connect(&board, &StatusBoard::rowsChanged, web, &WebInterface::stateChanged);
    connect(&board, &StatusBoard::listeningChanged, web, &WebInterface::stateChanged);
    connect(&board, &StatusBoard::journalChanged, web, &WebInterface::stateChanged);
    connect(&board, &StatusBoard::countersChanged, web, &WebInterface::stateChanged);
    web_->start();
}

int Application::exitStatus(int loopStatus) const {
    return form_->ended() ? form_->exitCode() : loopStatus;
}

int Application::exitCode() const {
    return form_->exitCode();
}

}  // namespace bv5
