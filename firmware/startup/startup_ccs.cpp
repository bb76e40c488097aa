// The vector table at flash address 0, the reset entry and the three traps.
#include <stddef.h>
#include <stdint.h>

#include "named.hpp"

using Vector = void (*)(void);

extern "C" {
extern uint32_t __STACK_TOP;
CORVALE_NAMED [[noreturn]] void _c_int00(void);
CORVALE_NAMED void ResetISR(void);
// The traps keep plain C names (internal linkage) so a parked PC names its event.
CORVALE_NAMED static void NmiSR(void);
CORVALE_NAMED static void FaultISR(void);
CORVALE_NAMED static void IntDefaultHandler(void);
}

// Jump, not call: the run-time never returns and needs no return address.
extern "C" __attribute__((naked)) void ResetISR(void) {
    __asm volatile("b _c_int00");
}

// Each trap is one branch to itself; no_icf keeps them at separate addresses.
__attribute__((naked, no_icf)) static void NmiSR(void) {
    __asm volatile("1: b 1b");
}
__attribute__((naked, no_icf)) static void FaultISR(void) {
    __asm volatile("1: b 1b");
}
__attribute__((naked, no_icf)) static void IntDefaultHandler(void) {
    __asm volatile("1: b 1b");
}

namespace {

enum class Slot : uint8_t { Reset, Nmi, Fault, Default, None };

constexpr size_t VECTOR_COUNT = 128;

// Slots 1..127 by exception number; slot 0 is the stack top.
constexpr Slot SlotOf(size_t n) {
    switch (n) {
    case 1:
        return Slot::Reset;
    case 2:
        return Slot::Nmi;
    case 3:
        return Slot::Fault;
    case 7:
    case 8:
    case 9:
    case 10:
    case 13:
        return Slot::None; // reserved by the core
    case 84:
    case 85:
    case 90:
        return Slot::None; // interrupts 68, 69, 74: not on this chip
    default:
        return Slot::Default;
    }
}

constexpr size_t CountOf(Slot s) {
    size_t n = 0;
    for (size_t i = 1; i < VECTOR_COUNT; i++) n += SlotOf(i) == s;
    return n;
}
static_assert(CountOf(Slot::Default) == 116);
static_assert(CountOf(Slot::None) == 8);
static_assert(SlotOf(21) == Slot::Default && SlotOf(24) == Slot::Default); // UART0, I2C0

constexpr Vector HandlerOf(Slot s) {
    switch (s) {
    case Slot::Reset:
        return ResetISR;
    case Slot::Nmi:
        return NmiSR;
    case Slot::Fault:
        return FaultISR;
    case Slot::Default:
        return IntDefaultHandler;
    case Slot::None:
        break;
    }
    return nullptr;
}

} // namespace

// Slot n's entry, from the table above.
#define SLOT(n) HandlerOf(SlotOf(n))
#define SLOTS8(n)                                                                                  \
    SLOT(n), SLOT(n + 1), SLOT(n + 2), SLOT(n + 3), SLOT(n + 4), SLOT(n + 5), SLOT(n + 6),         \
        SLOT(n + 7)

// Nothing refers to the table by name: the linker keeps it at address 0.
extern "C" __attribute__((section(".intvecs"), used)) const Vector g_pfnVectors[VECTOR_COUNT] = {
    reinterpret_cast<Vector>(&__STACK_TOP),
    SLOT(1),
    SLOT(2),
    SLOT(3),
    SLOT(4),
    SLOT(5),
    SLOT(6),
    SLOT(7),
    SLOTS8(8),
    SLOTS8(16),
    SLOTS8(24),
    SLOTS8(32),
    SLOTS8(40),
    SLOTS8(48),
    SLOTS8(56),
    SLOTS8(64),
    SLOTS8(72),
    SLOTS8(80),
    SLOTS8(88),
    SLOTS8(96),
    SLOTS8(104),
    SLOTS8(112),
    SLOTS8(120),
};
static_assert(sizeof(g_pfnVectors) == 512);
