/*
 * Checks that a second "on" during a pulse on output 3 restarts the pulse without a second write,
 * for three ways of giving it. The clicked handler counts every write, passes each one to
 * rules.afterWrite so that the rules also see the operator's switch, and notes when output 3 goes
 * off.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "OutputCommands.h"
#include "OutputRules.h"
#include "PanelState.h"
#include "WaitFor.h"

using namespace bv5;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A second "on" while a pulse runs starts its length again, whoever gives it:
// a command naming the output, a command through the association grid, or
// the operator's switch followed by a command. The output is not written
// again for it.
TEST(OutputRulesTest, AnotherOnDuringAPulseStartsItsLengthAgain) {
    // With a 300 ms pulse and a second "on" at 150 ms, the output must stay on until at least 450
    // ms after the first "on", not 300.
    constexpr milliseconds kPulse{300};
    constexpr milliseconds kSecondOnAfter{150};
    using Way = std::function<void(PanelState&, OutputRules&)>;
    const Way command = [](PanelState& p, OutputRules& r) {
        ApplyOutputPayload(p, QStringLiteral("D1"), &r);
    };
    const Way grid = [](PanelState& p, OutputRules& r) {
        ApplyOutputPayload(p, QStringLiteral("A1"), &r);
    };
    const Way operatorSwitch = [](PanelState& p, OutputRules&) {
        p.setValue(Control::cbxOut, 3, 1);
    };
    const struct {
        const char* name;
        bool useGrid;  // row 0 on "Port 00" drives output 3
        Way first, second;
    } cases[] = {
        {"command, then command", false, command, command},
        {"grid, then grid", true, grid, grid},
        {"operator, then command", false, operatorSwitch, command},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelState panel;
        for (int r = 0; r < kAssociationRows; ++r) {
            panel.setItems(Control::ComboContactAssocie, r,
                           {QStringLiteral("Aucun"), QStringLiteral("Port 00")});
            panel.setValue(Control::ComboContactAssocie, r, 0);
        }
        // Only the grid case ties port 00 to output 3; the other cases reach output 3 directly
        // through letter D.
        if (c.useGrid) {
            panel.setValue(Control::ComboContactAssocie, 0, 1);
            panel.setValue(AssociationMask(0), 3, 1);
        }
        OutputRules rules(panel);
        rules.setPulse(3, static_cast<int>(kPulse.count()));
        int writes = 0;
        Clock::time_point off{};
        QObject::connect(&panel, &PanelState::clicked, &panel, [&](Control control, int i) {
            if (control != Control::cbxOut) return;
            ++writes;
            rules.afterWrite(i, panel.value(Control::cbxOut, i));
            if (i == 3 && panel.value(Control::cbxOut, 3) == 0) off = Clock::now();
        });

        c.first(panel, rules);
        ASSERT_EQ(panel.value(Control::cbxOut, 3), 1);
        const Clock::time_point firstOn = Clock::now();
        // The result is not checked here; the next assertion catches a first pulse that has
        // already ended.
        test::WaitFor([&] { return Clock::now() - firstOn >= kSecondOnAfter; }, 2000);
        ASSERT_EQ(panel.value(Control::cbxOut, 3), 1)
            << "the first pulse ended before the second \"on\" could be given (machine too slow)";
        const Clock::time_point secondOn = Clock::now();
        c.second(panel, rules);
        EXPECT_EQ(writes, 1) << "an output on already is written again";
        // Five seconds is only a ceiling on waiting for the off write.
        ASSERT_TRUE(test::WaitFor([&] { return panel.value(Control::cbxOut, 3) == 0; }, 5000));
        // A timer may round its end to the millisecond.
        EXPECT_GE(off - secondOn, kPulse - milliseconds(2))
            << "the pulse ended "
            << std::chrono::duration_cast<milliseconds>(off - secondOn).count()
            << " ms after the second \"on\"";
        // The two writes are the first "on" and the single off.
        EXPECT_EQ(writes, 2);
    }
}
