// The driver seam over a backend: result codes from backend errors, the card
// record and model name from the board description, and the log that tells a
// failing call once and its recovery once.
#include <gtest/gtest.h>

#include <QString>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BackendDriver.h"
#include "ScriptedBackend.h"

namespace bv5 {
namespace {

using test::Fails;
using test::ScriptedBackend;
using Kind = BackendErrorKind;

// The driver owns the scripted backend, and the fixture keeps a raw pointer to it so tests can
// script its results after ownership has moved. The Qt message handler is swapped for capture
// while each test runs.
class BackendDriverTest : public ::testing::Test {
  protected:
    BackendDriverTest() {
        auto owned = std::make_unique<ScriptedBackend>();
        // The pointer is taken before the move and stays usable while driver, which now owns the
        // backend, is alive.
        backend = owned.get();
        driver = std::make_unique<BackendDriver>(std::move(owned));
        // logged is static and shared, so it is emptied for every new test.
        logged.clear();
        // The previous handler is restored in the destructor, so messages outside this fixture are
        // not captured.
        previous = qInstallMessageHandler(&BackendDriverTest::capture);
    }
    ~BackendDriverTest() override { qInstallMessageHandler(previous); }

    // Reads board 0, port 0. value2 is preset and then ignored, so only value is checked.
    std::int16_t read(std::uint32_t& value) {
        std::uint32_t value2 = 0x77;
        return driver->Ixud_ReadDI32(0, 0, value, value2);
    }

    // Static because qInstallMessageHandler takes a plain function pointer. Only the bv5.card
    // category is kept, with "W " for warnings and "I " for anything else.
    static void capture(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (QString::fromLatin1(context.category) != QStringLiteral("bv5.card")) return;
        logged.push_back((type == QtWarningMsg ? "W " : "I ") + text.toStdString());
    }

    static inline std::vector<std::string> logged;
    QtMessageHandler previous = nullptr;
    ScriptedBackend* backend = nullptr;
    std::unique_ptr<BackendDriver> driver;
};

// Three board descriptions give result 0, total 3 and no hint. A failing open gives result 1 (the
// Permission code shown in the log), total 0, the backend's hint passed through unchanged, and
// exactly one warning.
TEST_F(BackendDriverTest, InitReportsTheBoardsOrTheFailureWithItsHint) {
    std::int16_t total = -1;
    // Copies the first description so the backend reports three boards.
    backend->boardList.resize(3, backend->boardList.front());
    EXPECT_EQ(driver->Ixud_DriverInit(total), 0);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(driver->operatorHint(), "");

    backend->openResult = Fails(Kind::Permission, "/dev/gpiochip0: permission denied", 0,
                                "Ajoutez l'utilisateur au groupe gpio.");
    EXPECT_EQ(driver->Ixud_DriverInit(total), 1);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(driver->operatorHint(), "Ajoutez l'utilisateur au groupe gpio.");
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0], "W card scripted: open failed, code 1: /dev/gpiochip0: permission denied");

    EXPECT_EQ(driver->Ixud_DriverClose(), 0);
    EXPECT_EQ(backend->closes, 1);
}

TEST_F(BackendDriverTest, CardRecordAndNameComeFromTheDescription) {
    // Each description holds the name, the input, output and in/out port counts, the channel count
    // and the error for that board; the third one fails with code 12.
    backend->boardList = {
        {"PIO-D48", 2, 3, 1, 8, {}},
        {"Carte n°2 très longue", 0, 0, 4, 24, {}},
        {"BROKEN", 1, 1, 0, 16, Fails(Kind::Io, "no reply", 12)},
    };
    std::int16_t total = 0;
    ASSERT_EQ(driver->Ixud_DriverInit(total), 0);

    // Board 2 returns its description's own code. Indexes 3 and -1 lie outside the three boards
    // and return 5. In every failing row the name buffer is left untouched.
    const struct {
        std::int16_t board;
        std::int16_t result;
        const char* name;  // nullptr: record and name stay as they were
        std::int16_t in, out, inOut, channels;
    } cases[] = {
        {0, 0, "PIO-D48", 2, 3, 1, 8},
        // Latin-1, cut to 19 characters.
        {1, 0,
         "Carte n\xB0"
         "2 tr\xE8s long",
         0, 0, 4, 24},
        {2, 12, nullptr, 0, 0, 0, 0},
        {3, 5, nullptr, 0, 0, 0, 0},
        {-1, 5, nullptr, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "board " << c.board);
        DeviceInfoRecord device;
        CardInfoRecord record;
        // Preset so the test can show the driver writes only the fields the description supplies.
        record.bytes[0] = 0xAB;  // a byte the description does not cover
        ModelNameBuffer name;
        // Filling with '#' shows exactly what was written: the name, one terminating NUL, and
        // nothing beyond it.
        name.fill('#');
        EXPECT_EQ(driver->Ixud_GetCardInfo(c.board, device, record, name), c.result);
        EXPECT_EQ(record.bytes[0], 0xAB);
        EXPECT_EQ(record.InputPorts(), c.in);
        EXPECT_EQ(record.OutputPorts(), c.out);
        EXPECT_EQ(record.InOutPorts(), c.inOut);
        EXPECT_EQ(record.PortChannels(), c.channels);
        if (c.name == nullptr) {
            EXPECT_EQ(std::string(name.data(), name.size()), std::string(name.size(), '#'));
            continue;
        }
        const std::size_t length = std::strlen(c.name);
        EXPECT_EQ(std::string(name.data(), length), c.name);
        EXPECT_EQ(name[length], '\0');
        for (std::size_t i = length + 1; i < name.size(); ++i) EXPECT_EQ(name[i], '#') << i;
    }
}

// Warnings are logged when a call's failure begins or its code changes, and an info line when it
// succeeds again; the many repeated results in between add nothing. Reads and writes keep separate
// states.
TEST_F(BackendDriverTest, AFailingCallIsLoggedOnceAndItsRecoveryOnce) {
    std::int16_t total = 0;
    ASSERT_EQ(driver->Ixud_DriverInit(total), 0);
    backend->input = 0x81;
    std::uint32_t value = 0;
    for (int tick = 0; tick < 3; ++tick) ASSERT_EQ(read(value), 0);
    EXPECT_EQ(value, 0x81u);
    EXPECT_TRUE(logged.empty()) << (logged.empty() ? "" : logged.front());

    backend->readResult = Fails(Kind::Io, "module 10.0.0.5 does not answer");
    value = 0x55;
    // Fifty failing reads must still give a single warning.
    for (int tick = 0; tick < 50; ++tick) EXPECT_EQ(read(value), 1);
    EXPECT_EQ(value, 0x55u) << "a failed read leaves the value as it was";
    // Writes fail on their own account; reads keep failing.
    backend->writeResult = Fails(Kind::BadPort, "no output port 4");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(driver->Ixud_WriteDO32(0, 4, 1, 0), 11);
    // The same call failing with another code is a new state.
    backend->readResult = Fails(Kind::Io, "reply too short", 9);
    // The read was already failing with code 1; code 9 counts as a new failure and is logged
    // again.
    for (int tick = 0; tick < 5; ++tick) EXPECT_EQ(read(value), 9);
    backend->readResult = BackendError::Ok();
    // Recovery is logged once across fifty successful reads.
    for (int tick = 0; tick < 50; ++tick) EXPECT_EQ(read(value), 0);

    EXPECT_EQ(logged, (std::vector<std::string>{
                          "W card scripted: read failed, code 1: module 10.0.0.5 does not answer",
                          "W card scripted: write failed, code 11: no output port 4",
                          "W card scripted: read failed, code 9: reply too short",
                          "I card scripted: read works again",
                      }));
}

// Written values reach the backend unchanged and in order; an Unsupported directions error comes
// back as result 12.
TEST_F(BackendDriverTest, WritesAndDirectionsReachTheBackend) {
    std::int16_t total = 0;
    ASSERT_EQ(driver->Ixud_DriverInit(total), 0);
    EXPECT_EQ(driver->Ixud_WriteDO32(0, 0, 0x8001, 0), 0);
    EXPECT_EQ(driver->Ixud_WriteDO32(0, 0, 0, 0), 0);
    EXPECT_EQ(backend->written, (std::vector<std::uint32_t>{0x8001, 0}));
    backend->directionsResult = Fails(Kind::Unsupported, "fixed directions");
    EXPECT_EQ(driver->Ixud_SetDIOModes32(0, 4), 12);
}

}  // namespace
}  // namespace bv5
