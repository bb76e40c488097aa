// Cortex-M exception numbers, the faults the core can raise, and where a fault
// goes: its own handler, HardFault, or lock-up. No CPU state here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace board {

namespace exc {
constexpr unsigned Reset = 1, Nmi = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6,
                   SvCall = 11, DebugMonitor = 12, PendSv = 14, SysTick = 15;
constexpr int kThreadPriority = 256; // lower than any handler
constexpr uint32_t kReturnHandlerMsp = 0xFFFFFFF1, kReturnThreadMsp = 0xFFFFFFF9,
                   kReturnThreadPsp = 0xFFFFFFFD;
// the same with an extended (FP) frame: EXC_RETURN bit 4 clear
constexpr uint32_t kReturnHandlerMspFp = 0xFFFFFFE1, kReturnThreadMspFp = 0xFFFFFFE9,
                   kReturnThreadPspFp = 0xFFFFFFED;
} // namespace exc

enum class Fault {
    UndefinedInstruction,
    NoCoprocessor, // absent, or disabled in CPACR
    InvalidState,
    InvalidExcReturn,
    DivideByZero,      // CCR.DIV_0_TRP set
    Unaligned,         // CCR.UNALIGN_TRP set, or LDRD, LDM or STM
    InstructionAccess, // fetch from an execute-never region
    // the MPU's refusals (MemManage)
    MpuInstructionAccess, // a fetch: MMFAR not valid
    MpuDataAccess,        // a load or store: MMFAR holds its address
    MpuStacking,
    MpuUnstacking,
    MpuLazyFpStacking,
    // a buffered store the bus refused, reported after it completed
    ImpreciseBusError,
    InstructionBusError,
    PreciseBusError,
    StackingError,
    UnstackingError,
    VectorTableRead,
    Breakpoint,
    SupervisorCall, // not a fault, but routed like one
};

struct FaultInfo {
    unsigned exception;
    uint32_t cfsr;
    uint32_t hfsr;
    std::string_view what;
};
const FaultInfo& faultInfo(Fault fault);

struct Route {
    bool lockUp = false;
    unsigned exception = 0;
    bool forced = false; // escalated to HardFault: HFSR.FORCED
};
// `enabled` and `priority` describe the exception the fault asks for; it is
// taken only if it can preempt the code running at `contextPriority`.
Route routeFault(unsigned exception, bool enabled, int priority, int contextPriority);

// A fetch from these addresses is refused before it reaches the bus.
bool executeNever(uint32_t address);

// "NMI", "exception 7" for a reserved number, "IRQ 4"; "thread mode" for 0.
std::string exceptionName(unsigned n);
// "exception 2 NMI", as the summary names the exception a handler runs for.
std::string exceptionLabel(unsigned n);

} // namespace board
