// The console module on the board, called function by function: binding, the
// ROM routines it reaches, and what leaves the UARTs.
#include "firmware_call.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace board;
using systest::FirmwareCalls;

namespace {

// Each is passed to romEntry with an index to get the address of one routine, where a hook can
// then watch for calls.
constexpr uint32_t kUartTable = 0x01000014, kSysCtlTable = 0x01000044;
// Goes to setAbsent together with a port number to make that UART missing from the chip.
constexpr uint32_t kUartBank = 0x18;
// The values g_ui32Base takes once the console is bound to port 0, 1 or 2.
constexpr uint32_t kUart0 = 0x4000C000, kUart1 = 0x4000D000, kUart2 = 0x4000E000;

// GoogleTest builds a new fixture for each test, so every test starts with a machine of its own,
// an unbound console, empty outputs and zero counts.
class Console : public ::testing::Test {
  protected:
    explicit Console(MachineOptions options = {}) : fc_(options) {}

    void SetUp() override {
        Uart* uarts[] = {&fc_.machine.chip().uart0, &fc_.machine.chip().uart1,
                         &fc_.machine.chip().uart2};
        // `i` is captured by value: the sink runs long after this loop has ended and has to keep
        // its own port number.
        for (int i = 0; i < 3; i++)
            uarts[i]->setTxSink([this, i](uint8_t b) { out_[i].push_back(static_cast<char>(b)); });
        // count the calls of the ROM routines the console uses
        const std::pair<const char*, uint32_t> routines[] = {
            {"present", fc_.romEntry(kSysCtlTable, 4)},
            {"enable clock", fc_.romEntry(kSysCtlTable, 6)},
            {"configure", fc_.romEntry(kUartTable, 5)},
            {"enable", fc_.romEntry(kUartTable, 7)},
            {"put", fc_.romEntry(kUartTable, 0)}};
        // The name is copied into the lambda as a string, since a structured binding cannot be
        // captured directly before C++20. The first call of a routine creates its entry in
        // `calls_`, starting from 0.
        for (auto [name, address] : routines)
            fc_.machine.onExecute(address, [this, name = std::string(name)] { calls_[name]++; });
    }

    // Port, baud rate and clock in hertz, in the order the firmware function takes them.
    void bind(uint32_t port) { fc_.call("UARTStdioConfig", {port, 115200, 16000000}); }
    // The length is separate from the bytes so that a test can pass less than the whole string.
    // The result is what the firmware function returned.
    uint32_t write(const std::string& bytes, uint32_t length) {
        return fc_.call("UARTwrite", {fc_.put(bytes), length});
    }
    uint32_t write(const std::string& bytes) {
        return write(bytes, static_cast<uint32_t>(bytes.size()));
    }
    // lets the UARTs finish what they hold: the core stays where it is
    void drain() {
        // At 115200 baud a byte with its start and stop bits takes about 87 microseconds, so 5 ms
        // is enough for some 57 bytes, far more than a test here sends. Without this step `out_`
        // may lack bytes, because a write returns while the UART still holds some.
        Clock& clock = fc_.machine.chip().clock;
        clock.advanceTo(clock.now() + microseconds(5000));
    }
    // Reads the firmware's own variable; 0 means that no port is bound.
    uint32_t base() { return fc_.machine.readWord(fc_.address("g_ui32Base")); }

    FirmwareCalls fc_;
    std::string out_[3];
    std::map<std::string, int> calls_;
};

TEST_F(Console, UnboundConsoleSendsNothingAndStillReturnsTheLength) {
    EXPECT_EQ(base(), 0u);
    EXPECT_EQ(write("hi\n"), 3u);
    EXPECT_EQ(write("", 0), 0u);
    drain();
    // Looking up a routine that was never called inserts a 0, so the comparison works without a
    // separate test for the key.
    EXPECT_EQ(calls_["put"], 0);
    for (const std::string& o : out_) EXPECT_TRUE(o.empty());
}

// `bytes` and `length` are what the firmware gets, `line` is what has to leave UART0.
struct Translation {
    const char* name;
    std::string bytes;
    uint32_t length;
    std::string line;
};

void PrintTo(const Translation& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleWrite : public Console, public ::testing::WithParamInterface<Translation> {};

TEST_P(ConsoleWrite, PutsACarriageReturnBeforeEachLineFeedOnly) {
    const Translation& t = GetParam();
    bind(0);
    // The return value counts the caller's bytes and not the added CRs: "A\nB" returns 3 although
    // 4 bytes are sent.
    EXPECT_EQ(write(t.bytes, t.length), t.length);
    drain();
    EXPECT_EQ(out_[0], t.line);
}

// The case with a NUL gives the string's length explicitly, as construction from a plain literal
// would stop at the NUL. An LF gets its CR even when the caller already sent one, so "\r\n"
// becomes "\r\r\n".
INSTANTIATE_TEST_SUITE_P(Bytes, ConsoleWrite,
                         ::testing::Values(Translation{"LineFeed", "A\nB", 3, "A\r\nB"},
                                           Translation{"CrLfIsNotDetected", "\r\n", 2, "\r\r\n"},
                                           Translation{"TwoLineFeeds", "\n\n", 2, "\r\n\r\n"},
                                           Translation{"LoneCarriageReturn", "\r", 1, "\r"},
                                           Translation{"NulInsideTheLength", std::string("\0Z", 2),
                                                       2, std::string("\0Z", 2)},
                                           Translation{"TopBitBytes", "\x80\xff", 2, "\x80\xff"},
                                           Translation{"NothingPastTheLength", "abc\ndef", 3,
                                                       "abc"},
                                           Translation{"LengthZero", "abc", 0, ""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Console, HooksAtAFunctionRunOnEveryCallAfterAStop) {
    int entries = 0;
    // The hook sits on the function's entry, which is reached even when the console is unbound, so
    // this test needs no bind.
    fc_.machine.onExecute(fc_.address("UARTwrite"), [&] { entries++; });
    write("a"); // each call starts right after the previous call's stop
    write("b");
    EXPECT_EQ(entries, 2);
}

// The same output as for two line feeds in one call: the translation does not depend on what an
// earlier call ended with.
TEST_F(Console, LineFeedsInSeparateCallsEachGetTheirCarriageReturn) {
    bind(0);
    write("\n");
    write("\n");
    drain();
    EXPECT_EQ(out_[0], "\r\n\r\n");
}

TEST_F(Console, AbsentPortAsTheFirstBindingLeavesTheConsoleUnbound) {
    // Has to come before the bind, which asks the chip whether the port is present.
    fc_.machine.chip().sysctl.setAbsent(kUartBank, 1);
    bind(1);
    EXPECT_EQ(base(), 0u);
    EXPECT_EQ(calls_["present"], 1);
    // Counts cannot be negative, so a sum of 0 proves that none of the three set-up routines ran
    // after the presence test failed.
    EXPECT_EQ(calls_["enable clock"] + calls_["configure"] + calls_["enable"], 0);
    write("x");
    drain();
    EXPECT_TRUE(out_[1].empty());
}

TEST_F(Console, RebindingSendsLaterOutputToTheNewPortOnly) {
    bind(1);
    write("one");
    // "one" may still be partly inside UART1 here. Switching ports must not lose it, which the
    // single drain at the end shows for both ports.
    bind(2);
    write("two");
    drain();
    EXPECT_EQ(base(), kUart2);
    EXPECT_EQ(out_[1], "one");
    EXPECT_EQ(out_[2], "two");
    EXPECT_TRUE(out_[0].empty());
}

TEST_F(Console, AbsentPortKeepsTheEarlierBinding) {
    bind(1);
    // Only port 2 goes missing, and only after port 1 is bound, so the failed bind has an earlier
    // binding to preserve.
    fc_.machine.chip().sysctl.setAbsent(kUartBank, 2);
    bind(2);
    EXPECT_EQ(base(), kUart1);
    write("still");
    drain();
    EXPECT_EQ(out_[1], "still");
    EXPECT_TRUE(out_[2].empty());
}

TEST_F(Console, PortNumberThreeOrMoreChangesNothing) {
    bind(0);
    // A copy of the whole map, so the comparison below notices a routine called for the first time
    // as well as a higher count.
    auto before = calls_;
    // 0xFFFFFFFF would be -1 in a signed comparison and pass a test for "less than 3", so it shows
    // that the port is compared as unsigned.
    for (uint32_t port : {3u, 7u, 0xFFFFFFFFu}) bind(port);
    EXPECT_EQ(calls_, before); // not even the presence test
    EXPECT_EQ(base(), kUart0);
}

TEST_F(Console, BindingTheSamePortTwiceRepeatsItsSetUp) {
    bind(1);
    bind(1);
    // Exactly 2 each: the second bind does not take a shortcut because the port is already the
    // current one.
    EXPECT_EQ(calls_["present"], 2);
    EXPECT_EQ(calls_["enable clock"], 2);
    EXPECT_EQ(calls_["configure"], 2);
    EXPECT_EQ(calls_["enable"], 2);
    write("ok");
    drain();
    EXPECT_EQ(out_[1], "ok");
    EXPECT_EQ(base(), kUart1);
}

struct Rebinding {
    uint32_t first, second;
};

void PrintTo(const Rebinding& c, std::ostream* os) {
    *os << c.first << " then " << c.second;
}

// A configure that never returns ends at this limit instead of after 10 s.
class ConsoleWithATimeLimit : public Console {
  protected:
    // Static because it runs before the Console base is constructed, when there is no object yet
    // to call a member on.
    static MachineOptions limited() {
        MachineOptions options;
        // 100000 microseconds are 0.1 s, ample for the few bytes these tests send.
        options.maxTime = microseconds(100'000);
        return options;
    }
    ConsoleWithATimeLimit() : Console(limited()) {}
};

class ConsoleRebinding : public ConsoleWithATimeLimit,
                         public ::testing::WithParamInterface<Rebinding> {};

TEST_P(ConsoleRebinding, WithBytesStillInTheUartEveryCallReturnsAndEveryByteLeaves) {
    const Rebinding& c = GetParam();
    bind(c.first);
    EXPECT_EQ(write("ab"), 2u); // returns with "a" on the line and "b" still held
    // Reconfigures while a byte is still held. With equal ports this hits the very UART that is
    // sending; with different ports the old one has to finish by itself.
    bind(c.second);
    EXPECT_EQ(write("cd"), 2u);
    drain();
    std::string expected[3];
    // Appends instead of assigning, so {1, 1} expects "abcd" on one port while {1, 2} expects "ab"
    // and "cd" on two.
    expected[c.first] += "ab";
    expected[c.second] += "cd";
    for (int i = 0; i < 3; i++) EXPECT_EQ(out_[i], expected[i]) << "UART" << i;
    EXPECT_EQ(calls_["configure"], 2);
    // The text after << is evaluated only when the check fails, so entries()[0] is read only if
    // there is an entry.
    EXPECT_TRUE(fc_.machine.chip().diagnostics.empty())
        << fc_.machine.chip().diagnostics.entries()[0].text;
}

INSTANTIATE_TEST_SUITE_P(Ports, ConsoleRebinding,
                         ::testing::Values(Rebinding{0, 0}, Rebinding{1, 1}, Rebinding{1, 2}),
                         [](const auto& param_info) {
                             // Builds names such as Port1ThenPort2, as GoogleTest allows no spaces
                             // or punctuation in them.
                             return "Port" + std::to_string(param_info.param.first) + "ThenPort" +
                                    std::to_string(param_info.param.second);
                         });

TEST_F(ConsoleWithATimeLimit, AUartStoppedWithAByteHeldDoesNotHoldUpTheNextBinding) {
    bind(0);
    write("ab");
    Uart& uart = fc_.machine.chip().uart0;
    // Clears only the enable bit, which leaves "b" held in a UART that cannot send it. A bind that
    // waited for the UART to run empty would then never return.
    uart.write(uart::CTL, uart.peek(uart::CTL) & ~uart::CTL_UARTEN); // behind the console's back
    bind(0);
    EXPECT_EQ(write("cd"), 2u);
    drain();
    // The held "b" is neither lost nor overtaken: it leaves before "cd" once the second bind has
    // the UART running again.
    EXPECT_EQ(out_[0], "abcd");
    EXPECT_TRUE(fc_.machine.chip().diagnostics.empty())
        << fc_.machine.chip().diagnostics.entries()[0].text;
}

TEST(ConsoleBinding, SelfTestConfiguresUart0From16MHzAt115200With8N1) {
    FirmwareCalls fc({}, false);
    std::vector<std::array<uint32_t, 4>> configures;
    // The hook fires at the routine's entry, where R0 to R3 still hold its first four arguments
    // under the ARM calling convention.
    fc.machine.onExecute(fc.romEntry(kUartTable, 5), [&] {
        configures.push_back({fc.machine.reg(Reg::R0), fc.machine.reg(Reg::R1),
                              fc.machine.reg(Reg::R2), fc.machine.reg(Reg::R3)});
    });
    // Here the firmware runs by itself and makes the call, unlike the fixture's tests, which call
    // its functions one by one.
    fc.machine.run();
    // Shows that the whole run configures a UART just once, and guards the element access below.
    ASSERT_EQ(configures.size(), 1u);
    EXPECT_EQ(configures[0], (std::array<uint32_t, 4>{kUart0, 16000000, 115200, 0x60}));
}

} // namespace
