// The core's planted faults: a skipped instruction, a flipped register bit and a
// flipped SRAM bit, on small images (tests/images/core_faults.S) and on the real
// self-test; each strikes where the run without the fast-forward has it.
#include "base/text.hpp"
#include "core/cpu.hpp"
#include "machine/machine.hpp"

#include "fake_board.hpp"
#include "same_result.hpp"
#include "test_image.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace board;
using Stop = RunResult::Stop;

namespace {

constexpr const char* kImage = "core_faults.elf";
constexpr uint32_t kFlagWord = 0x20000200;
constexpr Picos kCycle = 62'500; // 16 MHz

uint32_t sym(const std::string& name) {
    return testimage::symbol(kImage, name);
}

PlantedFault fault(const std::string& text) {
    FaultSyntaxError e;
    std::optional<PlantedFault> f = parseFault(text, e);
    if (!f) throw std::runtime_error(text + ": " + e.message);
    return *f;
}

std::string skipAt(const std::string& label, uint64_t n) {
    return "skip pc=" + hexWord(sym(label)) + " n=" + std::to_string(n);
}

struct Outcome {
    RunResult result;
    std::array<uint32_t, 6> r; // R0-R5
    uint32_t sp, xpsr;
    int reads;
    Picos now;
};

// One scenario on a fake board from its label, R1 and R2 and R5 as given, the
// faults armed at its reset.
struct Scenario {
    std::string label;
    uint32_t r1 = 0, r2 = 0, r5 = 0;
};

Outcome run(FakeBoard& b, const Scenario& s) {
    b.cpu.setReg(Reg::Pc, sym(s.label));
    b.cpu.setReg(Reg::R1, s.r1);
    b.cpu.setReg(Reg::R2, s.r2);
    b.cpu.setReg(Reg::R5, s.r5);
    RunResult r = b.cpu.run();
    Outcome o{r, {}, b.cpu.reg(Reg::Sp), b.cpu.reg(Reg::Xpsr), b.device.reads, b.clock.now()};
    for (unsigned i = 0; i < o.r.size(); ++i) o.r[i] = b.cpu.reg(static_cast<Reg>(i));
    return o;
}

Outcome run(const Scenario& s, const std::vector<std::string>& faults, bool fastForward = true,
            const std::function<void(FakeBoard&)>& before = {}) {
    FakeBoard b(testimage::load(kImage), fastForward);
    std::vector<PlantedFault> planted;
    for (const std::string& f : faults) planted.push_back(fault(f));
    b.cpu.setFaults(planted);
    b.cpu.reset(); // armed from here, as at a power-on
    if (before) before(b);
    return run(b, s);
}

// The fast-forward on and off: the same result, registers and time.
void expectSame(const Outcome& fast, const Outcome& plain) {
    EXPECT_TRUE(sameResult(fast.result, plain.result));
    EXPECT_EQ(fast.r, plain.r);
    EXPECT_EQ(fast.now, plain.now);
}

// ---- skipped instructions ----

struct SkipCase {
    const char* name;
    std::string scenario;
    const char* label; // the instruction skipped
    uint64_t n;
    uint32_t r0, r1;
    uint64_t extraCycles = 0; // instructions that run now and did not before
};

void PrintTo(const SkipCase& c, std::ostream* os) {
    *os << c.name;
}

class SkippedInstruction : public ::testing::TestWithParam<SkipCase> {};

const SkipCase kSkipCases[] = {
    // the k-th add of 5, 4, 3, 2, 1 is missing: 15 - (6 - k)
    {"first_add", "accumulate", "acc_add", 1, 10, 0},
    {"second_add", "accumulate", "acc_add", 2, 11, 0},
    {"third_add", "accumulate", "acc_add", 3, 12, 0},
    {"fifth_add", "accumulate", "acc_add", 5, 14, 0},
    {"no_sixth_execution", "accumulate", "acc_add", 6, 15, 0},
    // in an IT block the skipped instruction keeps its slot: the others keep theirs
    {"it_first_slot", "it_block", "it_first", 1, 16, 2},
    {"it_second_slot", "it_block", "it_second", 1, 17, 0},
    // a condition that fails is no execution: nothing to skip
    {"it_failed_slot", "it_block", "it_third", 1, 17, 2},
    // the IT itself skipped: no IT state, the three run unconditionally, in the
    // cycles they took as slots of the block
    {"it_instruction", "it_block", "it_insn", 1, 17, 6, 0},
    {"after_the_block", "it_block", "it_after", 1, 1, 2},
};

} // namespace

TEST_P(SkippedInstruction, LeavesItsDestinationAsItWas) {
    const SkipCase& c = GetParam();
    Outcome clean = run({c.scenario}, {});
    Outcome skipped = run({c.scenario}, {skipAt(c.label, c.n)});
    ASSERT_EQ(skipped.result.stop, Stop::ParkedThread);
    EXPECT_EQ(skipped.result.pc, sym(c.scenario + "_done"));
    EXPECT_EQ(skipped.r[0], c.r0);
    EXPECT_EQ(skipped.r[1], c.r1);
    // it takes its cycle as every instruction does
    EXPECT_EQ(skipped.result.cycles, clean.result.cycles + c.extraCycles);
}

INSTANTIATE_TEST_SUITE_P(Cases, SkippedInstruction, ::testing::ValuesIn(kSkipCases),
                         [](const auto& c) { return std::string(c.param.name); });

// What the engine ran past the skip to the end of its IT block is undone, SRAM
// too: the flag word is read, incremented and stored once, 7 to 8.
TEST(SkippedInstructionInAnItBlock, LeavesNothingOfWhatRanPastIt) {
    FakeBoard b(testimage::load(kImage), true);
    b.cpu.setFaults({fault(skipAt("it_store_first", 1))});
    b.cpu.reset();
    Outcome o = run(b, {"it_store"});
    ASSERT_EQ(o.result.pc, sym("it_store_done"));
    EXPECT_EQ(o.r[0], 0u);
    EXPECT_EQ(b.cpu.readWord(kFlagWord), 8u);
}

// ---- flipped register bits ----

namespace {

constexpr uint32_t kSeed = 0x55; // R1 and R2 before flip_seen copies R0 into them

struct FlipCase {
    const char* name;
    const char* fault; // reg-flip's fields after the family
    uint32_t r0, r1, r2;
    uint32_t spXor = 0; // SP as the reset left it, XOR this
};

void PrintTo(const FlipCase& c, std::ostream* os) {
    *os << c.name;
}

class FlippedRegister : public ::testing::TestWithParam<FlipCase> {};

const FlipCase kFlipCases[] = {
    {"r0_after_1_is_copied_by_2", "reg=r0 bit=3 n=1", 8, 8, 8},
    {"r0_after_2_is_copied_by_3", "reg=r0 bit=3 n=2", 8, 0, 8},
    {"r0_after_3_is_seen_by_none", "reg=r0 bit=3 n=3", 8, 0, 0},
    {"r1_after_its_own_write", "reg=r1 bit=0 n=2", 0, 1, 0},
    {"r2_before_its_write", "reg=r2 bit=0 n=2", 0, 0, 0},
    // PC bit 2 after instruction 1: from flip_seen + 2 to the parking branch
    {"pc_bit_2_jumps", "reg=pc bit=2 n=1", 0, kSeed, kSeed},
    // bits the core does not have
    {"pc_bit_0", "reg=pc bit=0 n=1", 0, 0, 0},
    {"sp_bit_1", "reg=sp bit=1 n=1", 0, 0, 0},
    {"xpsr_reserved_bit_21", "reg=xpsr bit=21 n=1", 0, 0, 0},
    {"sp_bit_4", "reg=sp bit=4 n=1", 0, 0, 0, 0x10},
};

} // namespace

TEST_P(FlippedRegister, IsSeenFromTheNextInstruction) {
    const FlipCase& c = GetParam();
    Outcome clean = run({"flip_seen", kSeed, kSeed}, {});
    Outcome flipped = run({"flip_seen", kSeed, kSeed}, {std::string("reg-flip ") + c.fault});
    ASSERT_EQ(flipped.result.stop, Stop::ParkedThread);
    EXPECT_EQ(flipped.result.pc, sym("flip_seen_done"));
    EXPECT_EQ(flipped.r[0], c.r0);
    EXPECT_EQ(flipped.r[1], c.r1);
    EXPECT_EQ(flipped.r[2], c.r2);
    EXPECT_EQ(flipped.sp, clean.sp ^ c.spXor);
    EXPECT_EQ(flipped.xpsr, clean.xpsr);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlippedRegister, ::testing::ValuesIn(kFlipCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(FlippedRegister, AFlagFlipStaysInXpsr) {
    Outcome flipped = run({"flip_seen", kSeed, kSeed}, {"reg-flip reg=xpsr bit=31 n=2"});
    Outcome clean = run({"flip_seen", kSeed, kSeed}, {});
    ASSERT_EQ(flipped.result.stop, Stop::ParkedThread);
    EXPECT_EQ(flipped.xpsr, clean.xpsr ^ (1u << 31));
}

// The T bit cleared: the next instruction faults as an instruction in ARM state
// would, INVSTATE, escalated to HardFault; the frame holds that instruction and
// xPSR with T clear.
TEST(FlippedRegister, TheThumbBitClearedFaultsTheNextInstruction) {
    FakeBoard b(testimage::load(kImage), true);
    b.cpu.setFaults({fault("reg-flip reg=xpsr bit=24 n=1")});
    b.cpu.reset();
    Outcome o = run(b, {"flip_seen", kSeed, kSeed});
    ASSERT_EQ(o.result.stop, Stop::ParkedHandler);
    EXPECT_EQ(o.result.ipsr, 3u);
    EXPECT_EQ(o.result.pc, sym("hardfault_handler"));
    EXPECT_EQ(o.result.cfsr, scb::CFSR_INVSTATE);
    EXPECT_EQ(o.result.hfsr, scb::HFSR_FORCED);
    EXPECT_EQ(o.r[1], kSeed); // instruction 2 never ran
    uint32_t sp = b.cpu.reg(Reg::Sp);
    EXPECT_EQ(b.cpu.readWord(sp + 24), sym("flip_seen") + 2);
    EXPECT_EQ(b.cpu.readWord(sp + 28) & (1u << 24), 0u);
}

// ---- inside a polling loop the fast-forward skips ----

namespace {

struct PollCase {
    const char* name;
    Scenario scenario;
    std::vector<std::string> faults;
    const char* parksAt;
};

void PrintTo(const PollCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultInAPollingLoop : public ::testing::TestWithParam<PollCase> {};

// poll_exit's rounds are 3 instructions from instruction 4 on; the device is
// ready after 1600 cycles, about round 530. counted's are 5 from instruction 4.
std::vector<PollCase> pollCases() {
    std::string xpsrZ = "reg-flip reg=xpsr bit=30 n=";
    return {
        {"skip_the_300th_branch_back",
         {"poll_exit"},
         {skipAt("poll_branch", 300)},
         "poll_exit_done"},
        {"skip_the_299th_branch_back",
         {"poll_exit"},
         {skipAt("poll_branch", 299)},
         "poll_exit_done"},
        {"skip_a_read", {"poll_exit"}, {skipAt("poll_exit_loop", 400)}, "poll_exit_done"},
        // Z inverted after the compare of round 200 (instruction 3 + 600), or next to it
        {"z_after_a_compare", {"poll_exit"}, {xpsrZ + "602"}, "poll_exit_done"},
        {"z_after_a_branch", {"poll_exit"}, {xpsrZ + "603"}, "poll_exit_done"},
        {"z_after_a_read", {"poll_exit"}, {xpsrZ + "604"}, "poll_exit_done"},
        {"r0_after_the_device_is_ready",
         {"poll_exit"},
         {"reg-flip reg=r0 bit=4 n=5000"},
         "poll_exit_done"},
        // the count's SUBS skipped: BNE sees the compare's Z, and the wait gives up
        {"skip_a_counted_step",
         {"counted", 0, 0, 100000},
         {skipAt("counted_step", 200)},
         "counted_timed_out"},
        {"r5_in_a_counted_wait",
         {"counted", 0, 0, 100000},
         {"reg-flip reg=r5 bit=16 n=1003"},
         "counted_done"},
        {"both_in_a_counted_wait",
         {"counted", 0, 0, 100000},
         {"reg-flip reg=r5 bit=2 n=777", skipAt("counted_step", 300)},
         "counted_timed_out"},
    };
}

} // namespace

TEST_P(FaultInAPollingLoop, StrikesAsWithoutTheFastForward) {
    const PollCase& c = GetParam();
    Outcome plain = run(c.scenario, c.faults, false);
    Outcome fast = run(c.scenario, c.faults, true);
    ASSERT_EQ(plain.result.stop, Stop::ParkedThread);
    EXPECT_EQ(plain.result.pc, sym(c.parksAt));
    expectSame(fast, plain);
    // and the fast-forward still skipped the rounds around the fault
    EXPECT_LT(fast.reads * 5, plain.reads);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultInAPollingLoop, ::testing::ValuesIn(pollCases()),
                         [](const auto& c) { return std::string(c.param.name); });

// The n-th, not the (n-1)-th: the loop ends one round, three instructions,
// earlier. With the branch skipped the device has not answered yet.
TEST(FaultInAPollingLoop, TheNthExecutionIsSkipped) {
    Outcome at300 = run({"poll_exit"}, {skipAt("poll_branch", 300)});
    Outcome at299 = run({"poll_exit"}, {skipAt("poll_branch", 299)});
    Outcome clean = run({"poll_exit"}, {});
    EXPECT_EQ(at300.r[0], 0u);
    EXPECT_EQ(clean.r[0], 1u);
    EXPECT_EQ(at300.result.cycles - at299.result.cycles, 3u);
    // 3 set-up instructions and 300 rounds, then the branch to itself once
    EXPECT_EQ(at300.result.cycles, 3u + 3u * 300 + 1);
}

// Only the flip that lands between a compare and its branch ends the wait early.
TEST(FaultInAPollingLoop, AFlagFlipLandsAfterItsInstruction) {
    std::vector<uint32_t> r0;
    for (int n : {602, 603, 604})
        r0.push_back(run({"poll_exit"}, {"reg-flip reg=xpsr bit=30 n=" + std::to_string(n)}).r[0]);
    EXPECT_EQ(r0, (std::vector<uint32_t>{0, 1, 1}));
}

// ---- flipped SRAM bits ----

namespace {

class FlippedSram : public ::testing::TestWithParam<Picos> {};

std::string sramFlip(Picos at, uint32_t address = kFlagWord, unsigned bit = 0) {
    return "sram-flip addr=" + hexWord(address) + " bit=" + std::to_string(bit) +
           " at=" + formatTime(at);
}

} // namespace

// The flag word is read once a round (5 instructions): the read that sees the
// flip starts at or after its time, the read before it before that time.
TEST_P(FlippedSram, IsSeenByReadsAfterItsTimeAndNotBefore) {
    Picos at = GetParam();
    std::vector<uint64_t> reads; // the cycles of the flag word's reads
    Outcome plain = run({"sram_wait"}, {sramFlip(at)}, false, [&reads](FakeBoard& b) {
        uint32_t poll = sym("sram_poll");
        b.cpu.observeInstructions([&reads, poll](uint32_t pc, unsigned, uint64_t cycle) {
            if (pc == poll) reads.push_back(cycle);
        });
    });
    ASSERT_EQ(plain.result.stop, Stop::ParkedThread);
    EXPECT_EQ(plain.result.pc, sym("sram_flagged"));
    EXPECT_EQ(plain.r[3], 1u);
    ASSERT_GE(reads.size(), 2u);
    EXPECT_GE(reads.back() * kCycle, at);
    EXPECT_LT(reads[reads.size() - 2] * kCycle, at);
    expectSame(run({"sram_wait"}, {sramFlip(at)}, true), plain);
}

// 40 us is a read's cycle exactly, the others fall inside a round; the device
// answers after 100 us.
INSTANTIATE_TEST_SUITE_P(Times, FlippedSram,
                         ::testing::Values(Picos{40'000'000} + 0, Picos{40'000'000} + 1,
                                           Picos{40'000'000} + 4 * kCycle, Picos{500'000},
                                           Picos{99'000'000}));

// After the core parked the flip has nothing left to tell it; SRAM still shows
// it at the end, and the drain did not wait for it.
TEST(FlippedSram, AfterTheCoreParkedItIsMadeWithoutTime) {
    FakeBoard b(testimage::load(kImage), true);
    b.cpu.setFaults({fault(sramFlip(microseconds(300)))});
    b.cpu.reset();
    Outcome o = run(b, {"sram_wait"});
    ASSERT_EQ(o.result.pc, sym("sram_wait_done"));
    EXPECT_EQ(o.r[3], 0u);
    EXPECT_LT(o.result.drainedAt, microseconds(300));
    EXPECT_EQ(b.cpu.readWord(kFlagWord), 1u);
}

// ---- a warm power-on after a faulty run ----

// The byte the flip changed is put back though the code never wrote it, the
// counts start again, and a run without faults is a clean one.
TEST(CoreFaultsWarm, APowerOnAfterAFaultyRunRunsClean) {
    constexpr uint32_t kUntouched = 0x20000300; // no store of the scenario reaches it
    FakeBoard b(testimage::load(kImage), true);
    Outcome clean = run(b, {"accumulate"});
    auto powerOn = [&b](std::vector<PlantedFault> faults) {
        b.cpu.setFaults(std::move(faults));
        b.clock.reset();
        b.device.reset();
        b.cpu.powerOn();
    };
    std::vector<PlantedFault> faults = {fault(skipAt("acc_add", 2)),
                                        fault(sramFlip(nanoseconds(100), kUntouched, 7))};
    powerOn(faults);
    Outcome faulty = run(b, {"accumulate"});
    ASSERT_EQ(faulty.r[0], 11u);
    ASSERT_EQ(b.cpu.readMemory(kUntouched, 1)[0], Cpu::kSramFill ^ 0x80);
    powerOn({});
    EXPECT_EQ(b.cpu.readMemory(kUntouched, 1)[0], Cpu::kSramFill);
    Outcome again = run(b, {"accumulate"});
    EXPECT_EQ(again.r, clean.r);
    EXPECT_TRUE(sameResult(again.result, clean.result));
    // and armed again, the fault strikes again
    powerOn(faults);
    EXPECT_EQ(run(b, {"accumulate"}).r[0], 11u);
}

// ---- the real self-test ----

namespace {

struct SelfTest {
    std::string console;
    std::vector<std::string> busLog;
    RunResult result;
    Picos now;
};

std::string transactionText(const I2cTransaction& t) {
    std::string s = std::to_string(t.start) + " " + hex8(t.address) + (t.addressAck ? "A" : "N");
    for (const I2cByte& b : t.data)
        s += " " + hex8(b.value) + (b.ack ? "A" : "N") + "@" + std::to_string(b.at);
    return s + (t.stopped ? " P@" + std::to_string(t.stop) : " open");
}

const ElfImage& selfTestImage() {
    static const ElfImage image = loadElf(CORVALE_ELF);
    return image;
}

MachineOptions withFaults(const std::vector<std::string>& faults, bool fastForward = true,
                          Picos maxTime = MachineOptions{}.maxTime) {
    MachineOptions o;
    o.pollFastForward = fastForward;
    o.maxTime = maxTime;
    for (const std::string& f : faults) addFault(o, fault(f));
    return o;
}

SelfTest runSelfTest(Machine& m) {
    SelfTest s;
    m.chip().uart0.setTxSink([&s](uint8_t b) { s.console.push_back(static_cast<char>(b)); });
    s.result = m.run();
    s.now = m.chip().clock.now();
    for (const I2cTransaction& t : m.chip().i2c0.transactions())
        s.busLog.push_back(transactionText(t));
    return s;
}

SelfTest runSelfTest(const std::vector<std::string>& faults, bool fastForward = true,
                     Picos maxTime = MachineOptions{}.maxTime) {
    Machine m(withFaults(faults, fastForward, maxTime));
    m.boot(selfTestImage());
    return runSelfTest(m);
}

void expectSame(const SelfTest& a, const SelfTest& b) {
    EXPECT_EQ(a.console, b.console);
    EXPECT_EQ(a.busLog, b.busLog);
    EXPECT_TRUE(sameResult(a.result, b.result));
    EXPECT_EQ(a.now, b.now);
}

// An instruction of the self-test's own: the first of `function` whose
// halfword is `encoding`.
uint32_t instructionIn(const std::string& function, uint16_t encoding) {
    const ElfImage& image = selfTestImage();
    uint32_t at = *image.symbol(function) & ~1u;
    for (const Symbol& s : image.symbols)
        if ((s.address & ~1u) == at)
            for (const Segment& seg : image.segments)
                for (uint32_t a = at; a + 2 <= at + s.size; a += 2)
                    if (a >= seg.paddr && a + 2 <= seg.paddr + seg.bytes.size() &&
                        (seg.bytes[a - seg.paddr] | seg.bytes[a - seg.paddr + 1] << 8) == encoding)
                        return a;
    throw std::runtime_error("no such instruction in " + function);
}

std::string skipIn(const std::string& function, uint16_t encoding, uint64_t n) {
    return "skip pc=" + hexWord(instructionIn(function, encoding)) + " n=" + std::to_string(n);
}

constexpr uint16_t kSubsR4 = 0x3C01; // BusWait's count of its polls

struct SelfTestCase {
    const char* name;
    std::vector<std::string> faults;
    Picos maxTime = MachineOptions{}.maxTime; // shorter where the fault hangs the self-test
};

void PrintTo(const SelfTestCase& c, std::ostream* os) {
    *os << c.name;
}

class CoreFaultsOnTheSelfTest : public ::testing::TestWithParam<SelfTestCase> {};

std::vector<SelfTestCase> selfTestCases() {
    return {
        {"skip_a_poll_count", {skipIn("BusWait", kSubsR4, 3)}},
        {"skip_a_late_poll_count", {skipIn("BusWait", kSubsR4, 150)}},
        {"skip_the_wait_entry",
         {"skip pc=" + hexWord(*selfTestImage().symbol("BusWait") & ~1u) + " n=2"}},
        // the console's output then never ends: a run to a time limit, without the fast-forward too
        {"flip_the_poll_counter", {"reg-flip reg=r4 bit=15 n=40000"}, 60'000'000'000},
        {"flip_pc", {"reg-flip reg=pc bit=5 n=20000"}},
        {"flip_carry", {"reg-flip reg=xpsr bit=29 n=150000"}},
        {"flip_the_stack", {"sram-flip addr=0x200001f4 bit=1 at=8ms"}},
    };
}

} // namespace

TEST_P(CoreFaultsOnTheSelfTest, GiveTheSameRunWithTheFastForwardOnAndOff) {
    const SelfTestCase& c = GetParam();
    SelfTest fast = runSelfTest(c.faults, true, c.maxTime);
    SelfTest plain = runSelfTest(c.faults, false, c.maxTime);
    expectSame(fast, plain);
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreFaultsOnTheSelfTest, ::testing::ValuesIn(selfTestCases()),
                         [](const auto& c) { return std::string(c.param.name); });

// One machine, as a campaign runs it: a faulty run, then a clean one that is
// a fresh machine's, then the fault again, as it struck the first time.
TEST(CoreFaultsOnTheSelfTest, AWarmPowerOnAfterAFaultyRunRunsClean) {
    SelfTest clean = runSelfTest({});
    std::vector<std::string> faults = {skipIn("BusWait", kSubsR4, 3),
                                       "sram-flip addr=0x20000100 bit=3 at=2ms",
                                       "reg-flip reg=pc bit=5 n=20000"};
    Machine m(withFaults(faults));
    m.boot(selfTestImage());
    SelfTest first = runSelfTest(m);
    ASSERT_NE(first.console, clean.console);

    m.configure(MachineOptions{});
    m.reset();
    expectSame(runSelfTest(m), clean);

    m.configure(withFaults(faults));
    m.reset();
    expectSame(runSelfTest(m), first);
}

// What a campaign's run costs on a warm machine, with a skip armed that strikes
// late (in the last wait) and without one: printed, not asserted.
TEST(CoreFaultsOnTheSelfTest, AWarmRunWithASkipArmedTakes) {
    Machine m;
    m.boot(selfTestImage());
    runSelfTest(m);
    for (const std::vector<std::string>& faults :
         {std::vector<std::string>{}, std::vector<std::string>{skipIn("BusWait", kSubsR4, 150)}}) {
        m.configure(withFaults(faults));
        m.reset();
        auto begin = std::chrono::steady_clock::now();
        SelfTest s = runSelfTest(m);
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count();
        std::printf("warm run %s: %.2f ms, %llu cycles\n", faults.empty() ? "clean" : "with a skip",
                    ms, static_cast<unsigned long long>(s.result.cycles));
    }
}

// ---- the main oscillator failing ----

namespace {

using namespace sysctl;

constexpr Picos kFailAt = microseconds(300);

struct MoscCase {
    const char* name;
    uint32_t moscctl; // written to start the crystal (OSCRNG and these)
    bool select;      // the system clock switched to it once it is up
    Picos failAt;
    // what the failure leaves
    bool stopped, reset, moforis;
    SysclkSource source;
    uint32_t hz; // as sysclkHz() reads
};

void PrintTo(const MoscCase& c, std::ostream* os) {
    *os << c.name;
}

class MoscFailure : public ::testing::TestWithParam<MoscCase> {};

const MoscCase kMoscCases[] = {
    {"unwatched_clocking_stops", 0, true, kFailAt, true, false, false, SysclkSource::Mosc, 0},
    {"reset_action", MOSCCTL_CVAL, true, kFailAt, false, true, true, SysclkSource::Mosc,
     SysCtl::kMoscHz},
    {"interrupt_action_moves_to_piosc", MOSCCTL_CVAL | MOSCCTL_MOSCIM, true, kFailAt, false, false,
     true, SysclkSource::Piosc, SysCtl::kPioscHz},
    {"unwatched_on_piosc", 0, false, kFailAt, false, false, false, SysclkSource::Piosc,
     SysCtl::kPioscHz},
    {"watched_on_piosc_only_raw_status", MOSCCTL_CVAL, false, kFailAt, false, false, true,
     SysclkSource::Piosc, SysCtl::kPioscHz},
    // before it powered up: it never does, and the switch is refused
    {"before_power_up", MOSCCTL_CVAL, true, microseconds(50), false, false, false,
     SysclkSource::Piosc, SysCtl::kPioscHz},
};

} // namespace

TEST_P(MoscFailure, DoesWhatMoscctlSays) {
    const MoscCase& c = GetParam();
    Chip chip(withFaults({"mosc-fail at=" + formatTime(c.failAt)}));
    std::string stopped;
    bool reset = false;
    chip.sysctl.setOnSysclkStopped([&stopped](const std::string& why) { stopped = why; });
    chip.sysctl.setOnFailureReset([&reset] { reset = true; });
    chip.bus.write(BASE + MOSCCTL, MOSCCTL_OSCRNG | c.moscctl);
    chip.clock.advanceTo(microseconds(200)); // up after 100 us, unless it failed first
    if (c.select) chip.bus.write(BASE + RSCLKCFG, OSCSRC_MOSC << RSCLKCFG_OSCSRC_SHIFT);
    chip.clock.advanceTo(microseconds(400));
    EXPECT_EQ(!stopped.empty(), c.stopped) << stopped;
    EXPECT_EQ(reset, c.reset);
    EXPECT_EQ((chip.sysctl.peek(RIS) & RIS_MOFRIS) != 0, c.moforis);
    EXPECT_EQ(chip.sysctl.source(), c.source);
    EXPECT_EQ(chip.sysctl.sysclkHz(), c.hz);
    EXPECT_TRUE(chip.sysctl.moscFailed());
    // powered again, a failed crystal stays failed
    chip.bus.write(BASE + MOSCCTL, MOSCCTL_PWRDN);
    chip.bus.write(BASE + MOSCCTL, MOSCCTL_OSCRNG);
    chip.clock.advanceTo(microseconds(800));
    EXPECT_TRUE(chip.sysctl.moscFailed());
    EXPECT_EQ(chip.sysctl.peek(RIS) & RIS_MOSCPUPRIS,
              c.failAt < microseconds(100) ? 0u : RIS_MOSCPUPRIS);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoscFailure, ::testing::ValuesIn(kMoscCases),
                         [](const auto& c) { return std::string(c.param.name); });

// The self-test runs from the crystal with nothing watching it: at the failure
// the core and I2C0 stop where they are, UART0 (from PIOSC) sends what it holds,
// and the run ends at the time limit saying why.
TEST(MoscFailure, UnwatchedTheSelfTestStopsWhereItIs) {
    constexpr Picos kAt = 13'350'000'000; // inside the first transaction's address
    SelfTest clean = runSelfTest({});
    Machine m(withFaults({"mosc-fail at=13.35ms"}));
    m.boot(selfTestImage());
    SelfTest failed = runSelfTest(m);
    EXPECT_EQ(failed.result.stop, Stop::TimeLimit);
    EXPECT_EQ(failed.now, MachineOptions{}.maxTime);
    EXPECT_EQ(failed.result.clockStopped,
              "the system clock stopped at 13.350000 ms: the main oscillator failed with its "
              "failure detection off (MOSCCTL.CVAL 0)");
    EXPECT_EQ(m.chip().sysctl.sysclkHz(), 0u);
    // the core ran no instruction after it
    EXPECT_EQ(failed.result.cycles, m.cpu().cycles());
    EXPECT_LE(failed.result.cycles, kAt / 40'000 + 1); // 25 MHz: 40 ns a cycle
    // the transaction stays inside its address, as the bus was: no acknowledge yet
    const auto& log = m.chip().i2c0.transactions();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].stopped);
    EXPECT_FALSE(log[0].addressAck);
    EXPECT_TRUE(log[0].data.empty());
    // what the console held left after the failure: a beginning of the report
    EXPECT_GT(m.chip().uart0.lastByteAt(), kAt);
    EXPECT_EQ(clean.console.substr(0, failed.console.size()), failed.console);
    EXPECT_LT(failed.console.size(), clean.console.size());
}

TEST(MoscFailure, GivesTheSameRunWithTheFastForwardOnAndOff) {
    for (const char* at : {"0.05ms", "0.15ms", "5ms", "13.35ms", "40ms"}) {
        SCOPED_TRACE(at);
        std::vector<std::string> faults = {std::string("mosc-fail at=") + at};
        expectSame(runSelfTest(faults, true), runSelfTest(faults, false));
    }
}

// With the failure detection turned on (by a debugger's store, as the firmware
// leaves it off) and MOSCIM 0, the failure resets the system: the self-test
// starts again on PIOSC, the crystal never comes up again, and the report
// follows what the first start printed.
TEST(MoscFailure, WatchedWithTheResetActionTheSelfTestStartsAgain) {
    SelfTest clean = runSelfTest({});
    Machine m(withFaults({"mosc-fail at=5ms"}));
    m.boot(selfTestImage());
    bool armed = false;
    m.onExecute(*selfTestImage().symbol("InitConsole") & ~1u, [&m, &armed] {
        if (armed) return;
        armed = true;
        std::array<uint8_t, 4> ctl = {MOSCCTL_OSCRNG | MOSCCTL_CVAL, 0, 0, 0};
        m.cpu().writeMemory(BASE + MOSCCTL, ctl);
    });
    SelfTest failed = runSelfTest(m);
    EXPECT_EQ(failed.result.stop, Stop::ParkedThread);
    EXPECT_TRUE(failed.result.clockStopped.empty());
    EXPECT_EQ(m.chip().sysctl.source(), SysclkSource::Piosc);
    ASSERT_GT(failed.console.size(), clean.console.size());
    std::string secondStart = failed.console.substr(failed.console.size() - clean.console.size());
    EXPECT_EQ(secondStart.substr(0, 40), clean.console.substr(0, 40));
}
