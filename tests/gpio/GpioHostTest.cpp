// Failures of the GPIO backend that need no GPIO chip: a chip that is not
// there and a path that is not a GPIO chip. Nothing may stay held after them.
// gpio-probe asked to list a chip that is not there.
#include <gtest/gtest.h>

#include <QProcess>

#include "GpioBackend.h"

namespace bv5::gpio {
namespace {

TEST(GpioHostTest, OpenFailsWithoutAChip) {
    struct Case {
        const char* args;
        BackendErrorKind kind;
        const char* text;  // part of the log text
    };
    const Case cases[] = {
        {"/dev/gpiochip-none-here,in=0", BackendErrorKind::NoDevice,
         "GPIO chip /dev/gpiochip-none-here not found (No such file or directory)"},
        {"/dev/null,in=0", BackendErrorKind::NoDevice,
         "/dev/null is not a GPIO chip (Inappropriate ioctl for device)"},
        {"no-such-label-anywhere,out=0", BackendErrorKind::NoDevice,
         "GPIO chip no-such-label-anywhere not found"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto backend = CreateGpioBackend(c.args, error);
        ASSERT_TRUE(backend) << error;
        const BackendError result = backend->open();
        EXPECT_EQ(result.kind, c.kind) << c.args;
        EXPECT_NE(result.text.find(c.text), std::string::npos) << result.text;
        EXPECT_FALSE(result.operatorHint.empty()) << c.args;
        EXPECT_TRUE(backend->boards().empty()) << c.args;
        std::uint32_t word = 0;
        EXPECT_EQ(backend->readPort(0, 0, word).kind, BackendErrorKind::NotOpen) << c.args;
    }
}

TEST(GpioHostTest, CreateRejectsABadMapWithItsError) {
    std::string error;
    EXPECT_FALSE(CreateGpioBackend("gpiochip0,in=0-3,out=3", error));
    EXPECT_EQ(error, "line 3 is in both ports");
}

// Listing a chip that is not there fails, naming it; the chips that are there
// are still listed on standard output.
TEST(GpioHostTest, ProbeListOfAMissingChipFails) {
    EXPECT_FALSE(GpioChipExists("no-such-label-anywhere"));
    for (const char* chip : {"no-such-label-anywhere", "/dev/gpiochip-none-here,in=0"}) {
        QProcess probe;
        probe.start(QStringLiteral(BV5_GPIO_PROBE_PATH),
                    {QStringLiteral("list"), QString::fromLatin1(chip)});
        ASSERT_TRUE(probe.waitForFinished(10000)) << chip;
        EXPECT_EQ(probe.exitCode(), 1) << chip;
        const QString named = QString::fromLatin1(chip).section(u',', 0, 0);
        EXPECT_TRUE(QString::fromUtf8(probe.readAllStandardError())
                        .contains(QStringLiteral("no GPIO chip named \"%1\"").arg(named)))
            << chip;
        EXPECT_FALSE(probe.readAllStandardOutput().isEmpty()) << "the chips there were not listed";
    }
}

}  // namespace
}  // namespace bv5::gpio
