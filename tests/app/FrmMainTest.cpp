// Start-up and the ways out of the window's logic, headless, with an in-memory
// driver and real settings files.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <chrono>

#include "../ui/PrintQt.h"
#include "CardSession.h"
#include "FakeDriver.h"
#include "FreePort.h"
#include "FrmMain.h"
#include "InboundMessages.h"
#include "Inbox.h"
#include "OperatorMessages.h"
#include "PanelState.h"
#include "StatusBoard.h"
#include "UdpListener.h"
#include "UdpSender.h"
#include "WaitFor.h"

using namespace bv5;

namespace {

class FrmMainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Local")));
        auto fake = std::make_unique<test::FakeDriver>();
        driver = fake.get();
        form = std::make_unique<FrmMain>(std::move(fake), messages);
        QObject::connect(form.get(), &FrmMain::programEnded,
                         [this](int code) { ended.push_back(code); });
    }
    void writeSettings(const QByteArray& content) {
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Local/BV5_Tools_R8U8")));
        QFile f(dir.filePath(QStringLiteral("Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QStringList texts() const {
        QStringList out;
        for (const auto& e : messages.entries) out << e.text;
        return out;
    }
    QTemporaryDir dir;
    RecordedMessages messages;
    test::FakeDriver* driver = nullptr;
    std::unique_ptr<FrmMain> form;
    std::vector<int> ended;
};

}  // namespace

TEST_F(FrmMainTest, StartUpStartsTheCardThenLoadsSettingsAndListensLast) {
    const quint16 port = test::FreeUdpPort();
    ASSERT_NE(port, 0);
    writeSettings("[Ecoute]\nAdresse=127.0.0.2\nPort=" + QByteArray::number(port) +
                  "\n[Reponse]\nAdresse_3=10.0.0.5\nPort_3=6000\n"
                  "[Divers]\nContactsAssoci\xe9s_1=031000000000000001\n");
    // The card is already running when the settings reach the panel.
    QString addressSeenAtStart;
    int removals = 0;
    QObject::connect(form.get(), &FrmMain::closeMenuItemRemoved, [&] { ++removals; });
    QObject::connect(&form->session(), &CardSession::stateChanged, [&] {
        addressSeenAtStart = form->panel().text(Control::TexteAdresseEcoute) + u'|';
    });
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    PanelState& p = form->panel();
    EXPECT_EQ(addressSeenAtStart, QStringLiteral("|"));
    EXPECT_EQ(removals, 1);
    EXPECT_TRUE(p.text(Control::Caption).startsWith(QStringLiteral("Zezuv A8R8 - ")));
    EXPECT_EQ(p.value(Control::SftTabsMain), 0);
    EXPECT_EQ(p.value(Control::cbxBoardNo), 0);
    EXPECT_EQ(p.text(Control::cmdActive), QStringLiteral("Stopper"));
    EXPECT_FALSE(p.enabled(Control::cmdExit));
    EXPECT_EQ(p.text(Control::TexteAdresseReponse, 3), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(p.value(Control::ComboContactAssocie, 1), 3);
    EXPECT_EQ(p.value(AssociationMask(1), 15), 1);
    EXPECT_EQ(p.value(Control::CheckEcoute), 1);
    EXPECT_NE(form->listener().socketHandle(), -1);
    EXPECT_FALSE(p.enabled(Control::TexteAdresseEcoute));
    EXPECT_EQ(form->paths().FichierIni,
              dir.path() + QStringLiteral("/Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini"));
    EXPECT_TRUE(messages.entries.empty());
}

TEST_F(FrmMainTest, FailedDriverInitialisationEndsWithStatusOne) {
    driver->initResult = 3;
    EXPECT_FALSE(form->Form_Initialize(dir.path()));
    EXPECT_EQ(form->exitCode(), 1);
    EXPECT_EQ(ended, std::vector<int>{1});
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Erreur d'initialisation. Driver non lancé.")});
    EXPECT_TRUE(form->panel().items(Control::cbxBoardNo).isEmpty());
    EXPECT_EQ(form->panel().value(Control::CheckEcoute), 0);
    EXPECT_EQ(form->panel().items(Control::ComboContactAssocie, 0).size(), 0);
}

TEST_F(FrmMainTest, NoBoardLeavesTheCardStoppedAndExitWorks) {
    driver->totalBoards = 0;
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    PanelState& p = form->panel();
    EXPECT_TRUE(p.items(Control::cbxBoardNo).isEmpty());
    EXPECT_FALSE(p.enabled(Control::cmdActive));
    EXPECT_EQ(p.text(Control::cmdActive), QStringLiteral("Activer"));
    EXPECT_FALSE(form->session().polling());
    EXPECT_TRUE(p.enabled(Control::cmdExit));
    EXPECT_EQ(p.value(Control::CheckEcoute),
              0);  // no address in the settings: unticked again, silently
    EXPECT_TRUE(messages.entries.empty());
    form->cmdExit_Click();
    EXPECT_EQ(driver->calls.last(), QStringLiteral("Ixud_DriverClose"));
    EXPECT_EQ(ended, std::vector<int>{0});
}

TEST_F(FrmMainTest, CloseIsRefusedWhileTheCardRunsUnlessTheSystemAsks) {
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    EXPECT_TRUE(form->Form_QueryUnload(CloseReason::WindowCommand));
    ASSERT_EQ(messages.entries.size(), 1U);
    EXPECT_EQ(messages.entries[0].icon, MessageIcon::Information);
    EXPECT_EQ(messages.entries[0].text, QStringLiteral("Vous devez d'abord stopper la carte GPIO"));
    EXPECT_EQ(messages.entries[0].title, form->panel().text(Control::Caption));
    EXPECT_TRUE(form->session().polling());
    EXPECT_FALSE(form->Form_QueryUnload(CloseReason::System));
    form->cmdActive_Click();
    EXPECT_FALSE(form->Form_QueryUnload(CloseReason::WindowCommand));
    EXPECT_EQ(messages.entries.size(), 1U);
}

// The refusal names the kind of card that runs; a GPIO card, and a driver
// that does not say, keep the message as it has always read.
TEST(FrmMainCloseTest, RefusedCloseNamesTheCardThatRuns) {
    class NamedDriver : public test::FakeDriver {
      public:
        explicit NamedDriver(std::string name) : name_(std::move(name)) {}
        std::string backendName() const override { return name_; }

      private:
        std::string name_;
    };
    const struct {
        const char* backend;
        const char* text;
    } cases[] = {
        {"gpio", "Vous devez d'abord stopper la carte GPIO"},
        {"", "Vous devez d'abord stopper la carte GPIO"},
        {"sim", "Vous devez d'abord stopper la carte simulée"},
        {"modbus-tcp", "Vous devez d'abord stopper le module Modbus"},
        {"modbus-rtu", "Vous devez d'abord stopper la carte Modbus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        QTemporaryDir dir;
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Local")));
        RecordedMessages messages;
        FrmMain form(std::make_unique<NamedDriver>(c.backend), messages);
        ASSERT_TRUE(form.Form_Initialize(dir.path()));
        EXPECT_TRUE(form.Form_QueryUnload(CloseReason::WindowCommand));
        ASSERT_EQ(messages.entries.size(), 1U);
        EXPECT_EQ(messages.entries[0].text, QString::fromUtf8(c.text));
    }
}

TEST_F(FrmMainTest, ExitAskedAndAnsweredNoChangesNothing) {
    driver->totalBoards = 0;
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    messages.answer = MessageAnswer::No;
    form->cmdExit_Click();
    ASSERT_EQ(messages.entries.size(), 1U);
    EXPECT_EQ(messages.entries[0].icon, MessageIcon::Question);
    EXPECT_EQ(messages.entries[0].text,
              QStringLiteral("Voulez-vous vraiment quitter le programme ?\r\n\r\n\r\n"
                             "Ce programme fonctionne en liaison avec le Player Brontavo"));
    EXPECT_TRUE(ended.empty());
    EXPECT_FALSE(driver->calls.contains(QStringLiteral("Ixud_DriverClose")));
}

TEST_F(FrmMainTest, UnloadSwitchesListeningOffButKeepsTheDriver) {
    const quint16 port = test::FreeUdpPort();
    ASSERT_NE(port, 0);
    writeSettings("[Ecoute]\nAdresse=127.0.0.2\nPort=" + QByteArray::number(port) + "\n");
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    ASSERT_NE(form->listener().socketHandle(), -1);
    form->Form_Unload();
    EXPECT_EQ(form->panel().value(Control::CheckEcoute), 0);
    EXPECT_EQ(form->listener().socketHandle(), -1);
    EXPECT_FALSE(driver->calls.contains(QStringLiteral("Ixud_DriverClose")));
}

TEST_F(FrmMainTest, SaveButtonsWriteTheSettingsFile) {
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    form->panel().setText(Control::TextePortReponse, 0, QStringLiteral(" 5000 "));
    form->CommandSave_Click(0);
    QFile f(form->paths().FichierIni);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("Port_0= 5000 "));
}

// Output rules from the settings: an interlocked output switched on takes the
// others of its group off in the same write; a pulse under way when the card
// stops ends at once, its output off, and nothing is left to run later.
TEST_F(FrmMainTest, InterlockAndPulseEndedByAStopOfTheCard) {
    RunOptions options;
    options.pulseMs[0] = 60000;
    options.interlocks = {0b0110};
    form->setRunOptions(options);
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    PanelState& p = form->panel();
    ASSERT_EQ(p.text(Control::cmdActive), QStringLiteral("Stopper"));
    driver->writes.clear();

    p.setValue(Control::cbxOut, 1, 1);
    p.setValue(Control::cbxOut, 2, 1);
    ASSERT_EQ(driver->writes.size(), 2u);
    EXPECT_EQ(driver->writes[0].value, 0b0010u);
    EXPECT_EQ(driver->writes[1].value, 0b0100u);  // 1 off and 2 on in one write
    EXPECT_EQ(p.value(Control::cbxOut, 1), 0);

    p.setValue(Control::cbxOut, 0, 1);
    EXPECT_EQ(driver->writes.back().value, 0b0101u);
    form->cmdActive_Click();  // stop
    EXPECT_EQ(p.text(Control::cmdActive), QStringLiteral("Activer"));
    EXPECT_EQ(p.value(Control::cbxOut, 0), 0);
    EXPECT_EQ(driver->writes.back().value, 0b0100u);
    // Nothing pending: no write comes later.
    const std::size_t writes = driver->writes.size();
    test::WaitFor([] { return false; }, 100);
    EXPECT_EQ(driver->writes.size(), writes);
}

// The form hands the output rules the "on" of a command for an output that is
// on already: the pulse under way starts its length again, and nothing more is
// written to the card.
TEST_F(FrmMainTest, AnotherOnByCommandDuringAPulseStartsItsLengthAgain) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kPulse{400};
    RunOptions options;
    options.pulseMs[0] = static_cast<int>(kPulse.count());
    form->setRunOptions(options);
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    const PanelState& p = form->panel();
    driver->writes.clear();
    Clock::time_point off{};
    QObject::connect(&form->session(), &CardSession::outputWordChanged, [&](quint32, quint32 now) {
        if ((now & 1U) == 0) off = Clock::now();
    });

    form->inbox().submit(QStringLiteral("R8U8Out:A1"), QStringLiteral("test"));
    ASSERT_TRUE(test::WaitFor([&] { return p.value(Control::cbxOut, 0) == 1; }, 2000));
    const Clock::time_point firstOn = Clock::now();
    test::WaitFor([&] { return Clock::now() - firstOn >= kPulse / 2; }, 2000);
    const long long handled = form->inbound().commandsHandled();
    const Clock::time_point secondOn = Clock::now();
    form->inbox().submit(QStringLiteral("R8U8Out:A1"), QStringLiteral("test"));
    ASSERT_TRUE(test::WaitFor([&] { return form->inbound().commandsHandled() > handled; }, 2000));
    ASSERT_EQ(p.value(Control::cbxOut, 0), 1)
        << "the first pulse ended before the second \"on\" was handled (machine too slow)";
    EXPECT_EQ(driver->writes.size(), 1U) << "an output on already is written again";

    ASSERT_TRUE(test::WaitFor([&] { return p.value(Control::cbxOut, 0) == 0; }, 5000));
    // A timer may round its end to the millisecond.
    EXPECT_GE(off - secondOn, kPulse - std::chrono::milliseconds(2))
        << "the pulse ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(off - secondOn).count()
        << " ms after the second \"on\"";
    ASSERT_EQ(driver->writes.size(), 2U);
    EXPECT_EQ(driver->writes[1].value, 0U);
}

namespace {

// Reactive mode on the fake card, with a peer registered on a real socket:
// each of its three effects is seen where it shows, beside the default mode
// that has none of them.
class ReactiveTest : public FrmMainTest {
  protected:
    void SetUp() override {
        FrmMainTest::SetUp();
        ASSERT_TRUE(peer.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
        writeSettings("[Reponse]\nAdresse_0=127.0.0.3\nPort_0=" +
                      QByteArray::number(peer.localPort()) + "\n");
        QObject::connect(form.get(), &FrmMain::tickDone, [this] { ++ticks; });
    }
    // Starts the program, then waits for a tick: the next one is a whole
    // period away, so what happens at once is no tick's doing.
    void startAndWaitForATick(bool reactive) {
        form->setReactive(reactive);
        ASSERT_TRUE(form->Form_Initialize(dir.path()));
        const int seen = ticks;
        ASSERT_TRUE(test::WaitFor([&] { return ticks > seen; }, 5000));
    }
    // The input changes and the card says so, as its own thread would.
    void inputsChangeTo(std::uint32_t input) {
        driver->input = input;
        if (driver->wake) driver->wake();
        QCoreApplication::processEvents();  // what was posted, no waiting
    }
    QUdpSocket peer;
    int ticks = 0;
};

// The same in either mode: the parameter says reactive.
class ModeTest : public ReactiveTest, public ::testing::WithParamInterface<bool> {};

}  // namespace

// The card's wake-up reads the inputs at once; without reactive mode they
// wait for the next tick.
TEST_P(ModeTest, TheCardsWakeUpReadsTheInputsAtOnce) {
    const bool reactive = GetParam();
    startAndWaitForATick(reactive);
    const int reads = driver->reads;
    inputsChangeTo(0b101);
    EXPECT_EQ(driver->reads, reactive ? reads + 1 : reads);
    EXPECT_EQ(form->session().inputWord(), reactive ? 0b101U : 0U);
    EXPECT_EQ(form->panel().value(Control::cbxIn, 2), reactive ? 1 : 0);
}

// Notifications leave as they are made: two changes a moment apart reach the
// peer at once, where the default mode spaces them by more than 50 ms.
TEST_F(ReactiveTest, NotificationsLeaveWithoutTheSpacing) {
    startAndWaitForATick(true);
    const long long before = form->sender().written(0);
    ASSERT_GE(before, 1);  // the first read's state
    inputsChangeTo(0b1);
    inputsChangeTo(0b11);
    EXPECT_EQ(form->sender().written(0), before + 2);
    QStringList received;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            while (peer.hasPendingDatagrams()) {
                received << QString::fromLatin1(peer.receiveDatagram().data());
            }
            return received.size() >= before + 2;
        },
        5000));
    EXPECT_EQ(received.mid(received.size() - 2),
              (QStringList{QStringLiteral("<ToolsR8U8In:1000000000000000>"),
                           QStringLiteral("<ToolsR8U8In:1100000000000000>")}));
}

// A command is handled as it arrives, before the call that queued it
// returns; in the default mode it waits for the next tick. Each pair writes the
// card once, in order, and the state of record tells each write.
TEST_P(ModeTest, ACommandIsHandledAsItArrives) {
    const bool reactive = GetParam();
    startAndWaitForATick(reactive);
    std::vector<std::pair<quint32, quint32>> told;
    QObject::connect(&form->status(), &StatusBoard::outputsChanged,
                     [&](quint32 before, quint32 now) { told.emplace_back(before, now); });
    driver->writes.clear();
    ASSERT_EQ(form->inbox().submit(QStringLiteral("R8U8Out:A1P1"), QStringLiteral("MQTT")),
              Inbox::Admission::Queued);
    EXPECT_EQ(driver->writes.size(), reactive ? 2U : 0U);
    ASSERT_TRUE(test::WaitFor([&] { return driver->writes.size() == 2; }, 5000));
    EXPECT_EQ(driver->writes[0].value, 1U);
    EXPECT_EQ(driver->writes[1].value, 32769U);
    EXPECT_EQ(told, (std::vector<std::pair<quint32, quint32>>{{0, 1}, {1, 32769}}));
    EXPECT_TRUE(form->panel()
                    .items(Control::ListeData, 1)
                    .first()
                    .endsWith(QStringLiteral(": [MQTT] R8U8Out:A1P1")));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Reactive" : "Default"; });
