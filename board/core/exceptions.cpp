/*
 * Turns a fault into what the exception model needs: a table gives the exception it asks for, the
 * CFSR and HFSR bits to record and a text for the reason. The routing function then weighs that
 * exception's enable and priority against the running context and answers with a handler,
 * HardFault or lock-up. Nothing here keeps state, so results depend on the arguments alone and
 * acting on a route is left to the caller.
 */
#include "exceptions.hpp"

#include "periph/scb.hpp"

#include <array>
#include <string>

namespace board {

using namespace scb;

namespace {
struct Entry {
    Fault fault;
    FaultInfo info;
};
// clang-format off
constexpr Entry kFaults[] = {
    {Fault::UndefinedInstruction, {exc::UsageFault, CFSR_UNDEFINSTR, 0, "undefined instruction"}},
    {Fault::NoCoprocessor,        {exc::UsageFault, CFSR_NOCP, 0, "no coprocessor"}},
    {Fault::InvalidState,         {exc::UsageFault, CFSR_INVSTATE, 0, "invalid state (Thumb bit clear)"}},
    {Fault::InvalidExcReturn,     {exc::UsageFault, CFSR_INVPC, 0, "invalid exception return"}},
    {Fault::DivideByZero,         {exc::UsageFault, CFSR_DIVBYZERO, 0, "division by zero"}},
    {Fault::Unaligned,            {exc::UsageFault, CFSR_UNALIGNED, 0, "unaligned access"}},
    {Fault::InstructionAccess,    {exc::MemManage, CFSR_IACCVIOL, 0, "instruction fetch from execute-never memory"}},
    {Fault::MpuInstructionAccess, {exc::MemManage, CFSR_IACCVIOL, 0, "instruction fetch the MPU refuses"}},
    {Fault::MpuDataAccess,        {exc::MemManage, CFSR_DACCVIOL | CFSR_MMARVALID, 0, "data access the MPU refuses"}},
    {Fault::MpuStacking,          {exc::MemManage, CFSR_MSTKERR, 0, "MPU refusal while stacking"}},
    {Fault::MpuUnstacking,        {exc::MemManage, CFSR_MUNSTKERR, 0, "MPU refusal while unstacking"}},
    {Fault::MpuLazyFpStacking,    {exc::MemManage, CFSR_MLSPERR, 0, "MPU refusal while stacking the FP context"}},
    {Fault::ImpreciseBusError,    {exc::BusFault, CFSR_IMPRECISERR, 0, "imprecise bus fault"}},
    {Fault::InstructionBusError,  {exc::BusFault, CFSR_IBUSERR, 0, "instruction bus error"}},
    {Fault::PreciseBusError,      {exc::BusFault, CFSR_PRECISERR | CFSR_BFARVALID, 0, "precise bus fault"}},
    {Fault::StackingError,        {exc::BusFault, CFSR_STKERR, 0, "bus fault while stacking"}},
    {Fault::UnstackingError,      {exc::BusFault, CFSR_UNSTKERR, 0, "bus fault while unstacking"}},
    {Fault::VectorTableRead,      {exc::HardFault, 0, HFSR_VECTTBL, "vector table read failed"}},
    {Fault::Breakpoint,           {exc::HardFault, 0, HFSR_DEBUGEVT, "breakpoint without a debugger"}},
    {Fault::SupervisorCall,       {exc::SvCall, 0, 0, "supervisor call"}},
};
// clang-format on

bool configurable(unsigned exception) {
    // Relies on exception numbering: Reset, NMI and HardFault lie below MemManage (4). SVCall (11)
    // passes too, so a supervisor call that cannot preempt escalates like a fault.
    return exception >= exc::MemManage;
}
} // namespace

// The reference points into the constant table, so it stays valid for the whole run.
const FaultInfo& faultInfo(Fault fault) {
    for (const auto& e : kFaults)
        if (e.fault == fault) return e.info;
    return kFaults[0].info; // every Fault is in the table
}

Route routeFault(unsigned exception, bool enabled, int priority, int contextPriority) {
    if (configurable(exception)) {
        // Strictly lower, since equal priority does not preempt: a UsageFault of priority 0 raised
        // in a context of priority 0 escalates.
        if (enabled && priority < contextPriority) return {false, exception, false};
        exception = exc::HardFault;
        priority = -1;
        // HardFault runs at -1, so a context at 0 or above takes it, while one at -1 or -2 locks
        // up.
        return contextPriority > priority ? Route{false, exception, true} : Route{true, 0, true};
    }
    // Here `enabled` is ignored, as these exceptions cannot be disabled, and nothing is marked
    // forced.
    return contextPriority > priority ? Route{false, exception, false} : Route{true, 0, false};
}

bool executeNever(uint32_t address) {
    // the default memory map: peripheral, device and system regions
    return (address >= 0x40000000 && address < 0x60000000) || address >= 0xA0000000;
}

std::string exceptionName(unsigned n) {
    static constexpr const char* kNames[16] = {
        "thread mode",  "Reset",        "NMI",         "HardFault",   "MemManage",    "BusFault",
        "UsageFault",   "exception 7",  "exception 8", "exception 9", "exception 10", "SVCall",
        "DebugMonitor", "exception 13", "PendSV",      "SysTick"};
    // The bound protects both the array index and the unsigned subtraction; 20 gives "IRQ 4".
    return n < 16 ? kNames[n] : "IRQ " + std::to_string(n - 16);
}

std::string exceptionLabel(unsigned n) {
    std::string name = exceptionName(n);
    // Reserved numbers already carry the prefix; without this, 7 would read "exception 7 exception
    // 7".
    if (name.rfind("exception ", 0) == 0) return name;
    return "exception " + std::to_string(n) + " " + name;
}

} // namespace board
