/*
 * Translates planted faults between their text form and PlantedFault, and files them in a
 * machine's options. One table, kFamilies, says which keys a family takes: parseFault checks a
 * text against it, and format writes the same keys back. parseFault splits the text into words,
 * takes each key out of a map as it checks it, and refuses whatever is left over. describe words a
 * fault for a reader instead, and addFault turns one into a flag, a mask or an entry of the fault
 * list.
 */
#include "base/faults.hpp"

#include "base/memory_map.hpp"
#include "base/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <map>

namespace board {

namespace bus_phase {

// The phase number is the index, so the names must stay in the numbering's order. A number past
// the end gives an empty name.
std::string_view name(unsigned phase) {
    static constexpr std::array<std::string_view, kCount> kNames = {
        "start", "a6", "a5", "a4", "a3", "a2", "a1", "a0", "rw",   "aack",
        "d7",    "d6", "d5", "d4", "d3", "d2", "d1", "d0", "dack", "stop"};
    return phase < kCount ? kNames[phase] : std::string_view{};
}

std::optional<unsigned> byName(std::string_view text) {
    for (unsigned p = 0; p < kCount; ++p)
        if (name(p) == text) return p;
    return std::nullopt;
}

// The bit's place in the byte on the wire, most significant first. The address sits above the
// read/write bit, so a6 is bit 7 and rw bit 0; in a data byte d7 is bit 7 and d0 bit 0. A start, a
// stop or an acknowledge carries no bit of a byte and gives nothing.
std::optional<unsigned> bitOf(unsigned phase) {
    if (phase >= kAddressBit6 && phase <= kReadWrite) return kReadWrite - phase;
    if (phase >= kDataBit7 && phase < kDataAck) return kDataAck - 1 - phase;
    return std::nullopt;
}

} // namespace bus_phase

// The value indexes the table unchecked, so it must be one of the enumerated registers;
// parseFault's search keeps below kI2cRegisters for that reason.
std::string_view i2cRegisterName(I2cRegister r) {
    static constexpr std::array<std::string_view, kI2cRegisters> kNames = {
        "MSA", "MCS", "MDR", "MTPR", "MCR", "SOAR", "SCSR", "SDR"};
    return kNames[static_cast<size_t>(r)];
}

// Also takes numbers that name no register, and answers them with an empty name.
std::string_view coreRegisterName(unsigned r) {
    static constexpr std::array<std::string_view, kCoreRegisters> kNames = {
        "r0", "r1",  "r2",  "r3",  "r4", "r5", "r6", "r7",  "r8",
        "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};
    return r < kCoreRegisters ? kNames[r] : std::string_view{};
}

namespace {

// The fields a family takes. Where: `Bus` is t= and phase=; `BusOrTime` either those or
// at=; `TransactionOrTime` t= (the transaction's START, resolved against a reference run)
// or at=.
enum class Where : uint8_t { None, Bus, BusOrTime, Time, OptionalTime, TransactionOrTime };
// Flags that a family's row combines, one for each key besides t=, phase= and at=. kI2cReg and
// kCoreReg both stand for reg=, and differ in the names it accepts. The kCount here is the n= key,
// not the number of phases of the same name in bus_phase.
enum Field : uint16_t {
    kI2cReg = 1 << 0,
    kCoreReg = 1 << 1,
    kBit = 1 << 2,
    kValue = 1 << 3,
    kSide = 1 << 4,
    kPc = 1 << 5,
    kAddr = 1 << 6,
    kCount = 1 << 7,
    kUart = 1 << 8,
};

// What the parser and the formatter need to know of a family. bits matters just where fields has
// kBit, and is 0 elsewhere.
struct Family {
    FaultKind kind;
    std::string_view name;
    Where where;
    uint16_t fields;
    unsigned bits; // bit= runs from 0 to bits - 1
};

// The order of the rows is the order allFamilies gives. A row that sets kBit needs its bits too:
// with 0 there, every bit= would be refused.
constexpr Family kFamilies[] = {
    {FaultKind::SdaFlip, "sda-flip", Where::Bus, 0, 0},
    {FaultKind::SpuriousStop, "spurious-stop", Where::Bus, 0, 0},
    {FaultKind::SpuriousStart, "spurious-start", Where::Bus, 0, 0},
    {FaultKind::ArbitrationLost, "arbitration-lost", Where::Bus, 0, 0},
    {FaultKind::SdaStuckLow, "sda-stuck-low", Where::BusOrTime, 0, 0},
    {FaultKind::SdaStuckHigh, "sda-stuck-high", Where::BusOrTime, 0, 0},
    {FaultKind::SclStuckLow, "scl-stuck-low", Where::BusOrTime, 0, 0},
    {FaultKind::SclStuckHigh, "scl-stuck-high", Where::BusOrTime, 0, 0},
    {FaultKind::StretchForever, "stretch", Where::BusOrTime, 0, 0},
    {FaultKind::RegisterStuck, "reg-stuck", Where::OptionalTime, kI2cReg | kBit | kValue, 32},
    {FaultKind::MoscFail, "mosc-fail", Where::Time, 0, 0},
    {FaultKind::SkipInstruction, "skip", Where::None, kPc | kCount, 0},
    {FaultKind::FlipRegister, "reg-flip", Where::None, kCoreReg | kBit | kCount, 32},
    {FaultKind::FlipSram, "sram-flip", Where::Time, kAddr | kBit, 8},
    {FaultKind::SlaveNack, "slave-nack", Where::None, 0, 0},
    {FaultKind::SlaveHang, "slave-hang", Where::None, 0, 0},
    {FaultKind::AbsentUart, "absent-uart", Where::None, kUart, 0},
    {FaultKind::RxDamage, "rx-damage", Where::None, kSide | kBit, 8},
    {FaultKind::MoscNeverReady, "mosc-never-ready", Where::None, 0, 0},
    {FaultKind::Nmi, "nmi", Where::TransactionOrTime, 0, 0},
    {FaultKind::HardFault, "hardfault", Where::TransactionOrTime, 0, 0},
};

// A kind without a row gets the first one, so that the reference is valid whatever comes in; a new
// kind therefore needs its own row to be named and parsed as itself.
const Family& family(FaultKind kind) {
    for (const Family& f : kFamilies)
        if (f.kind == kind) return f;
    return kFamilies[0];
}

// Decimal, or hexadecimal after 0x: "0x1F" gives 31. The whole text has to be used up, so "12ms",
// a sign, an empty text or a number beyond 64 bits gives nothing. A bare "0x" is too short to
// count as hexadecimal and fails as a decimal at its x.
std::optional<uint64_t> unsignedFrom(std::string_view text) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string_view digits = hex ? text.substr(2) : text;
    uint64_t v = 0;
    auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
        return std::nullopt;
    return v;
}

} // namespace

std::string_view familyName(FaultKind kind) {
    return family(kind).name;
}

// An exact match, case included.
std::optional<FaultKind> familyByName(std::string_view name) {
    for (const Family& f : kFamilies)
        if (f.name == name) return f.kind;
    return std::nullopt;
}

// Built from the table on the first call and shared by later ones.
const std::vector<FaultKind>& allFamilies() {
    static const std::vector<FaultKind> kinds = [] {
        std::vector<FaultKind> v;
        for (const Family& f : kFamilies) v.push_back(f.kind);
        return v;
    }();
    return kinds;
}

// Whether the fault may be placed at a phase of a transaction. The families that take t= alone,
// for a START, are not among them.
bool isBusFamily(FaultKind kind) {
    Where w = family(kind).where;
    return w == Where::Bus || w == Where::BusOrTime;
}

// "13.2ms" is 13.2 times 1e9, so 13,200,000,000 ps. The number may have a fraction or an exponent,
// and the result is rounded to the nearest picosecond. A number without a unit gives nothing.
std::optional<Picos> parseTime(std::string_view text) {
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"ms", 1e9}, {"us", 1e6}, {"ns", 1e3}, {"ps", 1.0}, {"s", 1e12}};
    // Seconds come last because the other units end in "s" as well: tried first, "s" would match
    // "5ms" and leave "5m" as the number.
    for (auto [unit, picos] : kUnits) {
        if (text.size() <= unit.size() || text.substr(text.size() - unit.size()) != unit) continue;
        std::string_view number = text.substr(0, text.size() - unit.size());
        double v = 0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        // from_chars also reads "inf" and "nan", hence the finiteness test. The limit of 1e18 ps,
        // a million seconds, keeps the product within what llround can return.
        if (ec != std::errc() || ptr != number.data() + number.size() || !std::isfinite(v) ||
            v < 0 || v * picos > 1e18)
            return std::nullopt;
        return static_cast<Picos>(std::llround(v * picos));
    }
    return std::nullopt;
}

// Picks the largest unit up to milliseconds that leaves a whole number, so no digit is lost:
// 13,200,000,000 ps is not a whole number of milliseconds and becomes "13200us". Zero divides by
// everything and is "0ms".
std::string formatTime(Picos t) {
    if (t % 1000 != 0) return std::to_string(t) + "ps";
    if (t % 1'000'000 != 0) return std::to_string(t / 1000) + "ns";
    if (t % 1'000'000'000 != 0) return std::to_string(t / 1'000'000) + "us";
    return std::to_string(t / 1'000'000'000) + "ms";
}

// Writes the keys parseFault reads. An sda-flip in transaction 2 at the phase a6 becomes "sda-flip
// t=3 phase=a6", as transactions are stored from 0 and written from 1.
std::string format(const PlantedFault& f) {
    const Family& fam = family(f.kind);
    std::string s(fam.name);
    auto add = [&s](std::string_view key, const std::string& value) {
        s += ' ';
        s += key;
        s += '=';
        s += value;
    };
    if (f.transaction) add("t", std::to_string(*f.transaction + 1));
    // A family that takes t= for a START refuses phase=, so the phase its fault still carries by
    // default must not be written.
    if (f.transaction && (fam.where == Where::Bus || fam.where == Where::BusOrTime))
        add("phase", std::string(bus_phase::name(f.phase)));
    if (f.at) add("at", formatTime(*f.at));
    if (fam.fields & kI2cReg) add("reg", std::string(i2cRegisterName(f.i2cRegister)));
    if (fam.fields & kCoreReg) add("reg", std::string(coreRegisterName(f.coreRegister)));
    if (fam.fields & kSide) add("side", f.master ? "master" : "slave");
    if (fam.fields & kBit) add("bit", std::to_string(f.bit));
    if (fam.fields & kValue) add("value", f.value ? "1" : "0");
    if (fam.fields & kPc) add("pc", hexWord(f.address));
    if (fam.fields & kAddr) add("addr", hexWord(f.address));
    if (fam.fields & kCount) add("n", std::to_string(f.count));
    if (fam.fields & kUart) add("uart", std::to_string(f.uart));
    return s;
}

// Takes a mask and not a bit number, so that damage to several bits can be worded as one.
std::string rxDamageText(bool master, uint8_t mask) {
    return std::string(master ? "I2C0 master's received byte (MDR)"
                              : "I2C0 slave's received byte (SDR)") +
           " XOR " + hex8(mask);
}

// Relies on the fields its kind needs being set, as parseFault leaves them. A kind the switch does
// not know falls through to its family name.
std::string describe(const PlantedFault& f) {
    std::string where;
    if (f.transaction) {
        where = "transaction " + std::to_string(*f.transaction + 1);
        if (isBusFamily(f.kind))
            where = "phase " + std::string(bus_phase::name(f.phase)) + " of " + where;
    }
    std::string when = f.at ? formatMs(*f.at) : std::string();
    // For the families that start at a bus phase or at a time. The parser lets them have exactly
    // one of the two; if both were set, the transaction would win.
    auto from = [&] { return f.transaction ? " from " + where : " from " + when; };
    std::string bit = "bit " + std::to_string(f.bit);
    switch (f.kind) {
    case FaultKind::SdaFlip:
        return "I2C0 SDA inverted at " + where;
    case FaultKind::SpuriousStop:
        return "I2C0 spurious STOP at " + where;
    case FaultKind::SpuriousStart:
        return "I2C0 spurious START at " + where;
    case FaultKind::ArbitrationLost:
        return "I2C0 master loses arbitration at " + where;
    case FaultKind::SdaStuckLow:
        return "I2C0 SDA stuck low" + from();
    case FaultKind::SdaStuckHigh:
        return "I2C0 SDA stuck high" + from();
    case FaultKind::SclStuckLow:
        return "I2C0 SCL stuck low" + from();
    case FaultKind::SclStuckHigh:
        return "I2C0 SCL stuck high" + from();
    case FaultKind::StretchForever:
        return "I2C0 slave stretches SCL without end" + from();
    case FaultKind::RegisterStuck:
        return "I2C0 " + std::string(i2cRegisterName(f.i2cRegister)) + " " + bit + " stuck at " +
               (f.value ? "1" : "0") + (f.at ? " from " + when : " from power-on");
    case FaultKind::MoscFail:
        return "main oscillator fails at " + when;
    case FaultKind::SkipInstruction:
        return "execution " + std::to_string(f.count) + " of the instruction at " +
               hexWord(f.address) + " skipped";
    case FaultKind::FlipRegister:
        return std::string(coreRegisterName(f.coreRegister)) + " " + bit +
               " inverted after instruction " + std::to_string(f.count);
    case FaultKind::FlipSram:
        return "SRAM " + hexWord(f.address) + " " + bit + " inverted at " + when;
    case FaultKind::SlaveNack:
        return "I2C0 slave NACKs its own address";
    case FaultKind::SlaveHang:
        return "I2C0 slave holds SCL low after its address";
    case FaultKind::AbsentUart:
        return "UART" + std::to_string(f.uart) + " absent";
    case FaultKind::RxDamage:
        // The fault holds one bit number, the text a mask: bit 3 gives the mask 8.
        return rxDamageText(f.master, static_cast<uint8_t>(1u << f.bit));
    case FaultKind::MoscNeverReady:
        return "main oscillator never ready";
    case FaultKind::Nmi:
    case FaultKind::HardFault:
        return std::string(f.kind == FaultKind::Nmi ? "NMI" : "HardFault") + " injected at " +
               (f.at ? when : "the START of " + where);
    }
    return std::string(familyName(f.kind));
}

// Stops at the first thing wrong and puts the key concerned and a message in error; on success
// error is left as it was. The place of the fault is checked before the family's other keys, so a
// text with several mistakes reports that one first.
std::optional<PlantedFault> parseFault(std::string_view text, FaultSyntaxError& error) {
    // Returns nullopt itself, which lets each check below end the parse with a single return.
    auto fail = [&error](std::string field, std::string message) {
        error = {std::move(field), std::move(message)};
        return std::nullopt;
    };
    std::vector<std::string_view> words;
    // Spaces, tabs and commas all separate, and a run of them makes no empty word: "nmi, at=5ms"
    // gives "nmi" and "at=5ms".
    for (size_t i = 0; i < text.size();) {
        size_t end = text.find_first_of(" \t,", i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) words.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    if (words.empty()) return fail("family", "no fault family given");
    auto kind = familyByName(words[0]);
    if (!kind) return fail("family", "unknown fault family '" + std::string(words[0]) + "'");
    const Family& fam = family(*kind);
    PlantedFault f;
    f.kind = *kind;
    std::map<std::string, std::string, std::less<>> given;
    for (size_t i = 1; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        // The first = splits the word, so later ones belong to the value. An empty key stops here;
        // an empty value passes, and is refused by the check of its own key.
        if (eq == std::string_view::npos || eq == 0)
            return fail(std::string(words[i]),
                        "expected key=value, got '" + std::string(words[i]) + "'");
        std::string key(words[i].substr(0, eq));
        // Refused, since the map would otherwise keep the last value and silently drop the first.
        if (given.count(key)) return fail(key, "'" + key + "' given twice");
        given[key] = std::string(words[i].substr(eq + 1));
    }
    // the keys this family takes, each looked at once; what is left over is unknown
    auto take = [&given](const std::string& key) -> std::optional<std::string> {
        auto it = given.find(key);
        if (it == given.end()) return std::nullopt;
        // Copied out before the erase, which destroys the string in the map.
        std::string v = it->second;
        given.erase(it);
        return v;
    };
    auto missing = [&](const std::string& key) {
        return fail(key, std::string(fam.name) + " needs " + key + "=");
    };
    bool busWhere = fam.where == Where::Bus || fam.where == Where::BusOrTime;
    bool transactionWhere = busWhere || fam.where == Where::TransactionOrTime;
    bool timeWhere = fam.where == Where::BusOrTime || fam.where == Where::Time ||
                     fam.where == Where::OptionalTime || fam.where == Where::TransactionOrTime;
    // A key is taken just where the family allows it. One that is not taken stays in the map and
    // is refused at the end: "sda-flip t=1 phase=a6 at=5ms" fails with "sda-flip takes no at=".
    std::optional<std::string> t = transactionWhere ? take("t") : std::nullopt;
    std::optional<std::string> phase = busWhere ? take("phase") : std::nullopt;
    std::optional<std::string> at = timeWhere ? take("at") : std::nullopt;
    if (t) {
        auto n = unsignedFrom(*t);
        // Zero is refused before the subtraction below, which would wrap it to the largest number.
        // The upper limit keeps the cast from cutting anything off.
        if (!n || *n == 0 || *n > 1'000'000)
            return fail("t", "t= is a transaction from 1, got '" + *t + "'");
        f.transaction = static_cast<unsigned>(*n - 1);
    }
    if (phase) {
        auto p = bus_phase::byName(*phase);
        if (!p)
            return fail("phase", "unknown phase '" + *phase +
                                     "' (start, a6-a0, rw, aack, d7-d0, dack, stop)");
        f.phase = *p;
    }
    if (at) {
        f.at = parseTime(*at);
        if (!f.at)
            return fail("at", "at= is a time with its unit (13.2ms, 500us), got '" + *at + "'");
    }
    if (t && at) return fail("at", std::string(fam.name) + " takes t= or at=, not both");
    // Both directions are needed: a phase means nothing without its transaction, and a bus fault
    // needs its phase. An nmi with t= alone passes, because it happens at the START.
    if (phase && !t) return missing("t");
    if (t && busWhere && !phase) return missing("phase");
    // What was given has been checked by now; this settles whether enough was given. A reg-stuck
    // without at= is complete, and holds from power-on.
    switch (fam.where) {
    case Where::Bus:
        if (!t) return missing("t");
        break;
    case Where::BusOrTime:
    case Where::TransactionOrTime:
        if (!t && !at) return fail("t", std::string(fam.name) + " needs t= or at=");
        break;
    case Where::Time:
        if (!at) return missing("at");
        break;
    case Where::None:
    case Where::OptionalTime:
        break;
    }
    // The acknowledges stay allowed here, because SDA carries a level in them that can be
    // inverted.
    if (*kind == FaultKind::SdaFlip &&
        (f.phase == bus_phase::kStart || f.phase == bus_phase::kStop))
        return fail("phase", "SDA is inverted at a bit or an acknowledge (a6-a0, rw, aack, d7-d0, "
                             "dack), not at " +
                                 std::string(bus_phase::name(f.phase)));
    // Stricter than the check above: bitOf gives nothing for the acknowledges either, so aack and
    // dack are refused along with start and stop.
    if (*kind == FaultKind::ArbitrationLost && !bus_phase::bitOf(f.phase))
        return fail("phase", "arbitration is lost at a bit (a6-a0, rw, d7-d0), not at " +
                                 std::string(bus_phase::name(f.phase)));
    if (fam.fields & kI2cReg) {
        auto v = take("reg");
        if (!v) return missing("reg");
        bool found = false;
        for (unsigned r = 0; r < kI2cRegisters; ++r)
            if (i2cRegisterName(static_cast<I2cRegister>(r)) == *v) {
                f.i2cRegister = static_cast<I2cRegister>(r);
                found = true;
            }
        if (!found)
            return fail("reg", "unknown I2C register '" + *v +
                                   "' (MSA, MCS, MDR, MTPR, MCR, SOAR, SCSR, SDR)");
    }
    if (fam.fields & kCoreReg) {
        auto v = take("reg");
        if (!v) return missing("reg");
        bool found = false;
        for (unsigned r = 0; r < kCoreRegisters; ++r)
            if (coreRegisterName(r) == *v) {
                f.coreRegister = r;
                found = true;
            }
        if (!found)
            return fail("reg", "unknown core register '" + *v + "' (r0-r12, sp, lr, pc, xpsr)");
    }
    if (fam.fields & kBit) {
        auto v = take("bit");
        if (!v) return missing("bit");
        auto n = unsignedFrom(*v);
        // The limit is the family's own: sram-flip and rx-damage work on a byte and take 0 to 7,
        // the register families 0 to 31. addFault and describe shift 1 by this number into an
        // 8-bit mask, which holds for rx-damage because of it.
        if (!n || *n >= fam.bits)
            return fail("bit", "bit= runs from 0 to " + std::to_string(fam.bits - 1) + ", got '" +
                                   *v + "'");
        f.bit = static_cast<unsigned>(*n);
    }
    if (fam.fields & kValue) {
        auto v = take("value");
        if (!v) return missing("value");
        if (*v != "0" && *v != "1") return fail("value", "value= is 0 or 1, got '" + *v + "'");
        f.value = *v == "1";
    }
    if (fam.fields & kSide) {
        auto v = take("side");
        if (!v) return missing("side");
        if (*v != "slave" && *v != "master")
            return fail("side", "side= is slave or master, got '" + *v + "'");
        f.master = *v == "master";
    }
    // One field, address, serves both keys, which works because no family takes the two together.
    if (fam.fields & (kPc | kAddr)) {
        std::string key = (fam.fields & kPc) ? "pc" : "addr";
        auto v = take(key);
        if (!v) return missing(key);
        auto n = unsignedFrom(*v);
        // Compared before the cast: 0x100000000 would otherwise be cut down to address 0.
        if (!n || *n > UINT32_MAX) return fail(key, key + "= is an address, got '" + *v + "'");
        f.address = static_cast<uint32_t>(*n);
        // An odd address, such as a Thumb function pointer with its bit 0 set, is refused and not
        // rounded down.
        if (key == "pc" && (f.address & 1))
            return fail(key, "pc= is an instruction's address, which is even, got '" + *v + "'");
        if (key == "addr" && !inSram(f.address))
            return fail(key, "addr= is an SRAM byte (" + hexWord(kSramBase) + "-" +
                                 hexWord(kSramBase + kSramSize - 1) + "), got '" + *v + "'");
    }
    if (fam.fields & kCount) {
        auto v = take("n");
        if (!v) return missing("n");
        auto n = unsignedFrom(*v);
        // The first execution or instruction is number 1, so 0 would name none.
        if (!n || *n == 0) return fail("n", "n= counts from 1, got '" + *v + "'");
        f.count = *n;
    }
    if (fam.fields & kUart) {
        auto v = take("uart");
        if (!v) return missing("uart");
        auto n = unsignedFrom(*v);
        // The same range addFault relies on when it indexes absentUart.
        if (!n || *n > 2) return fail("uart", "uart= is 0, 1 or 2, got '" + *v + "'");
        f.uart = static_cast<unsigned>(*n);
    }
    // Whatever no check took is foreign to this family or misspelt. The map is sorted, so with
    // several left the alphabetically first is the one named.
    if (!given.empty()) {
        const std::string& key = given.begin()->first;
        return fail(key, std::string(fam.name) + " takes no " + key + "=");
    }
    return f;
}

} // namespace board

#include "base/options.hpp"

namespace board {

// Adds to what the options already hold, so calling it once for each fault builds up a
// combination. Faults that are a plain property of the board become flags or masks; those with a
// place, a time or a count to keep go whole into the list, in the order given.
void addFault(MachineOptions& o, const PlantedFault& f) {
    switch (f.kind) {
    case FaultKind::SlaveNack:
        o.slaveNack = true;
        return;
    case FaultKind::SlaveHang:
        o.slaveHang = true;
        return;
    case FaultKind::AbsentUart:
        o.absentUart.at(f.uart) = true; // a UART the chip does not have throws
        return;
    // Or-ed in, so bits 0 and 3 on the same side make the mask 9, and the same bit given twice
    // changes nothing more.
    case FaultKind::RxDamage:
        (f.master ? o.rxDamageMaster : o.rxDamageSlave) |= static_cast<uint8_t>(1u << f.bit);
        return;
    case FaultKind::MoscNeverReady:
        o.moscNeverPowersUp = true;
        return;
    // Nothing is merged here: the same fault added twice stands in the list twice.
    default:
        o.faults.push_back(f);
    }
}

} // namespace board
