// Start-up and the ways out of the window's logic, headless, with an in-memory
// driver and real settings files.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "../ui/PrintQt.h"
#include "FakeDriver.h"
#include "FreePort.h"
#include "FrmMain.h"
#include "OperatorMessages.h"
#include "PanelState.h"
#include "UdpListener.h"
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
    QObject::connect(&form->panel(), &PanelState::timer1EnabledChanged, [&](bool) {
        addressSeenAtStart = form->panel().texteAdresseEcoute().text + u'|';
    });
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    PanelState& p = form->panel();
    EXPECT_EQ(addressSeenAtStart, QStringLiteral("|"));
    EXPECT_EQ(removals, 1);
    EXPECT_TRUE(p.caption().startsWith(QStringLiteral("Zezuv A8R8 - ")));
    EXPECT_EQ(p.sftTabsMain(), 0);
    EXPECT_EQ(p.cbxBoardNo().index, 0);
    EXPECT_EQ(p.cmdActiveCaption(), QStringLiteral("Stopper"));
    EXPECT_FALSE(p.cmdExitEnabled());
    EXPECT_EQ(p.texteAdresseReponse(3), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(p.comboContactAssocie(1)->index, 3);
    EXPECT_EQ(p.cbxOutAssocie(1, 15), 1);
    EXPECT_EQ(p.checkEcoute(), 1);
    EXPECT_NE(form->listener().socketHandle(), -1);
    EXPECT_FALSE(p.texteAdresseEcoute().enabled);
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
    EXPECT_TRUE(form->panel().cbxBoardNo().items.isEmpty());
    EXPECT_EQ(form->panel().checkEcoute(), 0);
    EXPECT_EQ(form->panel().comboContactAssocie(0)->items.size(), 0);
}

TEST_F(FrmMainTest, NoBoardLeavesTheCardStoppedAndExitWorks) {
    driver->totalBoards = 0;
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    PanelState& p = form->panel();
    EXPECT_TRUE(p.cbxBoardNo().items.isEmpty());
    EXPECT_FALSE(p.cmdActiveEnabled());
    EXPECT_EQ(p.cmdActiveCaption(), QStringLiteral("Activer"));
    EXPECT_FALSE(p.timer1Enabled());
    EXPECT_TRUE(p.cmdExitEnabled());
    EXPECT_EQ(p.checkEcoute(), 0);  // no address in the settings: unticked again, silently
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
    EXPECT_EQ(messages.entries[0].title, form->panel().caption());
    EXPECT_TRUE(form->panel().timer1Enabled());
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
    EXPECT_EQ(form->panel().checkEcoute(), 0);
    EXPECT_EQ(form->listener().socketHandle(), -1);
    EXPECT_FALSE(driver->calls.contains(QStringLiteral("Ixud_DriverClose")));
}

TEST_F(FrmMainTest, SaveButtonsWriteTheSettingsFile) {
    ASSERT_TRUE(form->Form_Initialize(dir.path()));
    form->panel().setTextePortReponse(0, QStringLiteral(" 5000 "));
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
    ASSERT_EQ(p.cmdActiveCaption(), QStringLiteral("Stopper"));
    driver->writes.clear();

    p.setCbxOut(1, 1);
    p.setCbxOut(2, 1);
    ASSERT_EQ(driver->writes.size(), 2u);
    EXPECT_EQ(driver->writes[0].value, 0b0010u);
    EXPECT_EQ(driver->writes[1].value, 0b0100u);  // 1 off and 2 on in one write
    EXPECT_EQ(p.cbxOut(1), 0);

    p.setCbxOut(0, 1);
    EXPECT_EQ(driver->writes.back().value, 0b0101u);
    form->cmdActive_Click();  // stop
    EXPECT_EQ(p.cmdActiveCaption(), QStringLiteral("Activer"));
    EXPECT_EQ(p.cbxOut(0), 0);
    EXPECT_EQ(driver->writes.back().value, 0b0100u);
    // Nothing pending: no write comes later.
    const std::size_t writes = driver->writes.size();
    test::WaitFor([] { return false; }, 100);
    EXPECT_EQ(driver->writes.size(), writes);
}
