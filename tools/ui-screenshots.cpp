// Writes a PNG picture of each tab of the window into a folder:
//   ui-screenshots OUTPUT_DIR
// The window's logic starts as in the program, with the simulated card of
// BV5_CARD_SIM_DIR and settings in a temporary folder, so the pictures show
// the panel as an operator sees it after start-up. Each picture is taken once
// the window has shown the panel, and checked against a second one taken a
// little later: a picture of a window still catching up is refused (exit 1).

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <string>

#include "CardFactory.h"
#include "FrmMain.h"
#include "MainWindow.h"
#include "OperatorMessages.h"
#include "PanelState.h"

namespace {

// The window shows switches and journals at most once per 16 ms frame after
// the panel changes them: events run for several frames before a picture.
constexpr int kSettleMs = 150;

void Settle() {
    QEventLoop loop;
    QTimer::singleShot(kSettleMs, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // No blinking text cursor: two pictures of an unchanged window are equal.
    QApplication::setCursorFlashTime(0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui-screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    QTemporaryDir root;
    // The simulated card of a folder of its own, unless one is given.
    if (!qEnvironmentVariableIsSet("BV5_CARD_SIM_DIR")) {
        qputenv("BV5_CARD_SIM_DIR", QFile::encodeName(root.filePath(QStringLiteral("card-sim"))));
    }
    QDir(root.path()).mkpath(QStringLiteral("Local/BV5_Tools_R8U8"));
    QFile ini(root.filePath(QStringLiteral("Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini")));
    if (ini.open(QIODevice::WriteOnly)) {
        ini.write(
            "[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=0\r\n[Reponse]\r\nAdresse_0=127.0.0.3\r\n"
            "Port_0=6000\r\n[Divers]\r\nContactsAssoci\xe9s_0=011001000000000000\r\n");
        ini.close();
    }

    bv5::StderrMessages messages;
    std::string error;
    bv5::FrmMain form(bv5::CreateCardDriver(bv5::kDefaultCardSpec, error), messages);
    bv5::MainWindow window(form.panel(), form.status());
    QObject::connect(&window, &bv5::MainWindow::cmdActiveClicked, &form,
                     &bv5::FrmMain::cmdActive_Click);
    QObject::connect(&window, &bv5::MainWindow::commandSaveClicked, &form,
                     &bv5::FrmMain::CommandSave_Click);
    if (!form.Form_Initialize(root.path())) return 1;
    bv5::PanelState& panel = form.panel();
    panel.setValue(bv5::Control::cbxOut, 0, 1);
    panel.setValue(bv5::Control::cbxOut, 5, 1);
    panel.addJournalLine(0, QStringLiteral("R8U8Out:A1F1"));
    panel.addJournalLine(1, QStringLiteral("R8U8Out:A1F1"));
    window.show();
    const char* names[] = {"1-general", "2-reseau", "3-divers", "4-traitement"};
    for (int tab = 0; tab < 4; ++tab) {
        panel.setValue(bv5::Control::SftTabsMain, tab);
        Settle();
        const QString file = out + QStringLiteral("/tab-") + QString::fromLatin1(names[tab]) +
                             QStringLiteral(".png");
        const QPixmap picture = window.grab();
        Settle();
        if (window.grab().toImage() != picture.toImage()) {
            std::fprintf(stderr, "the window changed after the picture of %s was taken\n",
                         qPrintable(file));
            return 1;
        }
        if (!picture.save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        std::printf("%s\n", qPrintable(file));
    }
    panel.setValue(bv5::Control::CheckEcoute, 0);
    return 0;
}
