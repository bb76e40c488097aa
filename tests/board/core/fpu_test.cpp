// The FP unit on single instructions: results and FPSCR worked by hand from the
// architecture's FP rules, loads and stores through a fake memory port.
#include "core/fpu.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

using namespace board::arm;

namespace {

// RMode and the other control bits as FPSCR holds them.
constexpr uint32_t RN = 0, RP = 1u << 22, RM = 2u << 22, RZ = 3u << 22;
// Short names for the control bits, so that a case can OR them into both its starting FPSCR and
// its expected one. They must appear in both, because the whole register is compared.
constexpr uint32_t FZ = fpscr::FZ, DN = fpscr::DN, AHP = fpscr::AHP;
// The cumulative exception flags. An instruction adds to them and does not clear the ones already
// there: FlagsAccumulate starts with IOC | DZC and must end with IOC | DZC | IXC.
constexpr uint32_t IOC = fpscr::IOC, DZC = fpscr::DZC, OFC = fpscr::OFC, UFC = fpscr::UFC,
                   IXC = fpscr::IXC, IDC = fpscr::IDC;

// Single-precision bit patterns: the exponent field is biased by 127, so 1.0 is 127 << 23 =
// 0x3F800000. 3.0 is 1.5 * 2, giving exponent 128 and the top fraction bit, 0x40400000.
constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000;
// Bit 22 is what makes a NaN quiet, so quieting kSNaN gives 0x7F800001 | 0x00400000 = kQNaN. The
// payload of 1 matters: it lets a case tell a NaN that was passed through from the default NaN,
// whose payload is zero.
constexpr uint32_t kQNaN = 0x7FC00001, kSNaN = 0x7F800001, kDefaultNaN = 0x7FC00000;
constexpr uint32_t kInf = 0x7F800000, kNegInf = 0xFF800000;

// A memory of 64 words at kBase; one address may be made to fault.
class FakeMemory : public MemoryPort {
  public:
    // Word aligned, which the index arithmetic below relies on. With 64 words the last valid
    // address is kBase + 252.
    static constexpr uint32_t kBase = 0x20000000;
    std::array<uint32_t, 64> words{};
    // Zero can mean "off" because it lies below kBase, where valid() refuses the access anyway.
    uint32_t faultAt = 0; // 0: nothing faults
    // One entry per attempted access, in the order the unit made them.
    struct Access {
        uint32_t address;
        bool write;
    };
    // Filled before the validity check, so a refused access is recorded too. The fault tests
    // depend on this: they expect the last entry to be the faulting address.
    std::vector<Access> accesses;

    // On a refused access the caller's value is left as it was, and the false return is what the
    // unit must turn into Outcome::Faulted.
    bool load(uint32_t address, unsigned size, uint32_t& value) override {
        accesses.push_back({address, false});
        if (!valid(address, size)) return false;
        value = words[(address - kBase) / 4];
        return true;
    }
    // A refused store is logged but changes no word, and words stored before it stay stored: there
    // is no rollback here.
    bool store(uint32_t address, unsigned size, uint32_t value) override {
        accesses.push_back({address, true});
        if (!valid(address, size)) return false;
        words[(address - kBase) / 4] = value;
        return true;
    }
    // Direct access for setting up and checking a test. It adds nothing to the access log and
    // makes no range check, so the address must lie within the 64 words.
    uint32_t& at(uint32_t address) { return words[(address - kBase) / 4]; }

  private:
    // Sizes other than 4 are refused, so a double has to arrive as two word accesses. For example
    // kBase + 252 passes, while kBase + 256 is past the end and kBase + 2 is misaligned.
    bool valid(uint32_t address, unsigned size) const {
        return size == 4 && address != faultAt && address >= kBase && address < kBase + 256 &&
               address % 4 == 0;
    }
};

// ---------------------------------------------------------------------------
// Data processing: Sd = S0, Sn = S1, Sm = S2 in every encoding below.

struct ArithCase {
    // Becomes the last part of the gtest name, so it has to be made of letters and digits and be
    // unique within its instantiation.
    const char* name;
    // The two halfwords of the 32-bit Thumb encoding, the upper one first, in the order executeFp
    // takes them.
    uint16_t hw1, hw2;
    // One-operand forms read m alone and leave n at 0. The multiply-accumulate forms also read d
    // as the addend, and the compares and fixed-point conversions take their operand from d.
    uint32_t d, n, m; // S0, S1, S2 before
    // Carries the rounding mode and control bits, and in some cases flags that are already set.
    uint32_t fpscrIn;
    uint32_t result; // S0 after
    // The complete register, not just the new flags: a case that runs under RP must list RP here
    // again.
    uint32_t fpscrOut;
};

// gtest finds this by argument-dependent lookup and prints the case name on a failure instead of
// the raw bytes of the struct.
void PrintTo(const ArithCase& c, std::ostream* os) {
    *os << c.name;
}

// VADD s0,s1,s2 and the others with the same registers
constexpr uint16_t VADD = 0xEE30, VADD2 = 0x0A81, VSUB2 = 0x0AC1;
// Bit 6 of the second halfword picks the operation within a pair. It is clear in 0x0A81 for VMUL
// and set in 0x0AC1 for VNMUL, and the register fields are the same in both.
constexpr uint16_t VMUL = 0xEE20, VMUL2 = 0x0A81, VNMUL2 = 0x0AC1;
constexpr uint16_t VMLA = 0xEE00, VMLA2 = 0x0A81, VMLS2 = 0x0AC1;
// Here bit 6 works the other way round from what the VMLA/VMLS pair suggests: clear is VNMLS (n *
// m - d), set is VNMLA (-(n * m) - d). Swapping the two constants would swap the expected 5 and -7
// of the sign cases below.
constexpr uint16_t VNMLx = 0xEE10, VNMLS2 = 0x0A81, VNMLA2 = 0x0AC1;
constexpr uint16_t VFMx = 0xEEA0, VFMA2 = 0x0A81, VFMS2 = 0x0AC1;
// The fused negated pair has the same order as VNMLx: bit 6 clear is VFNMS, set is VFNMA.
constexpr uint16_t VFNMx = 0xEE90, VFNMS2 = 0x0A81, VFNMA2 = 0x0AC1;
// VDIV exists with bit 6 clear alone. The same first halfword with 0x0AC1 is listed among the
// undefined encodings at the end.
constexpr uint16_t VDIV = 0xEE80, VDIV2 = 0x0A81;
// one-operand forms: s0, s2
constexpr uint16_t VSQRT = 0xEEB1, VSQRT2 = 0x0AC1, VNEG = 0xEEB1, VNEG2 = 0x0A41;
// VABS and VMOVR share their first halfword and differ in bit 7 of the second, 0x0AC1 against
// 0x0A41. VSQRT and VNEG are told apart in the same way.
constexpr uint16_t VABS = 0xEEB0, VABS2 = 0x0AC1, VMOVR = 0xEEB0, VMOVR2 = 0x0A41;

// Shared by the arithmetic, compare and conversion suites, since each of them is one instruction
// on S0 to S2 with a result in S0 and in FPSCR.
class FpArithmetic : public ::testing::TestWithParam<ArithCase> {};

// Loads the three registers and FPSCR, runs one instruction, then checks S0 and the whole FPSCR.
// The source registers must survive and the memory port must stay untouched.
TEST_P(FpArithmetic, ResultAndFlags) {
    const auto& c = GetParam();
    State s;
    s.s[0] = c.d;
    s.s[1] = c.n;
    s.s[2] = c.m;
    s.fpscr = c.fpscrIn;
    FakeMemory memory;
    // An ASSERT, because the register checks below mean nothing if the encoding was not executed.
    ASSERT_EQ(executeFp(c.hw1, c.hw2, s, memory), Outcome::Done);
    // The streamed hex value is there because EXPECT_EQ prints integers in decimal, which is hard
    // to read as a bit pattern.
    EXPECT_EQ(s.s[0], c.result) << std::hex << s.s[0];
    EXPECT_EQ(s.fpscr, c.fpscrOut) << std::hex << s.fpscr;
    EXPECT_EQ(s.s[1], c.n);
    EXPECT_EQ(s.s[2], c.m);
    // A data-processing instruction has no business at the memory port, so even a single logged
    // attempt is a failure.
    EXPECT_TRUE(memory.accesses.empty());
}

// 0x33C00000 is 0.75 of an ulp of 1.0, 0x33800000 half an ulp.
INSTANTIATE_TEST_SUITE_P(
    Rounding, FpArithmetic,
    ::testing::Values(
        ArithCase{"NearestUp", VADD, VADD2, 0, kOne, 0x33C00000, RN, 0x3F800001, RN | IXC},
        ArithCase{"PlusInfUp", VADD, VADD2, 0, kOne, 0x33C00000, RP, 0x3F800001, RP | IXC},
        ArithCase{"MinusInfDown", VADD, VADD2, 0, kOne, 0x33C00000, RM, kOne, RM | IXC},
        ArithCase{"ZeroDown", VADD, VADD2, 0, kOne, 0x33C00000, RZ, kOne, RZ | IXC},
        ArithCase{"NegNearestAway", VADD, VADD2, 0, 0xBF800000, 0xB3C00000, RN, 0xBF800001,
                  RN | IXC},
        ArithCase{"NegPlusInfTowardZero", VADD, VADD2, 0, 0xBF800000, 0xB3C00000, RP, 0xBF800000,
                  RP | IXC},
        ArithCase{"NegMinusInfAway", VADD, VADD2, 0, 0xBF800000, 0xB3C00000, RM, 0xBF800001,
                  RM | IXC},
        ArithCase{"NegZeroTowardZero", VADD, VADD2, 0, 0xBF800000, 0xB3C00000, RZ, 0xBF800000,
                  RZ | IXC},
        ArithCase{"TieToEvenStays", VADD, VADD2, 0, kOne, 0x33800000, RN, kOne, IXC},
        ArithCase{"TieToEvenUp", VADD, VADD2, 0, 0x3F800001, 0x33800000, RN, 0x3F800002, IXC},
        ArithCase{"ExactNoFlags", VADD, VADD2, 0, kOne, kTwo, RN, kThree, RN},
        ArithCase{"FlagsAccumulate", VADD, VADD2, 0, kOne, 0x33C00000, IOC | DZC, 0x3F800001,
                  IOC | DZC | IXC},
        ArithCase{"OverflowNearestInf", VMUL, VMUL2, 0, 0x7F000000, kTwo, RN, kInf, OFC | IXC},
        ArithCase{"OverflowZeroMax", VMUL, VMUL2, 0, 0x7F000000, kTwo, RZ, 0x7F7FFFFF,
                  RZ | OFC | IXC},
        ArithCase{"NegOverflowMinusInf", VMUL, VMUL2, 0, 0xFF000000, kTwo, RM, kNegInf,
                  RM | OFC | IXC},
        ArithCase{"NegOverflowPlusInfMax", VMUL, VMUL2, 0, 0xFF000000, kTwo, RP, 0xFF7FFFFF,
                  RP | OFC | IXC},
        ArithCase{"CancelNearestPlusZero", VADD, VADD2, 0, kOne, 0xBF800000, RN, 0, RN},
        ArithCase{"CancelMinusInfMinusZero", VADD, VADD2, 0, kOne, 0xBF800000, RM, 0x80000000, RM},
        ArithCase{"DivThirdNearest", VDIV, VDIV2, 0, kOne, kThree, RN, 0x3EAAAAAB, IXC},
        ArithCase{"DivThirdZero", VDIV, VDIV2, 0, kOne, kThree, RZ, 0x3EAAAAAA, RZ | IXC},
        ArithCase{"SqrtTwoNearest", VSQRT, VSQRT2, 0, 0, kTwo, RN, 0x3FB504F3, IXC},
        ArithCase{"SqrtTwoPlusInf", VSQRT, VSQRT2, 0, 0, kTwo, RP, 0x3FB504F4, RP | IXC},
        ArithCase{"SqrtExact", VSQRT, VSQRT2, 0, 0, 0x41100000, RN, kThree, RN}),
    [](const auto& p) { return p.param.name; });

// 0x3F7FFFFF * 0x00800000 is just below the smallest normal: tiny before rounding.
INSTANTIATE_TEST_SUITE_P(
    Denormals, FpArithmetic,
    ::testing::Values(
        ArithCase{"TinyRoundsToNormalWithUnderflow", VMUL, VMUL2, 0, 0x3F7FFFFF, 0x00800000, RN,
                  0x00800000, UFC | IXC},
        ArithCase{"TinyFlushedUnderFz", VMUL, VMUL2, 0, 0x3F7FFFFF, 0x00800000, FZ, 0, FZ | UFC},
        ArithCase{"NegTinyFlushedKeepsSign", VMUL, VMUL2, 0, 0xBF7FFFFF, 0x00800000, FZ, 0x80000000,
                  FZ | UFC},
        ArithCase{"ExactDenormalNoUnderflow", VMUL, VMUL2, 0, 0x3F000000, 0x00000002, RN,
                  0x00000001, RN},
        ArithCase{"InexactDenormalUnderflows", VMUL, VMUL2, 0, 0x3F000000, 0x00000003, RN,
                  0x00000002, UFC | IXC},
        ArithCase{"DenormalInputIsZeroUnderFz", VMUL, VMUL2, 0, kOne, 0x00000002, FZ, 0, FZ | IDC},
        ArithCase{"NegDenormalInputIsMinusZero", VMUL, VMUL2, 0, kOne, 0x80000002, FZ, 0x80000000,
                  FZ | IDC},
        ArithCase{"DenormalsCancelToPlusZero", VADD, VADD2, 0, 0x00000001, 0x80000001, FZ, 0,
                  FZ | IDC},
        ArithCase{"DenormalInputWithoutFz", VADD, VADD2, 0, 0x00000001, 0x00000001, RN, 0x00000002,
                  RN},
        ArithCase{"SqrtOfNegDenormalUnderFz", VSQRT, VSQRT2, 0, 0, 0x80000001, FZ, 0x80000000,
                  FZ | IDC}),
    [](const auto& p) { return p.param.name; });

// The first signalling NaN in operand order is chosen before a quiet one, and with none the first
// quiet NaN is. The chosen NaN keeps sign and payload and gains bit 22: 0x7F800003 becomes
// 0x7FC00003, with IOC for having been signalling. Under DN the result is the default NaN, but a
// signalling input still raises IOC. Infinity minus infinity and similar invalid operations
// produce the default NaN with IOC. In the fused forms the addend comes first in the order.
INSTANTIATE_TEST_SUITE_P(
    NaNs, FpArithmetic,
    ::testing::Values(
        ArithCase{"QuietPassesUnflagged", VADD, VADD2, 0, kQNaN, kOne, RN, kQNaN, RN},
        ArithCase{"SignallingQuietedWithInvalid", VADD, VADD2, 0, kOne, kSNaN, RN, 0x7FC00001, IOC},
        ArithCase{"SignallingBeatsEarlierQuiet", VADD, VADD2, 0, kQNaN, 0xFF800002, RN, 0xFFC00002,
                  IOC},
        ArithCase{"FirstSignallingWins", VADD, VADD2, 0, 0x7F800003, 0xFF800002, RN, 0x7FC00003,
                  IOC},
        ArithCase{"FirstQuietWins", VADD, VADD2, 0, kQNaN, 0xFFC00002, RN, kQNaN, RN},
        ArithCase{"DefaultNaNReplacesQuiet", VADD, VADD2, 0, kQNaN, kOne, DN, kDefaultNaN, DN},
        ArithCase{"DefaultNaNReplacesSignalling", VADD, VADD2, 0, kSNaN, kOne, DN, kDefaultNaN,
                  DN | IOC},
        ArithCase{"SubKeepsTheNaNsSign", VADD, VSUB2, 0, kOne, 0xFFC00002, RN, 0xFFC00002, RN},
        ArithCase{"InfMinusInfInvalid", VADD, VSUB2, 0, kInf, kInf, RN, kDefaultNaN, IOC},
        ArithCase{"InfTimesZeroInvalid", VMUL, VMUL2, 0, kInf, 0x80000000, RN, kDefaultNaN, IOC},
        ArithCase{"DivByZeroFlag", VDIV, VDIV2, 0, kOne, 0x80000000, RN, kNegInf, DZC},
        ArithCase{"ZeroOverZeroInvalid", VDIV, VDIV2, 0, 0, 0x80000000, RN, kDefaultNaN, IOC},
        ArithCase{"InfOverZeroNoDivByZero", VDIV, VDIV2, 0, kInf, 0, RN, kInf, RN},
        ArithCase{"SqrtOfNegativeInvalid", VSQRT, VSQRT2, 0, 0, 0xBF800000, RN, kDefaultNaN, IOC},
        ArithCase{"SqrtOfMinusZero", VSQRT, VSQRT2, 0, 0, 0x80000000, RN, 0x80000000, RN},
        ArithCase{"SqrtOfSignalling", VSQRT, VSQRT2, 0, 0, 0xFF800005, RN, 0xFFC00005, IOC},
        // VNEG and VABS touch the sign bit only: no NaN processing, no flags, no flush
        ArithCase{"NegOfSignalling", VNEG, VNEG2, 0, 0, kSNaN, DN, 0xFF800001, DN},
        ArithCase{"AbsOfQuiet", VABS, VABS2, 0, 0, 0xFFC00000, RN, kDefaultNaN, RN},
        ArithCase{"MovOfDenormalUnderFz", VMOVR, VMOVR2, 0, 0, 0x00000001, FZ, 0x00000001, FZ},
        // the negation of a NaN product in VMLS/VNMLA flips its sign before the sum
        ArithCase{"VmlsNegatesNaNProduct", VMLA, VMLS2, kOne, kSNaN, kOne, RN, 0xFFC00001, IOC},
        ArithCase{"VnmlaNegatesNaNAddend", VNMLx, VNMLA2, kQNaN, kOne, kOne, RN, 0xFFC00001, RN},
        ArithCase{"VnmulNegatesNaN", VMUL, VNMUL2, 0, kQNaN, kOne, RN, 0xFFC00001, RN},
        ArithCase{"FusedQuietAddendInfTimesZero", VFMx, VFMA2, kQNaN, kInf, 0, RN, kDefaultNaN,
                  IOC},
        ArithCase{"FusedAddendFirstInNaNOrder", VFMx, VFMA2, 0x7FC00007, 0x7FC00008, kOne, RN,
                  0x7FC00007, RN},
        ArithCase{"FusedSignallingProductBeatsQuietAddend", VFMx, VFMA2, kQNaN, kOne, 0x7F800009,
                  RN, 0x7FC00009, IOC}),
    [](const auto& p) { return p.param.name; });

// d = 1, n = 2, m = 3: each family's signs.
INSTANTIATE_TEST_SUITE_P(
    MultiplyAccumulate, FpArithmetic,
    ::testing::Values(
        ArithCase{"Vmla", VMLA, VMLA2, kOne, kTwo, kThree, RN, 0x40E00000, RN},    // 7
        ArithCase{"Vmls", VMLA, VMLS2, kOne, kTwo, kThree, RN, 0xC0A00000, RN},    // -5
        ArithCase{"Vnmla", VNMLx, VNMLA2, kOne, kTwo, kThree, RN, 0xC0E00000, RN}, // -7
        ArithCase{"Vnmls", VNMLx, VNMLS2, kOne, kTwo, kThree, RN, 0x40A00000, RN}, // 5
        ArithCase{"Vnmul", VMUL, VNMUL2, kOne, kTwo, kThree, RN, 0xC0C00000, RN},  // -6
        ArithCase{"Vfma", VFMx, VFMA2, kOne, kTwo, kThree, RN, 0x40E00000, RN},    // 7
        ArithCase{"Vfms", VFMx, VFMS2, kOne, kTwo, kThree, RN, 0xC0A00000, RN},    // -5
        ArithCase{"Vfnma", VFNMx, VFNMA2, kOne, kTwo, kThree, RN, 0xC0E00000, RN}, // -7
        ArithCase{"Vfnms", VFNMx, VFNMS2, kOne, kTwo, kThree, RN, 0x40A00000, RN}, // 5
        ArithCase{"VsubPlain", VADD, VSUB2, 0, kOne, kThree, RN, 0xC0000000, RN},  // -2
        // (1 + 2^-23)(1 - 2^-24) - 1 = 2^-24 - 2^-47: the fused form keeps it
        // exactly, the other rounds the product to 1.0 first
        ArithCase{"FusedKeepsTheProduct", VFMx, VFMA2, 0xBF800000, 0x3F800001, 0x3F7FFFFF, RN,
                  0x337FFFFE, RN},
        ArithCase{"NonFusedRoundsTheProduct", VMLA, VMLA2, 0xBF800000, 0x3F800001, 0x3F7FFFFF, RN,
                  0, IXC},
        // the product underflows when rounded on its own: its flags count too
        ArithCase{"NonFusedProductFlushed", VMLA, VMLA2, kOne, 0x3F7FFFFF, 0x00800000, FZ, kOne,
                  FZ | UFC},
        ArithCase{"FusedExactCancelMinusInf", VFMx, VFMA2, 0xBF800000, kOne, kOne, RM, 0x80000000,
                  RM},
        ArithCase{"FusedZeroPlusZeroSameSign", VFMx, VFMA2, 0x80000000, 0x80000000, kOne, RN,
                  0x80000000, RN}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Compares: FPSCR.NZCV replaced, the rest of FPSCR kept.

constexpr uint16_t VCMP = 0xEEB4, VCMP2 = 0x0A41, VCMPE2 = 0x0AC1;
// The compare-with-zero forms set bit 0 of the first halfword and use no second register. Bit 7 of
// the second halfword selects the E form, which raises IOC for quiet NaNs as well.
constexpr uint16_t VCMP0 = 0xEEB5, VCMP02 = 0x0A40, VCMPE02 = 0x0AC0;
// The four possible NZCV results. C is set in three of them and missing from "less", while V marks
// the unordered result, which arises when an operand is a NaN.
constexpr uint32_t kLess = fpscr::N, kEqual = fpscr::Z | fpscr::C, kGreater = fpscr::C,
                   kUnordered = fpscr::C | fpscr::V;

// The first operand is Sd here, so it stands in the d column, and the result column repeats it
// because a compare writes no single register. Several cases start with the wrong NZCV on purpose:
// "Less" enters with Z and C set and must leave with N alone, which would fail if the new flags
// were merely ORed in.
INSTANTIATE_TEST_SUITE_P(
    Compare, FpArithmetic,
    ::testing::Values(
        ArithCase{"Less", VCMP, VCMP2, kOne, 0, kTwo, kEqual, kOne, kLess},
        ArithCase{"Equal", VCMP, VCMP2, kTwo, 0, kTwo, kLess | IXC, kTwo, kEqual | IXC},
        ArithCase{"Greater", VCMP, VCMP2, kThree, 0, kTwo, RN, kThree, kGreater},
        ArithCase{"ZerosEqual", VCMP, VCMP2, 0, 0, 0x80000000, RN, 0, kEqual},
        ArithCase{"NegLessThanPos", VCMP, VCMP2, 0xBF800000, 0, 0x00000001, RN, 0xBF800000, kLess},
        ArithCase{"InfGreater", VCMP, VCMP2, kInf, 0, 0x7F7FFFFF, RN, kInf, kGreater},
        ArithCase{"QuietNaNUnorderedNoFlag", VCMP, VCMP2, kQNaN, 0, kOne, RN, kQNaN, kUnordered},
        ArithCase{"VcmpeQuietNaNInvalid", VCMP, VCMPE2, kOne, 0, kQNaN, RN, kOne, kUnordered | IOC},
        ArithCase{"SignallingNaNInvalid", VCMP, VCMP2, kSNaN, 0, kOne, RN, kSNaN, kUnordered | IOC},
        ArithCase{"WithZero", VCMP0, VCMP02, 0xBF800000, 0, 0, kGreater, 0xBF800000, kLess},
        ArithCase{"DenormalIsZeroUnderFz", VCMP0, VCMP02, 0x00000001, 0, 0, FZ, 0x00000001,
                  FZ | kEqual | IDC},
        ArithCase{"DenormalAboveZeroWithoutFz", VCMP0, VCMP02, 0x00000001, 0, 0, RN, 0x00000001,
                  kGreater},
        ArithCase{"VcmpeWithZeroQuietNaN", VCMP0, VCMPE02, kQNaN, 0, 0, RN, kQNaN,
                  kUnordered | IOC}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Conversions, Sd = S0 and Sm = S2; the fixed-point forms work in place on S0.

constexpr uint16_t VCVT_S32 = 0xEEBD, VCVT_U32 = 0xEEBC, ZERO2 = 0x0AC1, FPSCR2 = 0x0A41;
// From integer, one first halfword serves both types and bit 7 of the second means signed. To
// integer it is different: bit 0 of the first halfword means signed, and bit 7 of the second
// chooses rounding toward zero over the FPSCR mode.
constexpr uint16_t VCVT_FROM = 0xEEB8, FROM_S2 = 0x0AC1, FROM_U2 = 0x0A41;
// #8 fraction bits on 16, #32 and #16 on 32
constexpr uint16_t TO_S16 = 0xEEBE, TO_U16 = 0xEEBF, FROM_S16 = 0xEEBA, FROM_U16 = 0xEEBB;
// The encoding holds the size minus the fraction bits, with its lowest bit in bit 5 and the rest
// in bits 3 to 0. In 0x0A44 that field is 4 * 2 = 8, so 16 - 8 = 8 fraction bits. In 0x0AC0 it is
// 0, so 32, and in 0x0AC8 it is 16, so 32 - 16 = 16. Bit 7 selects the 32-bit size.
constexpr uint16_t FIX16_8 = 0x0A44, FIX32_32 = 0x0AC0, FIX32_16 = 0x0AC8;

INSTANTIATE_TEST_SUITE_P(
    ToInteger, FpArithmetic,
    ::testing::Values(
        ArithCase{"NaNIsZeroInvalid", VCVT_S32, ZERO2, 5, 0, kQNaN, RN, 0, IOC},
        ArithCase{"TooBigSaturates", VCVT_S32, ZERO2, 0, 0, 0x4F000000, RN, 0x7FFFFFFF, IOC},
        ArithCase{"MostNegativeExact", VCVT_S32, ZERO2, 0, 0, 0xCF000000, RN, 0x80000000, RN},
        ArithCase{"TooNegativeSaturates", VCVT_S32, ZERO2, 0, 0, 0xCF000001, RN, 0x80000000, IOC},
        ArithCase{"InfSaturatesUnsigned", VCVT_U32, ZERO2, 0, 0, kInf, RN, 0xFFFFFFFF, IOC},
        ArithCase{"NegativeToUnsignedInvalid", VCVT_U32, ZERO2, 5, 0, 0xBF800000, RN, 0, IOC},
        ArithCase{"SmallNegativeToUnsignedInexact", VCVT_U32, ZERO2, 5, 0, 0xBF000000, RN, 0, IXC},
        ArithCase{"TowardZeroIgnoresRMode", VCVT_S32, ZERO2, 0, 0, 0xC0200000, RM, 0xFFFFFFFE,
                  RM | IXC}, // -2.5 -> -2
        ArithCase{"VcvtrNearestTieEven", VCVT_S32, FPSCR2, 0, 0, 0xC0200000, RN, 0xFFFFFFFE,
                  IXC}, // -2.5 -> -2
        ArithCase{"VcvtrMinusInf", VCVT_S32, FPSCR2, 0, 0, 0xC0200000, RM, 0xFFFFFFFD,
                  RM | IXC}, // -2.5 -> -3
        ArithCase{"VcvtrPlusInf", VCVT_S32, FPSCR2, 0, 0, 0x40200000, RP, 3, RP | IXC},
        ArithCase{"VcvtrMinusInfBelowZeroUnsigned", VCVT_U32, FPSCR2, 0, 0, 0xBF000000, RM, 0,
                  RM | IOC},
        ArithCase{"DenormalIsZeroUnderFz", VCVT_S32, FPSCR2, 5, 0, 0x00000001, FZ | RP, 0,
                  FZ | RP | IDC},
        ArithCase{"S16FixedExact", TO_S16, FIX16_8, 0x3FC00000, 0, 0, RN, 0x180, RN}, // 1.5
        ArithCase{"S16FixedSignExtended", TO_S16, FIX16_8, 0xC0000000, 0, 0, RN, 0xFFFFFE00,
                  RN},                                                                      // -2.0
        ArithCase{"S16FixedSaturates", TO_S16, FIX16_8, 0x43000000, 0, 0, RN, 0x7FFF, IOC}, // 128.0
        ArithCase{"U16FixedNegativeInvalid", TO_U16, FIX16_8, 0xC0000000, 0, 0, RN, 0, IOC},
        ArithCase{"U16FixedTowardZero", TO_U16, FIX16_8, 0x3B7FFFFF, 0, 0, RP, 0,
                  RP | IXC}), // just under 1/256
    [](const auto& p) { return p.param.name; });

// A single holds 24 significant bits, so wider integers must round. 0x01000001 is 2^24 + 1,
// halfway between two singles: nearest goes to the even one, 0x4B800000, and RP goes up to
// 0x4B800001. The 16-bit forms must ignore the upper half of the register, which is why those
// inputs carry 0x1234 there.
INSTANTIATE_TEST_SUITE_P(
    FromInteger, FpArithmetic,
    ::testing::Values(
        ArithCase{"SignedMinusOne", VCVT_FROM, FROM_S2, 0, 0, 0xFFFFFFFF, RN, 0xBF800000, RN},
        ArithCase{"UnsignedMaxNearest", VCVT_FROM, FROM_U2, 0, 0, 0xFFFFFFFF, RN, 0x4F800000, IXC},
        ArithCase{"UnsignedMaxZero", VCVT_FROM, FROM_U2, 0, 0, 0xFFFFFFFF, RZ, 0x4F7FFFFF,
                  RZ | IXC},
        ArithCase{"MostNegative", VCVT_FROM, FROM_S2, 0, 0, 0x80000000, RN, 0xCF000000, RN},
        ArithCase{"TieToEven", VCVT_FROM, FROM_S2, 0, 0, 0x01000001, RN, 0x4B800000, IXC},
        ArithCase{"PlusInfUp", VCVT_FROM, FROM_S2, 0, 0, 0x01000001, RP, 0x4B800001, RP | IXC},
        ArithCase{"ZeroIsPlusZero", VCVT_FROM, FROM_S2, 0, 0, 0, RM, 0, RM},
        ArithCase{"S16FixedUsesTheLowHalf", FROM_S16, FIX16_8, 0x1234FF80, 0, 0, RN, 0xBF000000,
                  RN}, // -128 / 256
        ArithCase{"U16Fixed", FROM_U16, FIX16_8, 0x1234FF80, 0, 0, RN, 0x437F8000,
                  RN}, // 65408 / 256
        ArithCase{"U32Fixed32Nearest", FROM_U16, FIX32_32, 0xFFFFFFFF, 0, 0, RN, kOne, IXC},
        ArithCase{"U32Fixed32Zero", FROM_U16, FIX32_32, 0xFFFFFFFF, 0, 0, RZ, 0x3F7FFFFF, RZ | IXC},
        ArithCase{"S32Fixed16", FROM_S16, FIX32_16, 0xFFFE8000, 0, 0, RN, 0xBFC00000, RN}), // -1.5
    [](const auto& p) { return p.param.name; });

// VCVTB/VCVTT: the half in the bottom or top of a register.
constexpr uint16_t TO_HALF = 0xEEB3, FROM_HALF = 0xEEB2, BOTTOM2 = 0x0A41, TOP2 = 0x0AC1;

// The largest ordinary half is 65504 (0x7BFF), and 65520 is halfway to 65536, so nearest overflows
// to infinity. With AHP the top exponent holds ordinary numbers: 65520 rounds to 65536 = 0x7C00
// with no overflow, and values beyond 131008 saturate with IOC. A NaN keeps the top of its
// payload: the fraction bits of 0x7F812345 shifted right by 13 leave 9, hence 0x7E09. FZ flushes a
// denormal single on input but leaves half denormals alone, on input and output.
INSTANTIATE_TEST_SUITE_P(
    HalfPrecision, FpArithmetic,
    ::testing::Values(
        ArithCase{"BottomKeepsTop", TO_HALF, BOTTOM2, 0xAAAA5555, 0, kOne, RN, 0xAAAA3C00, RN},
        ArithCase{"TopKeepsBottom", TO_HALF, TOP2, 0xAAAA5555, 0, kOne, RN, 0x3C005555, RN},
        ArithCase{"OverflowNearestInf", TO_HALF, BOTTOM2, 0, 0, 0x477FF000, RN, 0x7C00,
                  OFC | IXC}, // 65520
        ArithCase{"OverflowZeroMax", TO_HALF, BOTTOM2, 0, 0, 0x47800000, RZ, 0x7BFF,
                  RZ | OFC | IXC}, // 65536
        ArithCase{"NearTopTowardZeroNoOverflow", TO_HALF, BOTTOM2, 0, 0, 0x477FF000, RZ, 0x7BFF,
                  RZ | IXC},
        ArithCase{"AlternativeHasNoInfinity", TO_HALF, BOTTOM2, 0, 0, 0x477FF000, AHP, 0x7C00,
                  AHP | IXC},
        ArithCase{"AlternativeSaturates", TO_HALF, BOTTOM2, 0, 0, 0xC7FFF000, AHP, 0xFFFF,
                  AHP | IOC}, // -131040
        ArithCase{"AlternativeInfInvalid", TO_HALF, BOTTOM2, 0, 0, kInf, AHP, 0x7FFF, AHP | IOC},
        ArithCase{"AlternativeNaNIsZero", TO_HALF, BOTTOM2, 0x12345678, 0, 0xFFC00000, AHP,
                  0x12348000, AHP | IOC},
        ArithCase{"SignallingKeepsPayload", TO_HALF, TOP2, 0x0000AAAA, 0, 0x7F812345, RN,
                  0x7E09AAAA, IOC},
        ArithCase{"QuietDefaultNaN", TO_HALF, BOTTOM2, 0, 0, 0xFFC12345, DN, 0x7E00, DN},
        ArithCase{"SmallestDenormalNotFlushed", TO_HALF, BOTTOM2, 0, 0, 0x33800000, FZ, 0x0001, FZ},
        ArithCase{"HalfOfSmallestTiesToZero", TO_HALF, BOTTOM2, 0, 0, 0x33000000, RN, 0, UFC | IXC},
        ArithCase{"JustAboveSmallestPlusInf", TO_HALF, BOTTOM2, 0, 0, 0x33800001, RP, 0x0002,
                  RP | UFC | IXC},
        ArithCase{"SingleDenormalFlushedIn", TO_HALF, BOTTOM2, 0xFFFF, 0, 0x80000001, FZ, 0x8000,
                  FZ | IDC},
        ArithCase{"FromBottom", FROM_HALF, BOTTOM2, 0, 0, 0xC0003C00, RN, kOne, RN},
        ArithCase{"FromTop", FROM_HALF, TOP2, 0, 0, 0xC0003C00, RN, 0xC0000000, RN},
        ArithCase{"FromDenormalExact", FROM_HALF, BOTTOM2, 0, 0, 0x0001, FZ, 0x33800000, FZ},
        ArithCase{"FromAlternativeTopExponent", FROM_HALF, BOTTOM2, 0, 0, 0x7C01, AHP, 0x47802000,
                  AHP},
        ArithCase{"FromSignallingQuieted", FROM_HALF, BOTTOM2, 0, 0, 0x7C01, RN, 0x7FC02000, IOC},
        ArithCase{"FromSignallingDefaultNaN", FROM_HALF, BOTTOM2, 0, 0, 0xFD01, DN, kDefaultNaN,
                  DN | IOC},
        ArithCase{"FromInfinity", FROM_HALF, BOTTOM2, 0, 0, 0xFC00, RN, kNegInf, RN}),
    [](const auto& p) { return p.param.name; });

// VMOV.F32 s0, #imm: VFPExpandImm
struct ImmCase {
    // The immediate as sign, three exponent bits and four fraction bits, and the single it stands
    // for.
    uint32_t imm8, bits;
};

// The pairs cover both signs, both values of the exponent's top bit and a full fraction, which are
// the places where the expansion can go wrong.
TEST(FpVmovImmediate, ExpandsTheEightBits) {
    // The second-highest bit of imm8 is inverted for the top exponent bit and copied into the next
    // five. For 0x70 the exponent is 0 11111 11 = 127, giving 1.0. For 0x00 it is 1 00000 00 =
    // 128, giving 2.0. For 0x3F it is 1 00000 11 = 131 with fraction 15/16, giving 16 * 1.9375 =
    // 31.0.
    for (const ImmCase c : {ImmCase{0x70, kOne}, ImmCase{0xF0, 0xBF800000}, ImmCase{0x00, kTwo},
                            ImmCase{0x80, 0xC0000000}, ImmCase{0x7F, 0x3FF80000},
                            ImmCase{0x4F, 0x3E780000}, ImmCase{0x3F, 0x41F80000}}) {
        State s;
        // FPSCR starts nonzero so that the last check can show that the move neither clears a flag
        // nor resets a control bit.
        s.fpscr = FZ | IOC;
        FakeMemory memory;
        // The high half of imm8 goes into the low four bits of the first halfword and the low half
        // into the second: 0x4F becomes 0xEEB4 0x0A0F.
        const auto hw1 = static_cast<uint32_t>(0xEEB0 | c.imm8 >> 4);
        const auto hw2 = static_cast<uint32_t>(0x0A00 | (c.imm8 & 0xF));
        ASSERT_EQ(executeFp(hw1, hw2, s, memory), Outcome::Done);
        EXPECT_EQ(s.s[0], c.bits) << std::hex << c.imm8;
        EXPECT_EQ(s.fpscr, FZ | IOC);
    }
}

// ---------------------------------------------------------------------------
// Core register transfers.

struct TransferCase {
    // Used as the test name suffix, under the same restrictions as in ArithCase.
    const char* name;
    uint16_t hw1, hw2;
    // what changes: a core register or a single (index), to what
    std::vector<std::pair<int, uint32_t>> cores, singles;
};

void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

// Gives each register a value that tells where it came from: 0x105 can only be r5 and 0x5003 only
// s3. A move from the wrong register, or to an extra one, then shows up as a recognisable number.
// FPSCR and APSR keep the defaults of State, which the tests below expect to be zero.
State filled() {
    State s;
    for (unsigned i = 0; i < 32; ++i) s.s[i] = 0x5000 + i;
    for (unsigned i = 0; i < 15; ++i) s.r[i] = 0x100 + i;
    // The PC gets a word-aligned address instead of the running pattern.
    s.r[15] = 0x1000;
    return s;
}

class FpTransfer : public ::testing::TestWithParam<TransferCase> {};

// The expected state is a copy of the start with the listed changes applied. Comparing the whole
// register arrays catches a stray write, which checking the destination alone would miss.
TEST_P(FpTransfer, MovesOnlyItsRegisters) {
    const auto& c = GetParam();
    State s = filled();
    State expected = s;
    for (auto [i, v] : c.cores) expected.r[static_cast<unsigned>(i)] = v;
    for (auto [i, v] : c.singles) expected.s[static_cast<unsigned>(i)] = v;
    FakeMemory memory;
    ASSERT_EQ(executeFp(c.hw1, c.hw2, s, memory), Outcome::Done);
    EXPECT_EQ(s.r, expected.r);
    EXPECT_EQ(s.s, expected.s);
    // A register move is not arithmetic, so it must raise no flag whatever bits it carries.
    EXPECT_EQ(s.fpscr, 0u);
}

// A single's number is a four-bit field followed by one extra low bit: in 0xEE01 0x5A90 the field
// is 1 and the extra bit 1, so s3. Bit 4 of the first halfword gives the direction, set meaning
// toward the core. A double dN is the pair s(2N) and s(2N+1) with the low word first, so d3 is s6
// and s7.
INSTANTIATE_TEST_SUITE_P(
    Vmov, FpTransfer,
    ::testing::Values(
        TransferCase{"CoreToSingle", 0xEE01, 0x5A90, {}, {{3, 0x105}}},   // vmov s3, r5
        TransferCase{"SingleToCore", 0xEE11, 0x6A90, {{6, 0x5003}}, {}},  // vmov r6, s3
        TransferCase{"CoreToSingleSp", 0xEE00, 0xDA10, {}, {{0, 0x10D}}}, // vmov s0, sp
        TransferCase{"TwoCoresToTwoSingles",
                     0xEC43,
                     0x2A32,
                     {},
                     {{5, 0x102}, {6, 0x103}}}, // vmov s5, s6, r2, r3
        TransferCase{"TwoSinglesToTwoCores",
                     0xEC53,
                     0x2A32,
                     {{2, 0x5005}, {3, 0x5006}},
                     {}}, // vmov r2, r3, s5, s6
        TransferCase{"TwoCoresToDouble",
                     0xEC47,
                     0x4B13,
                     {},
                     {{6, 0x104}, {7, 0x107}}}, // vmov d3, r4, r7: low word from r4
        TransferCase{
            "DoubleToTwoCores", 0xEC57, 0x4B13, {{4, 0x5006}, {7, 0x5007}}, {}}, // vmov r4, r7, d3
        TransferCase{"CoreToTopOfDouble", 0xEE22, 0x1B10, {}, {{5, 0x101}}}, // vmov.32 d2[1], r1
        TransferCase{
            "BottomOfDoubleToCore", 0xEE12, 0x1B10, {{1, 0x5004}}, {}}), // vmov.32 r1, d2[0]
    [](const auto& p) { return p.param.name; });

// With an ordinary destination register the full FPSCR is copied, control bits included, and APSR
// must not be touched.
TEST(FpVmrs, ReadsFpscrIntoACoreRegister) {
    State s = filled();
    s.fpscr = 0xA3400091;
    FakeMemory memory;
    ASSERT_EQ(executeFp(0xEEF1, 0x3A10, s, memory), Outcome::Done); // vmrs r3, fpscr
    EXPECT_EQ(s.r[3], 0xA3400091u);
    // Only destination 15 redirects the flags to APSR, so N and C in the FPSCR value must not show
    // up here.
    EXPECT_EQ(s.apsr, 0u);
}

// Register field 15 in the encoding means APSR_nzcv instead of the PC, so the core registers, r15
// among them, must come out unchanged.
TEST(FpVmrs, ApsrNzcvTakesTheFlagsOnly) {
    State s = filled();
    s.fpscr = 0x63400091; // Z and C, and control bits and flags that stay out of APSR
    // N and V start set and must be cleared by the copy, since FPSCR holds only Z and C. Q and the
    // GE bits lie outside NZCV and must survive.
    s.apsr = kN | kV | kQ | (0x5u << kGeShift);
    const State before = s;
    FakeMemory memory;
    ASSERT_EQ(executeFp(0xEEF1, 0xFA10, s, memory), Outcome::Done); // vmrs APSR_nzcv, fpscr
    EXPECT_EQ(s.apsr, kZ | kC | kQ | (0x5u << kGeShift));
    EXPECT_EQ(s.r, before.r);
    EXPECT_EQ(s.fpscr, 0x63400091u);
}

// Writing all ones reveals the mask: 0xF7C0009F is NZCV, AHP, DN, FZ, the two RMode bits, IDC and
// the five low flags.
TEST(FpVmsr, WritesOnlyTheBitsThisFpuHas) {
    State s = filled();
    s.r[4] = 0xFFFFFFFF;
    FakeMemory memory;
    ASSERT_EQ(executeFp(0xEEE1, 0x4A10, s, memory), Outcome::Done); // vmsr fpscr, r4
    EXPECT_EQ(s.fpscr, 0xF7C0009Fu);
    // The second write starts from a full FPSCR, so ending at 0 also shows that VMSR replaces the
    // old value and does not merge into it.
    s.r[4] = 0x08000060; // QC and the trap enables do not exist here
    ASSERT_EQ(executeFp(0xEEE1, 0x4A10, s, memory), Outcome::Done);
    EXPECT_EQ(s.fpscr, 0u);
}

// ---------------------------------------------------------------------------
// Loads and stores.

constexpr uint32_t B = FakeMemory::kBase;

// One load or store with its full effect on the base register, the singles and the memory.
struct MemCase {
    const char* name;
    uint16_t hw1, hw2;
    uint32_t base;                                // r0 or SP before
    unsigned baseReg;                             // 0 or 13
    // Equal to base when the instruction does not write back.
    uint32_t baseAfter;                           // the base register after
    // Note the order of the pair, which is destination first here and in stored: index then
    // address for a load, address then index for a store.
    std::vector<std::pair<int, uint32_t>> loaded; // single index, address it came from
    std::vector<std::pair<uint32_t, int>> stored; // address, single index that went there
};

void PrintTo(const MemCase& c, std::ostream* os) {
    *os << c.name;
}

class FpLoadStore : public ::testing::TestWithParam<MemCase> {};

// Predicts registers and memory from the case before running it, then compares both in full.
// Memory words start at 0xA0000000 + i, which no register holds, so a value found in the wrong
// place can be traced to its source.
TEST_P(FpLoadStore, MovesTheWordsInOrder) {
    const auto& c = GetParam();
    FakeMemory memory;
    for (unsigned i = 0; i < memory.words.size(); ++i) memory.words[i] = 0xA0000000 + i;
    State s = filled();
    s.r[c.baseReg] = c.base;
    State expected = s;
    // Must follow the copy of s. If base and baseAfter are equal, this expects the register to be
    // left alone.
    expected.r[c.baseReg] = c.baseAfter;
    for (auto [i, address] : c.loaded) expected.s[static_cast<unsigned>(i)] = memory.at(address);
    // Works on a copy, since memory itself is about to be changed by the instruction.
    auto words = memory.words;
    // Reads s before executeFp runs, so the expected words are the register contents at the start.
    for (auto [address, i] : c.stored) words[(address - B) / 4] = s.s[static_cast<unsigned>(i)];
    ASSERT_EQ(executeFp(c.hw1, c.hw2, s, memory), Outcome::Done);
    EXPECT_EQ(s.r, expected.r);
    EXPECT_EQ(s.s, expected.s);
    EXPECT_EQ(memory.words, words);
    // ascending word accesses, one per register word
    ASSERT_EQ(memory.accesses.size(), c.loaded.size() + c.stored.size());
    // This holds for the decrementing forms too: they compute the lowest address first and go up
    // from there. VPUSH of three singles from B + 64 starts at B + 52 and then stores at B + 56
    // and B + 60.
    for (size_t i = 1; i < memory.accesses.size(); ++i)
        EXPECT_EQ(memory.accesses[i].address, memory.accesses[i - 1].address + 4);
}

// The low byte of the second halfword counts words: as an offset, 2 means 8 bytes, and in a
// multiple transfer it is the number of words, even for doubles, so {d8-d9} is encoded as 4. Bit 7
// of the first halfword adds the offset and its absence subtracts it, which is how 0xED10 0x0A01
// reads B + 16 - 4 = B + 12.
INSTANTIATE_TEST_SUITE_P(
    Transfers, FpLoadStore,
    ::testing::Values(
        MemCase{"VldrSingle", 0xEDD0, 0x0A02, B + 16, 0, B + 16, {{1, B + 24}}, {}}, // s1,[r0,#8]
        MemCase{"VldrNegativeOffset", 0xED10, 0x0A01, B + 16, 0, B + 16, {{0, B + 12}}, {}},
        MemCase{"VldrDoubleLowWordFirst",
                0xED90,
                0x1B00,
                B + 8,
                0,
                B + 8,
                {{2, B + 8}, {3, B + 12}},
                {}},                                                              // vldr d1, [r0]
        MemCase{"VstrSingle", 0xEDC0, 0x1A01, B + 4, 0, B + 4, {}, {{B + 8, 3}}}, // s3,[r0,#4]
        MemCase{"VstrDouble",
                0xED80,
                0x2B00,
                B + 32,
                0,
                B + 32,
                {},
                {{B + 32, 4}, {B + 36, 5}}}, // vstr d2, [r0]
        MemCase{"VpushSingles",
                0xED2D,
                0x4A03,
                B + 64,
                13,
                B + 52,
                {},
                {{B + 52, 8}, {B + 56, 9}, {B + 60, 10}}}, // vpush {s8-s10}
        MemCase{"VpopDoubles",
                0xECBD,
                0x8B04,
                B + 64,
                13,
                B + 80,
                {{16, B + 64}, {17, B + 68}, {18, B + 72}, {19, B + 76}},
                {}}, // vpop {d8-d9}
        MemCase{"VldmiaNoWriteback",
                0xEC90,
                0x2A03,
                B,
                0,
                B,
                {{4, B}, {5, B + 4}, {6, B + 8}},
                {}}, // vldmia r0, {s4-s6}
        MemCase{"VstmiaWriteback",
                0xECA0,
                0x0A02,
                B + 100,
                0,
                B + 108,
                {},
                {{B + 100, 0}, {B + 104, 1}}}, // vstmia r0!, {s0-s1}
        MemCase{
            "VldmdbWriteback", 0xED30, 0xFA01, B + 8, 0, B + 4, {{30, B + 4}}, {}}, // vldmdb r0!,
                                                                                    // {s30}
        MemCase{"VldmAllThirtyTwo",
                0xEC90,
                0x0B20,
                B,
                0,
                B,
                {{0, B},        {1, B + 4},    {2, B + 8},    {3, B + 12},   {4, B + 16},
                 {5, B + 20},   {6, B + 24},   {7, B + 28},   {8, B + 32},   {9, B + 36},
                 {10, B + 40},  {11, B + 44},  {12, B + 48},  {13, B + 52},  {14, B + 56},
                 {15, B + 60},  {16, B + 64},  {17, B + 68},  {18, B + 72},  {19, B + 76},
                 {20, B + 80},  {21, B + 84},  {22, B + 88},  {23, B + 92},  {24, B + 96},
                 {25, B + 100}, {26, B + 104}, {27, B + 108}, {28, B + 112}, {29, B + 116},
                 {30, B + 120}, {31, B + 124}},
                {}}), // vldmia r0, {d0-d15}
    [](const auto& p) { return p.param.name; });

// r15 holds the address of the instruction itself, and the unit adds the 4 that Thumb code sees
// when it reads the PC. Without the alignment the address would be B + 6 + 4 = B + 10, which the
// fake memory refuses as misaligned.
TEST(FpLoadStore, PcRelativeVldrUsesTheAlignedPc) {
    FakeMemory memory;
    memory.at(B + 8) = 0x12345678;
    State s = filled();
    s.r[15] = B + 2;                                                // Align(B + 6, 4) + 4
    ASSERT_EQ(executeFp(0xED9F, 0x0A01, s, memory), Outcome::Done); // vldr s0, [pc, #4]
    EXPECT_EQ(s.s[0], 0x12345678u);
    // executeFp does not advance the PC. Moving on to the next instruction is left to its caller.
    EXPECT_EQ(s.r[15], B + 2);
}

// One access through SP that fails at a chosen word of the transfer.
struct FaultCase {
    const char* name;
    uint16_t hw1, hw2;
    // Every case addresses memory through r13, so a writeback made too early would show up as a
    // changed SP.
    uint32_t sp;
    uint32_t faultAt;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FpFaultingAccess : public ::testing::TestWithParam<FaultCase> {};

// Registers must be committed only after the last access has succeeded. In VpopThirdWord the words
// at B and B + 4 load without trouble and B + 8 fails, yet s0 and s1 must keep their old values
// and SP must stay at B. Memory is not compared, because a two-word store may have written its
// first word before the fault.
TEST_P(FpFaultingAccess, ChangesNoRegister) {
    const auto& c = GetParam();
    FakeMemory memory;
    memory.faultAt = c.faultAt;
    for (unsigned i = 0; i < memory.words.size(); ++i) memory.words[i] = 0xA0000000 + i;
    State s = filled();
    s.r[13] = c.sp;
    // A varied pattern makes any change visible, and the mask keeps it to bits that FPSCR can
    // really hold.
    s.fpscr = 0x12345678 & fpscr::kWritable;
    const State before = s;
    EXPECT_EQ(executeFp(c.hw1, c.hw2, s, memory), Outcome::Faulted);
    EXPECT_EQ(s.r, before.r);
    EXPECT_EQ(s.s, before.s);
    EXPECT_EQ(s.fpscr, before.fpscr);
    // FakeMemory logs an access before refusing it, so the faulting address must be the last
    // entry. A later one would mean that the unit carried on after the failure.
    EXPECT_EQ(memory.accesses.back().address, c.faultAt); // it stopped at the fault
}

// The faults fall on the first word, on a middle one and on the high word of a double. For VPUSH
// of two singles from B + 8 the lowest address, B, is stored first, so it fails before anything is
// written.
INSTANTIATE_TEST_SUITE_P(
    Faults, FpFaultingAccess,
    ::testing::Values(FaultCase{"VpopThirdWord", 0xECBD, 0x0A04, B, B + 8},       // vpop {s0-s3}
                      FaultCase{"VpopDoubleHighWord", 0xECBD, 0x0B02, B, B + 4},  // vpop {d0}
                      FaultCase{"VpushFirstStore", 0xED2D, 0x0A02, B + 8, B},     // vpush {s0-s1}
                      FaultCase{"VldrDoubleHighWord", 0xED9D, 0x0B00, B, B + 4},  // vldr d0,[sp]
                      FaultCase{"VldrSingle", 0xED9D, 0x0A00, B, B},              // vldr s0,[sp]
                      FaultCase{"VstrDoubleHighWord", 0xED8D, 0x0B00, B, B + 4}), // vstr d0,[sp]
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Encodings that do not execute: nothing changes.

struct UndefCase {
    const char* name;
    uint16_t hw1, hw2;
};

void PrintTo(const UndefCase& c, std::ostream* os) {
    *os << c.name;
}

class FpUndefined : public ::testing::TestWithParam<UndefCase> {};

// An undefined encoding has to be recognised before any effect, whether on registers, flags or
// memory.
TEST_P(FpUndefined, ChangesNothing) {
    const auto& c = GetParam();
    FakeMemory memory;
    State s = filled();
    // The bases point into valid memory, so a load that was executed by mistake would normally
    // succeed and be noticed as a change, not hidden behind a fault.
    s.r[0] = B;
    s.r[13] = B + 128;
    // Nonzero control bits and a set flag, so that both clearing FPSCR and adding to it would be
    // detected.
    s.fpscr = RM | IXC;
    const State before = s;
    EXPECT_EQ(executeFp(c.hw1, c.hw2, s, memory), Outcome::Undefined);
    EXPECT_EQ(s.r, before.r);
    EXPECT_EQ(s.s, before.s);
    EXPECT_EQ(s.fpscr, before.fpscr);
    EXPECT_EQ(s.apsr, before.apsr);
    // Even an attempted access counts, since the port logs before it checks.
    EXPECT_TRUE(memory.accesses.empty());
}

// Bit 8 of the second halfword (0x0B against 0x0A) means double precision, which here is undefined
// for arithmetic although loads, stores and moves of doubles work. The range cases end just past
// the register file: 0xFA03 starts at s30 and takes three words, reaching s32, and 0x8B12 takes 18
// words from d8, which is nine doubles up to d16. VPUSH with 0x22 asks for 34 words, or 17
// doubles.
INSTANTIATE_TEST_SUITE_P(
    Encodings, FpUndefined,
    ::testing::Values(
        UndefCase{"DoubleAdd", 0xEE30, 0x0B01},          // vadd.f64 d0, d0, d1
        UndefCase{"DoubleSqrt", 0xEEB1, 0x0BC1},         // vsqrt.f64
        UndefCase{"DoubleMovImmediate", 0xEEB7, 0x0B00}, // vmov.f64 d0, #1.0
        UndefCase{"SingleToDouble", 0xEEB7, 0x0AC1},     // vcvt.f64.f32
        UndefCase{"DivWithOpBit", 0xEE80, 0x0AC1}, UndefCase{"UnconditionalSpace", 0xFE30, 0x0A81},
        UndefCase{"FixedWithNegativeFraction", 0xEEBE, 0x0A4C}, // 16 - 24 bits
        UndefCase{"VmrsOfAnotherRegister", 0xEEF0, 0x1A10},     // FPSID
        UndefCase{"VmsrFromPc", 0xEEE1, 0xFA10}, UndefCase{"VmovToPc", 0xEE10, 0xFA10},
        UndefCase{"VmovPairPastS31", 0xEC53, 0x2A3F}, // s31, s32
        UndefCase{"VmovDoubleD16", 0xEC53, 0x2B30}, UndefCase{"VldmNoRegisters", 0xECB0, 0x0A00},
        UndefCase{"VldmPastS31", 0xEC90, 0xFA03}, // {s30-s32}
        UndefCase{"VpushSeventeenDoubles", 0xED2D, 0x0B22},
        UndefCase{"VldmDoublesPastD15", 0xEC90, 0x8B12}, // {d8-d16}
        UndefCase{"VldrD16", 0xEDD0, 0x0B00}, UndefCase{"IncrementBeforeWriteback", 0xEDB0, 0x0A01},
        UndefCase{"DecrementAfterWriteback", 0xEC30, 0x0A01},
        UndefCase{"VldmFromPc", 0xEC9F, 0x0A01}, UndefCase{"VstrToPcRelative", 0xED8F, 0x0A01}),
    [](const auto& p) { return p.param.name; });

} // namespace
