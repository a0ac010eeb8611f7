// The simulated driver against its folder: what card-sim.ini describes, the
// result codes, inputs set and outputs read through the shared state (as the
// card-sim tool does) and the exact call log.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <string>
#include <vector>

#include "SimState.h"
#include "SimulatedCard.h"

namespace bv5 {
namespace {

using Lines = std::vector<std::string>;

class SimulatedCardTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Writes the configuration, starts the driver and opens the state beside it.
    void start(const SimConfig& config) {
        ASSERT_TRUE(WriteSimConfig(dir_.path(), config));
        card_ = std::make_unique<SimulatedCard>(dir_.path());
        std::int16_t boards = -1;
        // The driver writes the board total into boards and must return the configured InitResult.
        // Opening the state with Existing afterwards only works because DriverInit has created the
        // state file.
        ASSERT_EQ(card_->Ixud_DriverInit(boards), config.InitResult);
        state_ = SimState::Open(dir_.path(), SimState::Access::Existing);
        ASSERT_NE(state_, nullptr);
    }

    std::int16_t read(int board, int port, std::uint32_t& value) {
        // value2 starts at a non-zero marker, so the check below proves that a successful read
        // clears it.
        std::uint32_t value2 = 0x5555;
        const std::int16_t result = card_->Ixud_ReadDI32(
            static_cast<std::int16_t>(board), static_cast<std::int16_t>(port), value, value2);
        if (result == 0) {
            EXPECT_EQ(value2, 0u);
        }
        return result;
    }

    QTemporaryDir dir_;
    std::unique_ptr<SimulatedCard> card_;
    std::unique_ptr<SimState> state_;
};

SimConfig Boards(int count) {
    SimConfig config;
    // Every board takes the SimBoardConfig defaults; each test changes only the fields it needs.
    config.boards.assign(static_cast<std::size_t>(count), SimBoardConfig{});
    return config;
}

TEST_F(SimulatedCardTest, DriverInitReportsTheConfiguredBoardsAndResult) {
    const struct {
        int initResult;
        int boards;
        std::int16_t expectedTotal;
    } cases[] = {{0, 1, 1}, {0, 0, 0}, {0, 40, 40}, {6, 2, 0}, {-3, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "InitResult " << c.initResult << ", Boards " << c.boards);
        SimConfig config = Boards(c.boards);
        config.InitResult = c.initResult;
        ASSERT_TRUE(WriteSimConfig(dir_.path(), config));
        SimulatedCard card(dir_.path());
        std::int16_t total = -1;
        EXPECT_EQ(card.Ixud_DriverInit(total), c.initResult);
        EXPECT_EQ(total, c.expectedTotal);
        auto state = SimState::Open(dir_.path(), SimState::Access::Existing);
        ASSERT_NE(state, nullptr);
        // DriverInit logs itself even when it fails, with the reported total and its result, as in
        // "Ixud_DriverInit 0 -> 6".
        EXPECT_EQ(state->log().back(), "Ixud_DriverInit " + std::to_string(c.expectedTotal) +
                                           " -> " + std::to_string(c.initResult));
        // After a failed start the board calls fail too.
        CardInfoRecord record;
        DeviceInfoRecord device;
        ModelNameBuffer name{};
        // GetCardInfo returns 3 exactly when the start failed.
        EXPECT_EQ(card.Ixud_GetCardInfo(0, device, record, name) == 3, c.initResult != 0);
        // The driver is closed before the next case, whose card reads the config rewritten in the
        // same folder.
        card.Ixud_DriverClose();
    }
}

TEST_F(SimulatedCardTest, CallsWithoutAStartedDriverFailAndTouchNothing) {
    SimulatedCard card(dir_.path());
    // Every board call returns 3 without a started driver and leaves its outputs as they were: the
    // record's port count 0, the name's first byte NUL and value 9.
    auto expectAllFail = [&card] {
        DeviceInfoRecord device;
        CardInfoRecord record;
        ModelNameBuffer name{};
        std::uint32_t value = 9;
        std::uint32_t value2 = 9;
        EXPECT_EQ(card.Ixud_GetCardInfo(0, device, record, name), 3);
        EXPECT_EQ(record.InputPorts(), 0);
        EXPECT_EQ(name[0], '\0');
        EXPECT_EQ(card.Ixud_SetDIOModes32(0, 1), 3);
        EXPECT_EQ(card.Ixud_ReadDI32(0, 0, value, value2), 3);
        EXPECT_EQ(value, 9u);
        EXPECT_EQ(card.Ixud_WriteDO32(0, 0, 1, 0), 3);
    };
    expectAllFail();
    // Failed calls before any start do not create the state file.
    EXPECT_FALSE(QFile::exists(SimState::StatePath(dir_.path())));

    std::int16_t total = 0;
    ASSERT_EQ(card.Ixud_DriverInit(total), 0);
    ASSERT_EQ(card.Ixud_WriteDO32(0, 0, 8, 0), 0);
    // After the close, the driver counts as not started again.
    EXPECT_EQ(card.Ixud_DriverClose(), 0);
    expectAllFail();

    // A new start sees the same shared state: outputs survive the close.
    ASSERT_EQ(card.Ixud_DriverInit(total), 0);
    auto state = SimState::Open(dir_.path(), SimState::Access::Existing);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->output(0, 0), 8u);
}

TEST_F(SimulatedCardTest, GetCardInfoFillsTheRecordAndName) {
    SimConfig config = Boards(4);
    config.boards[0].Name = QStringLiteral("PIO-D48");
    config.boards[0].InputPorts = 2;
    config.boards[0].OutputPorts = 3;
    config.boards[0].InOutPorts = 1;
    config.boards[0].PortChannels = 8;
    config.boards[1].Name = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");  // 26 characters
    config.boards[2].Name = QStringLiteral("Carte n°2");
    config.boards[3].InfoResult = 12;
    start(config);

    // Boards without a configured name or ports report the defaults 1, 1, 0 and 16. Board 1's
    // 26-character name comes back cut to its first 19 characters plus a NUL. The literal for
    // board 2 is split so that the hex escape cannot take the 2 as one more hex digit; the
    // expected name carries the single byte \xB0. Board 3's InfoResult 12 becomes the call's
    // result, with the record left at zeros and the name untouched.
    const struct {
        int board;
        std::int16_t result;
        const char* name;  // nullptr: the buffer stays as it was
        std::int16_t in, out, inOut, channels;
    } cases[] = {
        {0, 0, "PIO-D48", 2, 3, 1, 8},
        {1, 0, "ABCDEFGHIJKLMNOPQRS", 1, 1, 0, 16},
        {2, 0,
         "Carte n\xB0"
         "2",
         1, 1, 0, 16},
        {3, 12, nullptr, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "board " << c.board);
        DeviceInfoRecord device;
        CardInfoRecord record;
        ModelNameBuffer name;
        // Filling the buffer with '#' shows exactly which bytes the driver wrote.
        name.fill('#');
        EXPECT_EQ(card_->Ixud_GetCardInfo(static_cast<std::int16_t>(c.board), device, record, name),
                  c.result);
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
        // The driver writes the name and its NUL, nothing after them.
        for (std::size_t i = length + 1; i < name.size(); ++i) EXPECT_EQ(name[i], '#') << i;
    }
    // The failing call on board 3 is logged too, with its result.
    EXPECT_EQ(state_->log().back(), "Ixud_GetCardInfo 3 -> 12");
}

TEST_F(SimulatedCardTest, InvalidBoardsAndPortsGiveTheirCodes) {
    // 70 boards: only the first 64 have inputs and outputs.
    SimConfig config = Boards(70);
    config.boards[0].InputPorts = 1;
    config.boards[0].OutputPorts = 2;
    config.boards[0].InOutPorts = 1;
    config.boards[1].InputPorts = 0;
    config.boards[1].OutputPorts = 0;
    config.boards[1].InOutPorts = 20;
    start(config);

    enum Call { Info, Modes, Read, Write };
    // Code 5 marks a bad board and 11 a bad port. Boards 65 and 69 answer GetCardInfo and
    // SetDIOModes32 but fail reads and writes with 5. Readable ports count inputs plus in/out
    // ports (ports 0 and 1 on board 0), and writable ports count outputs plus in/out ports (ports
    // 0 to 2 on board 0). Board 1 configures 20 in/out ports, but only ports 0 to 15 answer.
    const struct {
        Call call;
        int board;
        int port;
        std::int16_t expected;
    } cases[] = {
        {Info, -1, 0, 5},  {Info, 70, 0, 5},  {Info, 65, 0, 0},   {Modes, 70, 0, 5},
        {Modes, 65, 0, 0}, {Read, -1, 0, 5},  {Read, 70, 0, 5},   {Read, 65, 0, 5},
        {Write, 65, 0, 5}, {Write, 70, 0, 5}, {Read, 0, -1, 11},  {Read, 0, 1, 0},
        {Read, 0, 2, 11},  {Write, 0, 2, 0},  {Write, 0, 3, 11},  {Write, 0, -1, 11},
        {Read, 1, 15, 0},  {Read, 1, 16, 11}, {Write, 1, 16, 11}, {Write, 1, 19, 11},
        {Read, 69, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "call " << c.call << " board " << c.board << " port " << c.port);
        const auto board = static_cast<std::int16_t>(c.board);
        const auto port = static_cast<std::int16_t>(c.port);
        DeviceInfoRecord device;
        CardInfoRecord record;
        ModelNameBuffer name{};
        std::uint32_t value = 0;
        switch (c.call) {
            case Info:
                EXPECT_EQ(card_->Ixud_GetCardInfo(board, device, record, name), c.expected);
                break;
            case Modes:
                EXPECT_EQ(card_->Ixud_SetDIOModes32(board, 1), c.expected);
                break;
            case Read:
                EXPECT_EQ(read(c.board, c.port, value), c.expected);
                break;
            case Write:
                EXPECT_EQ(card_->Ixud_WriteDO32(board, port, 1, 0), c.expected);
                break;
        }
    }
    // Reads are not logged, so the last line is the final Write case, which fails with 11.
    EXPECT_EQ(state_->log().back(), "Ixud_WriteDO32 1 19 1 0 -> 11");
}

TEST_F(SimulatedCardTest, InputSetThroughTheStateIsTheNextRead) {
    SimConfig config = Boards(2);
    config.boards[1].InputPorts = 3;
    start(config);
    std::uint32_t value = 0;
    // An input that was never set reads as 0.
    EXPECT_EQ(read(0, 0, value), 0);
    EXPECT_EQ(value, 0u);

    ASSERT_TRUE(state_->setInput(0, 0, 0xA5A5));
    ASSERT_TRUE(state_->setInput(1, 2, 0xFFFFFFFF));
    EXPECT_EQ(read(0, 0, value), 0);
    EXPECT_EQ(value, 0xA5A5u);
    EXPECT_EQ(read(1, 2, value), 0);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // Board 1 port 1 was never set and still reads 0, so each port keeps its own value.
    EXPECT_EQ(read(1, 1, value), 0);
    EXPECT_EQ(value, 0u);

    ASSERT_TRUE(state_->setInput(0, 0, 3));
    // A new setInput replaces the old value for the next read.
    EXPECT_EQ(read(0, 0, value), 0);
    EXPECT_EQ(value, 3u);
    // Input reads are not logged.
    EXPECT_EQ(state_->log(), Lines{"Ixud_DriverInit 2 -> 0"});
}

TEST_F(SimulatedCardTest, ReadResultFailsTheBoardsReadsUntilCleared) {
    start(Boards(2));
    state_->setInput(0, 0, 0x11);
    state_->setInput(1, 0, 0x22);
    ASSERT_TRUE(state_->setReadResult(0, 7));

    std::uint32_t value = 99;
    std::uint32_t value2 = 98;
    // While a read result is set, the board's reads return it and leave both outputs untouched.
    EXPECT_EQ(card_->Ixud_ReadDI32(0, 0, value, value2), 7);
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(value2, 98u);
    EXPECT_EQ(read(1, 0, value), 0);  // the other board reads on
    EXPECT_EQ(value, 0x22u);

    // Setting the read result back to 0 restores normal reads, which see the input set earlier.
    ASSERT_TRUE(state_->setReadResult(0, 0));
    EXPECT_EQ(read(0, 0, value), 0);
    EXPECT_EQ(value, 0x11u);
}

TEST_F(SimulatedCardTest, CallsAreLoggedExactlyAndWritesStored) {
    start(Boards(2));
    DeviceInfoRecord device;
    CardInfoRecord record;
    ModelNameBuffer name{};
    std::uint32_t value = 0;
    EXPECT_EQ(card_->Ixud_GetCardInfo(0, device, record, name), 0);
    EXPECT_EQ(card_->Ixud_SetDIOModes32(0, 4), 0);
    EXPECT_EQ(read(0, 0, value), 0);
    EXPECT_EQ(card_->Ixud_WriteDO32(0, 0, 8, 0), 0);
    EXPECT_EQ(card_->Ixud_WriteDO32(1, 0, 0xFFFFFFFF, 7), 0);
    EXPECT_EQ(card_->Ixud_WriteDO32(0, 5, 1, 0), 11);
    EXPECT_EQ(card_->Ixud_DriverClose(), 0);

    EXPECT_EQ(state_->output(0, 0), 8u);
    EXPECT_EQ(state_->output(1, 0), 0xFFFFFFFFu);
    // Each line holds the call name, its arguments in decimal (the 32-bit value unsigned, here
    // 4294967295), then "->" and the result. Failing calls are logged like successful ones, and
    // the read does not appear.
    EXPECT_EQ(state_->log(), (Lines{
                                 "Ixud_DriverInit 2 -> 0",
                                 "Ixud_GetCardInfo 0 -> 0",
                                 "Ixud_SetDIOModes32 0 4 -> 0",
                                 "Ixud_WriteDO32 0 0 8 0 -> 0",
                                 "Ixud_WriteDO32 1 0 4294967295 7 -> 0",
                                 "Ixud_WriteDO32 0 5 1 0 -> 11",
                                 "Ixud_DriverClose -> 0",
                             }));
}

TEST_F(SimulatedCardTest, LogOfManyWritesKeepsTheNewest) {
    start(Boards(1));
    // DriverInit plus capacity + 10 writes makes capacity + 11 lines, so the 11 oldest drop out:
    // the DriverInit line and writes 0 to 9.
    const int writes = SimState::kLogCapacity + 10;
    for (int i = 0; i < writes; ++i) {
        ASSERT_EQ(card_->Ixud_WriteDO32(0, 0, static_cast<std::uint32_t>(i), 0), 0);
    }
    const Lines log = state_->log();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(SimState::kLogCapacity));
    // DriverInit and the first ten writes have left the ring.
    EXPECT_EQ(log.front(), "Ixud_WriteDO32 0 0 10 0 -> 0");
    EXPECT_EQ(log.back(), "Ixud_WriteDO32 0 0 " + std::to_string(writes - 1) + " 0 -> 0");
    // Each write replaces the stored output, so only the last value remains.
    EXPECT_EQ(state_->output(0, 0), static_cast<std::uint32_t>(writes - 1));
}

TEST_F(SimulatedCardTest, ResetClearsInputsOutputsReadResultsAndLog) {
    start(Boards(1));
    state_->setInput(0, 0, 5);
    state_->setReadResult(0, 4);
    ASSERT_EQ(card_->Ixud_WriteDO32(0, 0, 6, 0), 0);
    state_->reset();

    std::uint32_t value = 1;
    // The read succeeds after the reset, which shows that reset cleared read result 4 as well as
    // the input.
    EXPECT_EQ(read(0, 0, value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(state_->output(0, 0), 0u);
    EXPECT_TRUE(state_->log().empty());
    ASSERT_EQ(card_->Ixud_SetDIOModes32(0, 1), 0);
    EXPECT_EQ(state_->log(), Lines{"Ixud_SetDIOModes32 0 1 -> 0"});
}

}  // namespace
}  // namespace bv5

namespace bv5 {
namespace {

// The state file cut to nothing under the running program: a failing card
// (reads fail, one log line however many ticks), never a SIGBUS. When card-sim
// sets a state file up again, the card works again and says so once.
TEST_F(SimulatedCardTest, ShrunkStateFileIsAFailingCardNeverACrash) {
    // The handler is a captureless lambda, since only that converts to the QtMessageHandler
    // function pointer. The messages therefore go to a static list, and clear() drops lines left
    // from an earlier run of this test in the same process.
    static QStringList lines;
    lines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext& context, const QString& text) {
            // Only messages in the "bv5.card" category are collected; all others are dropped.
            if (context.category != nullptr && qstrcmp(context.category, "bv5.card") == 0) {
                lines.append(text);
            }
        });
    start(Boards(1));
    ASSERT_TRUE(state_->setInput(0, 0, 0x21));
    std::uint32_t value = 0;
    ASSERT_EQ(read(0, 0, value), 0);
    state_.reset();
    // The file is cut to zero bytes while the card still has it mapped.
    ASSERT_TRUE(QFile::resize(SimState::StatePath(dir_.path()), 0));

    // Each of the 100 failing reads leaves value untouched, yet only one "read failed" message may
    // appear.
    for (int tick = 0; tick < 100; ++tick) {
        value = 77;
        EXPECT_NE(read(0, 0, value), 0);
        EXPECT_EQ(value, 77u);
    }
    EXPECT_NE(card_->Ixud_WriteDO32(0, 0, 5, 0), 0);
    EXPECT_EQ(lines.filter(QStringLiteral("read failed")).size(), 1)
        << lines.join(u'\n').toStdString();
    // The first collected message says that the file shrank.
    EXPECT_TRUE(lines.first().contains(QStringLiteral("shrank")));

    // Create sets up a fresh file, as card-sim would. The card's next read sees the new input, and
    // its write lands in the new file.
    auto tool = SimState::Open(dir_.path(), SimState::Access::Create);
    ASSERT_NE(tool, nullptr);
    ASSERT_TRUE(tool->setInput(0, 0, 0x42));
    EXPECT_EQ(read(0, 0, value), 0);
    EXPECT_EQ(value, 0x42u);
    EXPECT_EQ(card_->Ixud_WriteDO32(0, 0, 5, 0), 0);
    EXPECT_EQ(tool->output(0, 0), 5u);
    // The previous handler is restored before the last check; lines stays readable because it is
    // static.
    qInstallMessageHandler(previous);
    EXPECT_EQ(lines.filter(QStringLiteral("read works again")).size(), 1)
        << lines.join(u'\n').toStdString();
}

}  // namespace
}  // namespace bv5
