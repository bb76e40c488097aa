// A chip reset puts every model back to its power-on state: after it, every
// register of every model reads as on a new chip, and nothing the models had
// scheduled fires later.
#include "chip_fixture.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

#include <string>
#include <vector>

namespace board::test {
namespace {

// Every word of every window, as the models show it without side effects.
std::vector<std::string> snapshot(const Chip& chip) {
    std::vector<std::string> words;
    for (const Bus::Window& w : chip.bus.windows())
        for (uint32_t offset = 0; offset < w.size; offset += 4)
            words.push_back(hex32(w.base + offset) + " " + std::string(w.model->name()) + "." +
                            std::string(w.model->regName(offset)) + " = " +
                            hex32(w.model->peek(offset)));
    return words;
}

// The first word where two snapshots differ, or "" when they agree.
std::string firstDifference(const std::vector<std::string>& want,
                            const std::vector<std::string>& got) {
    for (size_t i = 0; i < want.size() && i < got.size(); ++i)
        if (want[i] != got[i]) return "expected " + want[i] + ", got " + got[i];
    return want.size() == got.size() ? "" : "different number of words";
}

class ChipReset : public ChipTest {
  protected:
    // Leaves every model away from its reset state, with events pending in
    // the clock: the oscillator starting, an I2C transfer and a UART character
    // on their way.
    void disturb() {
        wr(sysctl::BASE + sysctl::MOSCCTL, sysctl::MOSCCTL_OSCRNG); // crystal starting
        wr(sysctl::BASE + sysctl::IMC, 0x100);
        enable(sysctl::CLASS_GPIO, 0);
        enable(sysctl::CLASS_GPIO, 1);
        enable(sysctl::CLASS_I2C, 0);
        enable(sysctl::CLASS_UART, 0);
        wr(gpio::APB_BASE + gpio::AFSEL, 0x03);
        wr(gpio::APB_BASE + gpio::PCTL, 0x11);
        wr(gpio::APB_BASE + 0x1000 + gpio::ODR, 0x08);
        wr(gpio::APB_BASE + 0x1000 + gpio::DEN, 0x0C);
        // I2C0 in loopback, a single send under way
        wr(i2c::BASE + i2c::MCR, i2c::MCR_LPBK | i2c::MCR_MFE | i2c::MCR_SFE);
        wr(i2c::BASE + i2c::MTPR, 12);
        wr(i2c::BASE + i2c::SOAR, 0x3C);
        wr(i2c::BASE + i2c::MSA, 0x3C << 1);
        wr(i2c::BASE + i2c::MDR, 'I');
        wr(i2c::BASE + i2c::MCS, i2c::MCS_RUN | i2c::MCS_START | i2c::MCS_STOP);
        // UART0 at 115200 from the 16 MHz clock, two characters written
        wr(uart::BASE + uart::CC, uart::CC_ALTCLK);
        wr(uart::BASE + uart::IBRD, 8);
        wr(uart::BASE + uart::FBRD, 44);
        wr(uart::BASE + uart::LCRH, 3u << uart::LCRH_WLEN_SHIFT | uart::LCRH_FEN);
        wr(uart::BASE + uart::CTL, uart::CTL_UARTEN | uart::CTL_TXE);
        wr(uart::BASE + uart::DR, 'O');
        wr(uart::BASE + uart::DR, 'K');
        advance(microseconds(20));
    }
};

TEST_F(ChipReset, EveryRegisterReadsAsOnANewChipAndNoEventIsLeft) {
    const std::vector<std::string> fresh = snapshot(Chip());
    std::string sent;
    chip.uart0.setTxSink([&](uint8_t b) { sent.push_back(static_cast<char>(b)); });
    disturb();
    ASSERT_NE(firstDifference(fresh, snapshot(chip)), "") << "the disturbance changed nothing";
    ASSERT_TRUE(chip.clock.pending());

    chip.reset();
    EXPECT_EQ(firstDifference(fresh, snapshot(chip)), "");
    EXPECT_FALSE(chip.clock.pending()) << "an event of a model outlived the reset";

    std::string before = sent;
    advance(kPicosPerSecond);
    EXPECT_EQ(firstDifference(fresh, snapshot(chip)), "") << "something fired after the reset";
    EXPECT_EQ(sent, before) << "a character left the line after the reset";
    EXPECT_TRUE(chip.i2c0.transactions().empty());
    EXPECT_TRUE(chip.diagnostics.empty());
}

// What a disturbed chip did: the bus log, the console bytes, the final state.
struct Outcome {
    std::vector<std::string> log, words;
    std::string sent;
};

TEST_F(ChipReset, AResetChipWithItsClockRestartedRunsLikeANewOne) {
    auto run = [this] {
        Outcome o;
        chip.uart0.setTxSink([&o](uint8_t b) { o.sent.push_back(static_cast<char>(b)); });
        disturb();
        advance(microseconds(2000));
        for (const I2cTransaction& x : chip.i2c0.transactions())
            o.log.push_back(formatMs(x.start) + " " + hex8(x.address) + " " +
                            std::to_string(x.data.size()));
        o.words = snapshot(chip);
        return o;
    };
    Outcome want = run(); // on a new chip
    ASSERT_FALSE(want.log.empty());
    ASSERT_EQ(want.sent, "OK");

    chip.reset();
    chip.clock.reset();
    Outcome got = run();
    EXPECT_EQ(got.log, want.log);
    EXPECT_EQ(got.sent, want.sent);
    EXPECT_EQ(firstDifference(want.words, got.words), "");
}

} // namespace
} // namespace board::test
