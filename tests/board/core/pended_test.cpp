// System exceptions that software pends, and an SVC, on tests/images/pend.S:
// which handlers run, in what order, with what IPSR, and the way back to thread
// mode.
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace board;
using namespace board::scb;
using Stop = RunResult::Stop;

namespace {

const ElfImage& pendImage() {
    return testimage::load("pend.elf");
}

uint32_t sym(const char* name) {
    return testimage::symbol("pend.elf", name);
}

// The word at kLogPtr holds the address just past the last entry, and the entries start in the
// word after it: with two entries logged it reads 0x2000040C.
constexpr uint32_t kLogPtr = 0x20000400, kLogBase = 0x20000404;
// What the image logs besides the handlers' IPSR values.
constexpr uint32_t kMasked = 0xA0, kThreadEnd = 0xA1, kSvcEnd = 0xB0;
// Exception numbers, which IPSR shows while a handler runs; the lower number wins when two pended
// exceptions have equal priority.
constexpr uint32_t kSvc = 11, kPendSv = 14, kSysTick = 15;

// SHPR2 holds SVCall's priority in bits 31:24, SHPR3 PendSV's in 23:16 and SysTick's in 31:24.
constexpr uint32_t svcPriority(uint32_t p) {
    return p << 24;
}
// PendSV and SysTick share SHPR3, so a case ORs the two results: pendSvPriority(0x40) |
// sysTickPriority(0x20) is 0x20400000. Nothing is masked, so p must fit in a byte or it spills
// into SysTick's field.
constexpr uint32_t pendSvPriority(uint32_t p) {
    return p << 16;
}
constexpr uint32_t sysTickPriority(uint32_t p) {
    return p << 24;
}

// shpr2 and shpr3 are whole register words in which a lower byte means a higher priority. log is
// the complete expected order, so an extra, missing or swapped entry fails the case.
struct PendCase {
    const char* name;
    const char* scenario; // the label the run starts at
    uint32_t icsr;        // R4: what the scenario writes to ICSR
    uint32_t basepri;     // R5
    uint32_t shpr2, shpr3;
    std::vector<uint32_t> log;
};

void PrintTo(const PendCase& c, std::ostream* os) {
    *os << c.name;
}

class PendedException : public ::testing::TestWithParam<PendCase> {};

} // namespace

TEST_P(PendedException, RunsTheHandlersInPriorityOrderAndReturnsToThread) {
    const PendCase& c = GetParam();
    Machine m;
    m.load(pendImage());
    m.reset();
    // Priorities and registers go in after reset(), which starts the machine anew, and before
    // run(). Setting Pc then begins the run at the scenario's label rather than at the reset
    // vector.
    m.scb().write(SHPR2, c.shpr2);
    m.scb().write(SHPR3, c.shpr3);
    m.setReg(Reg::R4, c.icsr);
    m.setReg(Reg::R5, c.basepri);
    m.setReg(Reg::Pc, sym(c.scenario));
    RunResult r = m.run();

    ASSERT_EQ(r.stop, Stop::ParkedThread) << r.reason;
    EXPECT_EQ(r.pc, sym("done"));
    EXPECT_EQ(r.ipsr, 0u);
    std::vector<uint32_t> log;
    // The bound of 16 entries ends the loop even if the image leaves a wild address in the log
    // pointer.
    for (uint32_t a = kLogBase; a < m.readWord(kLogPtr) && log.size() < 16; a += 4)
        log.push_back(m.readWord(a));
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(m.scb().read(ICSR) & (ICSR_PENDSVSET | ICSR_PENDSTSET | ICSR_VECTACTIVE), 0u);
    // The low half of SHCSR has the active and pended flags; the fault enables start at bit 16 and
    // are masked off.
    EXPECT_EQ(m.scb().read(SHCSR) & 0xFFFF, 0u) << "no handler left active";
}

// A pended exception preempts only when its priority value is strictly lower than the running one:
// PendSV at 0x00 cuts into SVC at 0x80, so kPendSv precedes kSvcEnd, while 0x60 against 0x60
// waits. BASEPRI 0x40 likewise holds 0x80 back and lets 0x20 through, and a BASEPRI of 0 masks
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendedException,
    ::testing::Values(
        PendCase{"SvcIsTakenAtOnce", "svc_from_thread", 0, 0, 0, 0, {kSvc, kSvcEnd, kThreadEnd}},
        PendCase{"PendSvFromThread",
                 "pend_from_thread",
                 ICSR_PENDSVSET,
                 0,
                 0,
                 pendSvPriority(0xE0),
                 {kPendSv, kThreadEnd}},
        PendCase{"SysTickFromThread",
                 "pend_from_thread",
                 ICSR_PENDSTSET,
                 0,
                 0,
                 sysTickPriority(0xE0),
                 {kSysTick, kThreadEnd}},
        PendCase{"HigherPriorityFirst",
                 "pend_from_thread",
                 ICSR_PENDSVSET | ICSR_PENDSTSET,
                 0,
                 0,
                 pendSvPriority(0x40) | sysTickPriority(0x20),
                 {kSysTick, kPendSv, kThreadEnd}},
        PendCase{"LowerNumberFirstAmongEquals",
                 "pend_from_thread",
                 ICSR_PENDSVSET | ICSR_PENDSTSET,
                 0,
                 0,
                 pendSvPriority(0x40) | sysTickPriority(0x40),
                 {kPendSv, kSysTick, kThreadEnd}},
        PendCase{"PendSvWaitsForAHigherPriorityHandler",
                 "svc_from_thread",
                 ICSR_PENDSVSET,
                 0,
                 svcPriority(0x20),
                 pendSvPriority(0xE0),
                 {kSvc, kSvcEnd, kPendSv, kThreadEnd}},
        PendCase{"PendSvWaitsForAnEqualPriorityHandler",
                 "svc_from_thread",
                 ICSR_PENDSVSET,
                 0,
                 svcPriority(0x60),
                 pendSvPriority(0x60),
                 {kSvc, kSvcEnd, kPendSv, kThreadEnd}},
        PendCase{"PendSvPreemptsALowerPriorityHandler",
                 "svc_from_thread",
                 ICSR_PENDSVSET,
                 0,
                 svcPriority(0x80),
                 pendSvPriority(0x00),
                 {kSvc, kPendSv, kSvcEnd, kThreadEnd}},
        PendCase{"PrimaskHoldsPendSvUntilCleared",
                 "pend_masked",
                 ICSR_PENDSVSET,
                 0,
                 0,
                 0,
                 {kMasked, kPendSv, kThreadEnd}},
        PendCase{"BasepriHoldsALowerPriority",
                 "pend_basepri",
                 ICSR_PENDSVSET,
                 0x40,
                 0,
                 pendSvPriority(0x80),
                 {kMasked, kPendSv, kThreadEnd}},
        PendCase{"BasepriLetsAHigherPriorityThrough",
                 "pend_basepri",
                 ICSR_PENDSVSET,
                 0x40,
                 0,
                 pendSvPriority(0x20),
                 {kPendSv, kMasked, kThreadEnd}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PendedException, StaysPendingWhileMaskedAndParked) {
    // PRIMASK set and the core parked: nothing lets PendSV in
    Machine m;
    m.load(pendImage());
    m.reset();
    m.setReg(Reg::Primask, 1);
    // The test pends PendSV itself, before the run starts at the parking label. The request must
    // outlive the run: it is neither taken nor dropped, and it does not keep the run from ending.
    m.scb().write(ICSR, ICSR_PENDSVSET);
    m.setReg(Reg::Pc, sym("done"));
    RunResult r = m.run();
    EXPECT_EQ(r.stop, Stop::ParkedThread);
    EXPECT_EQ(r.ipsr, 0u);
    EXPECT_TRUE(m.scb().pendSvPending());
}
