// GDB's commands as a hostile client may send them, to the server of a machine
// that runs the real image. An input is packets, one a line: the bytes between
// two '\n's are one payload as the packet reader hands it over (without '$' and
// checksum, escapes undone), so that mutations change commands, not their framing
// (packet_reader.cpp fuzzes that). For each input the machine is powered on again
// and a new server takes it; the machine's time limit and at most kResumes
// continues or steps keep an input to milliseconds. Beyond crashes, leaks, hangs
// and undefined behaviour, each reply must be a well-formed answer to its command,
// a write answered OK must read back, and a power-on must bring back the core of
// the first boot; a broken property aborts with a line that says which.
#include "core/elf.hpp"
#include "debug/gdb_server.hpp"
#include "machine/machine.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using board::GdbServer;
using board::Machine;
using board::Reg;

// Past main, InitConsole and the console's first lines, far short of the
// self-test's 36 ms: a loop that never waits on a register (one a client planted)
// runs every instruction the slow way, tens of milliseconds of the host's for one
// of the machine's. A client parks the core with a planted branch to itself.
constexpr board::Picos kTimeLimit = 3 * board::kPicosPerSecond / 1000;
// Continues and steps per input; later ones are skipped. A monitor reset starts
// simulated time again, so the time limit alone bounds nothing.
constexpr int kResumes = 4;

// The register file as 'g' gives it: 17 core words, d0-d15, fpscr, then msp, psp,
// primask, basepri, faultmask and control (34 to 39).
constexpr size_t kGDigits = 2 * (17 * 4 + 16 * 8 + 4 + 6 * 4);
constexpr uint32_t kLastRegister = 39;

std::string printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 200)) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        }
    }
    return s.size() > 200 ? out + "..." : out;
}

[[noreturn]] void broken(const std::string& what, std::string_view packet, std::string_view reply) {
    std::fprintf(stderr, "finding: gdb commands: %s\n  packet \"%s\"\n  reply  \"%s\"\n",
                 what.c_str(), printable(packet).c_str(), printable(reply).c_str());
    std::abort();
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), isHexDigit);
}

// A hex number as the protocol writes one: digits only, fitting 32 bits.
std::optional<uint32_t> number(std::string_view s) {
    if (s.empty() || !allHex(s)) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// "a,b" as two numbers.
std::optional<std::pair<uint32_t, uint32_t>> pair(std::string_view s) {
    auto comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto a = number(s.substr(0, comma)), b = number(s.substr(comma + 1));
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// The bytes that hex digits (an even number of them) stand for.
std::string text(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(*number(hex.substr(i, 2)));
    return out;
}

std::string hexOf(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c | 0x20);
    return out;
}

// "Enn", or "E." and a text.
bool isError(std::string_view r) {
    return (r.size() == 3 && r[0] == 'E' && allHex(r.substr(1))) || r.rfind("E.", 0) == 0;
}

bool isOkOrError(std::string_view r) {
    return r == "OK" || isError(r);
}

// "Sxx", or "Txx" and "name:value;" pairs.
bool isStopReply(std::string_view r) {
    if (r.size() < 3 || (r[0] != 'S' && r[0] != 'T') || !allHex(r.substr(1, 2))) return false;
    if (r[0] == 'S') return r.size() == 3;
    for (std::string_view rest = r.substr(3); !rest.empty();) {
        auto colon = rest.find(':'), semi = rest.find(';');
        if (colon == 0 || colon == std::string_view::npos || semi == std::string_view::npos ||
            semi < colon)
            return false;
        rest.remove_prefix(semi + 1);
    }
    return true;
}

bool isExitReply(std::string_view r) {
    return r.size() == 3 && (r[0] == 'W' || r[0] == 'X') && allHex(r.substr(1));
}

bool inRegisterSpace(uint64_t address, uint64_t n) {
    auto overlaps = [&](uint64_t base, uint64_t size) {
        return address < base + size && address + n > base;
    };
    return overlaps(board::kPeripheralBase, board::kPeripheralSize) ||
           overlaps(board::kSystemControlBase, board::kSystemControlSize);
}

// The machine with the image, kept from input to input: building one costs far
// more than a power-on.
struct Rig {
    board::ElfImage image;
    std::unique_ptr<Machine> machine;
    uint64_t codeWrites = 0; // the machine's after boot: more means flash or ROM changed
    std::string bootRegisters;

    void build() {
        board::MachineOptions options;
        options.maxTime = kTimeLimit;
        machine = std::make_unique<Machine>(options);
        machine->boot(image);
        codeWrites = machine->cpu().codeWrites();
    }
};

Rig& rig() {
    static Rig* r = [] {
        const char* path = std::getenv("CORVALE_FUZZ_ELF");
        if (!path || !*path) path = CORVALE_FUZZ_DEFAULT_ELF;
        auto* made = new Rig;
        try {
            made->image = board::loadElf(path);
        } catch (const std::exception& e) {
            std::fprintf(stderr,
                         "gdb_commands: cannot load the image %s: %s\n"
                         "gdb_commands: build it first (make build), or name one in "
                         "CORVALE_FUZZ_ELF\n",
                         path, e.what());
            std::exit(2);
        }
        made->build();
        GdbServer server(*made->machine);
        made->bootRegisters = server.handle("g");
        return made;
    }();
    return *r;
}

// One input's session, with what the client set as the server should know it.
class Session {
  public:
    explicit Session(Machine& machine) : machine_(machine), server_(machine) {}

    bool finished() const { return server_.finished(); }

    void send(std::string_view packet) {
        bool resume = !packet.empty() &&
                      (packet[0] == 'c' || packet[0] == 's' || packet.rfind("vCont;", 0) == 0);
        if (resume && ++resumes_ > kResumes) return;
        cyclesBefore_ = machine_.cpu().cycles();
        pcBefore_ = machine_.reg(Reg::Pc);
        ipsrBefore_ = machine_.ipsr();
        resetPendingBefore_ = machine_.cpu().resetPending();
        spBefore_ = machine_.reg(Reg::Sp);
        std::string reply;
        try {
            reply = server_.handle(packet);
        } catch (const std::exception& e) {
            broken(std::string("handle() threw: ") + e.what(), packet, "");
        }
        std::vector<std::string> output = server_.takeOutput();
        for (const std::string& o : output)
            if (o.size() < 3 || o[0] != 'O' || o.size() % 2 == 0 || !allHex(o.substr(1)))
                broken("an output packet that is not O and hex text", packet, o);
        if (!output.empty() && (packet.rfind("qRcmd,", 0) != 0 || reply != "OK"))
            broken("output for what is no monitor command answered OK", packet, reply);
        if (reply.size() > board::kMaxPacketData)
            broken("a reply longer than the packet size the server announced", packet, reply);
        check(packet, reply, output);
    }

    // What a power-on must bring back, while flash (the vector table) and ROM are
    // the image's.
    void expectBoot(std::string_view packet) {
        if (machine_.cpu().codeWrites() != rig().codeWrites) return;
        std::string g = server_.handle("g");
        if (g != rig().bootRegisters)
            broken("after a power-on the registers are not those of the first boot", packet, g);
        if (machine_.chip().clock.now() != 0)
            broken("a power-on left the clock running", packet, "");
    }

  private:
    void check(std::string_view p, const std::string& r, const std::vector<std::string>& output) {
        if (p.empty()) return expect(r.empty(), "an answer to an empty packet", p, r);
        switch (p[0]) {
        case '?':
            return expect(isStopReply(r), "'?' answered with no stop reply", p, r);
        case 'c':
        case 's':
            return resumed(p, r);
        case 'g':
            return expect(r.size() == kGDigits && allHex(r), "'g' is not the register file", p, r);
        case 'G':
            return wroteRegisters(p, r);
        case 'p':
            return readRegister(p, r);
        case 'P':
            return wroteRegister(p, r);
        case 'm':
            return readMemory(p, r);
        case 'M':
            return wroteMemory(p, r);
        case 'Z':
        case 'z':
            return point(p, r);
        case 'H':
            return expect(r == "OK", "'H' not answered OK", p, r);
        case 'k':
            return expect(r.empty() && finished(), "'k' answered or the session goes on", p, r);
        case 'D':
            return expect(r == "OK" && finished(), "'D' not OK or the session goes on", p, r);
        case 'q':
            return query(p, r, output);
        case 'Q':
            return expect(r == (p == "QStartNoAckMode" ? "OK" : ""), "a Q packet's answer", p, r);
        case 'v':
            return flash(p, r);
        default:
            return expect(r.empty(), "an answer to a command the server does not know", p, r);
        }
    }

    static void expect(bool ok, const char* what, std::string_view p, std::string_view r) {
        if (!ok) broken(what, p, r);
    }

    void resumed(std::string_view p, const std::string& r) {
        // "c ADDR" / "s ADDR" resume at ADDR: a malformed one is refused, and a good
        // one is where the core stood when it resumed
        if (p.size() > 1) {
            auto at = number(p.substr(1));
            if (!at) return expect(r == "E01", "a resume at a malformed address not refused", p, r);
            pcBefore_ = *at & ~1u;
        }
        if (isExitReply(r))
            return expect(finished(), "an exit reply, yet the session goes on", p, r);
        expect(isStopReply(r), "a resume answered with neither stop nor exit", p, r);
        expect(!finished(), "a stop reply, yet the session ended", p, r);
        // a step runs an instruction or the system reset asked for. Only the end
        // runs nothing: a lock-up (a fault in the HardFault or NMI handler, or where
        // no frame can be stacked; or after the client wrote IPSR, which no longer
        // tells then) or an instruction that a step showed to lead to itself; and
        // the next resume must say so.
        bool ran = machine_.cpu().cycles() != cyclesBefore_ || machine_.reg(Reg::Pc) != pcBefore_;
        if (p[0] == 's' && r[0] == 'S' && ran && machine_.reg(Reg::Pc) == pcBefore_)
            selfBranchAt_ = pcBefore_;
        // a breakpoint at the PC stops a step before its instruction, as the
        // core's comparator does; a pending system reset is the step itself
        bool atBreakpoint = breakpoints_.count(pcBefore_ & ~1u) != 0;
        if (p[0] == 's' && r[0] == 'S' && !ran && !atBreakpoint && !resetPendingBefore_) {
            bool noFrame = !board::inSram(uint64_t{spBefore_} - 0x68, 0x68);
            bool lockUp = ipsrBefore_ == 2 || ipsrBefore_ == 3 || noFrame || xpsrWritten_;
            expect(lockUp || selfBranchAt_ == pcBefore_,
                   "a step answered with a stop, yet nothing ran", p, r);
            expect(isExitReply(server_.handle("s")), "a step at the end goes on", p, r);
        }
        if (r[0] != 'T') return;
        // the watchpoint the reply names must be one the client set
        auto colon = r.find(':');
        std::string kind = r.substr(3, colon - 3);
        char type = kind == "watch" ? '2' : kind == "rwatch" ? '3' : kind == "awatch" ? '4' : 0;
        auto at = number(std::string_view(r).substr(colon + 1, r.size() - colon - 2));
        expect(type && at, "a T reply that names no watchpoint", p, r);
        bool set = std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) {
            return w.type == type && *at >= w.address && *at - w.address < w.length;
        });
        expect(set, "a watchpoint stop at no watchpoint the client set", p, r);
    }

    // Registers that hold whatever is written: r0-r12, lr and the FPU's doubles.
    static bool holdsAnyValue(uint32_t n) { return n <= 12 || n == 14 || (n >= 17 && n <= 32); }

    // The digits of register n in 'g', and how many.
    static std::pair<size_t, size_t> slot(uint32_t n) {
        if (n < 17) return {8 * n, 8};
        if (n < 33) return {17 * 8 + 16 * (n - 17), 16};
        return {17 * 8 + 16 * 16 + 8 * (n - 33), 8};
    }

    void wroteRegisters(std::string_view p, const std::string& r) {
        expect(isOkOrError(r), "'G' answered neither OK nor an error", p, r);
        if (r != "OK") return;
        xpsrWritten_ = true;
        std::string written = lower(p.substr(1)), g = server_.handle("g");
        for (uint32_t n = 0; n <= kLastRegister; ++n) {
            auto [at, digits] = slot(n);
            if (at + digits > written.size() || !holdsAnyValue(n)) continue;
            if (g.substr(at, digits) != written.substr(at, digits))
                broken("'G' answered OK, yet register " + std::to_string(n) + " reads " +
                           g.substr(at, digits),
                       p, r);
        }
    }

    void readRegister(std::string_view p, const std::string& r) {
        auto n = number(p.substr(1));
        if (!n || *n > kLastRegister)
            return expect(isError(r), "'p' of no register answered", p, r);
        auto [at, digits] = slot(*n);
        expect(r.size() == digits && allHex(r), "'p' answered with the wrong size", p, r);
        expect(server_.handle("g").substr(at, digits) == r, "'p' and 'g' disagree", p, r);
    }

    void wroteRegister(std::string_view p, const std::string& r) {
        expect(isOkOrError(r), "'P' answered neither OK nor an error", p, r);
        if (r != "OK") return;
        auto eq = p.find('=');
        auto n = number(p.substr(1, eq - 1));
        expect(eq != std::string_view::npos && n && *n <= kLastRegister,
               "'P' of no register answered OK", p, r);
        std::string value = lower(p.substr(eq + 1));
        expect(value.size() == slot(*n).second, "'P' of the wrong size answered OK", p, r);
        xpsrWritten_ = xpsrWritten_ || *n == 16;
        if (holdsAnyValue(*n) && server_.handle("p" + hexOf(*n)) != value)
            broken("'P' answered OK, yet the register reads otherwise", p, r);
    }

    void readMemory(std::string_view p, const std::string& r) {
        auto al = pair(p.substr(1));
        if (!al) return expect(isError(r), "'m' without address and length answered", p, r);
        if (isError(r)) {
            // SRAM and flash answer wherever a reply fits
            uint64_t end = uint64_t{al->first} + al->second;
            bool memory = board::inSram(al->first, al->second) || end <= board::kFlashSize;
            expect(!memory || al->second > board::kMaxPacketData / 2 || al->second == 0,
                   "'m' of SRAM or flash refused", p, r);
            return;
        }
        expect(r.size() == 2 * uint64_t{al->second} && allHex(r),
               "'m' answered with the wrong size", p, r);
    }

    void wroteMemory(std::string_view p, const std::string& r) {
        expect(isOkOrError(r), "'M' answered neither OK nor an error", p, r);
        if (r != "OK") return;
        auto colon = p.find(':');
        auto al = colon == std::string_view::npos ? std::nullopt : pair(p.substr(1, colon - 1));
        expect(al.has_value(), "'M' without address and length answered OK", p, r);
        std::string data = lower(p.substr(colon + 1));
        expect(data.size() == 2 * uint64_t{al->second} && allHex(data),
               "'M' with data of the wrong size answered OK", p, r);
        // a register may read otherwise than written; memory may not
        if (al->second == 0 || inRegisterSpace(al->first, al->second)) return;
        std::string back = server_.handle("m" + hexOf(al->first) + "," + hexOf(al->second));
        if (back != data) broken("'M' answered OK, yet memory reads " + back, p, r);
    }

    void point(std::string_view p, const std::string& r) {
        bool insert = p[0] == 'Z';
        char type = p.size() > 1 ? p[1] : 0;
        if (type == '0' || type == '1') {
            expect(isOkOrError(r), "a breakpoint's answer", p, r);
            auto al = r == "OK" && p.size() > 2 && p[2] == ',' ? pair(p.substr(3)) : std::nullopt;
            expect(r != "OK" || al, "a breakpoint the server cannot have read answered OK", p, r);
            if (al && insert) breakpoints_.insert(al->first & ~1u);
            if (al && !insert) breakpoints_.erase(al->first & ~1u);
            return;
        }
        if (type < '2' || type > '4')
            return expect(r.empty(), "an answer to a point of a type the server has not", p, r);
        expect(isOkOrError(r), "a watchpoint answered neither OK nor an error", p, r);
        if (r != "OK") return;
        auto al = p.size() > 2 && p[2] == ',' ? pair(p.substr(3)) : std::nullopt;
        expect(al && al->second > 0, "a watchpoint the server cannot have read answered OK", p, r);
        Watch w{type, al->first, al->second};
        if (insert) {
            expect(watches_.size() < GdbServer::kComparators,
                   "a watchpoint past the comparators answered OK", p, r);
            watches_.push_back(w);
        } else if (auto it = std::find(watches_.begin(), watches_.end(), w); it != watches_.end()) {
            watches_.erase(it);
        }
    }

    void query(std::string_view p, const std::string& r, const std::vector<std::string>& output) {
        if (p.rfind("qSupported", 0) == 0)
            return expect(r.rfind("PacketSize=4000;", 0) == 0, "qSupported's answer", p, r);
        if (p.rfind("qXfer:features:read:", 0) == 0) return features(p, r);
        if (p.rfind("qXfer:memory-map:read:", 0) == 0)
            return expect(isError(r) || (!r.empty() && (r[0] == 'm' || r[0] == 'l')),
                          "the memory map answered neither m nor l", p, r);
        if (p.rfind("qRcmd,", 0) == 0) {
            expect(r == "OK" || r == "E01", "a monitor command's answer", p, r);
            expect((r == "OK") == !output.empty(), "a monitor command without output", p, r);
            if (r != "OK") return;
            std::string command = text(p.substr(6));
            auto first = command.find_first_not_of(" \t\n");
            auto last = command.find_last_not_of(" \t\n");
            if (first != std::string::npos) command = command.substr(first, last - first + 1);
            bool reset = command == "reset" || command == "reset halt" || command == "reset init";
            bool saysReset = text(output[0].substr(1)).rfind("power-on reset", 0) == 0;
            expect(reset == saysReset, "a monitor command's output tells of another", p, r);
            if (reset) expectBoot(p);
            return;
        }
        return expect(r == (p == "qAttached" ? "1" : ""), "a q packet's answer", p, r);
    }

    // Flash as a probe programs it: an erase OK leaves its blocks erased, a write
    // OK leaves its bytes in flash; vCont resumes; every other v packet is unknown.
    void flash(std::string_view p, const std::string& r) {
        if (p == "vCont?")
            return expect(r == "vCont;c;C;s;S", "vCont? not the actions served", p, r);
        if (p.rfind("vCont;", 0) == 0) {
            // the first action alone is served, as a c or s of the whole core
            if (r == "E01") return;
            if (isExitReply(r))
                return expect(finished(), "an exit reply, yet the session goes on", p, r);
            return expect(isStopReply(r) && !finished(),
                          "a vCont answered with neither stop nor exit", p, r);
        }
        bool erase = p.rfind("vFlashErase:", 0) == 0, write = p.rfind("vFlashWrite:", 0) == 0;
        if (!erase && !write && p != "vFlashDone")
            return expect(r.empty(), "an answer to a v packet the server does not know", p, r);
        expect(isOkOrError(r), "a flash command answered neither OK nor an error", p, r);
        if (r != "OK" || p == "vFlashDone") return;
        if (erase) {
            auto al = pair(p.substr(12));
            expect(al && board::inFlash(al->first, al->second) &&
                       al->first % GdbServer::kEraseBlock == 0 &&
                       al->second % GdbServer::kEraseBlock == 0,
                   "an erase not of whole blocks of flash answered OK", p, r);
            for (uint8_t b : machine_.readMemory(al->first, al->second))
                if (b != 0xFF) broken("an erase answered OK, yet flash is not erased", p, r);
            return;
        }
        auto colon = p.find(':', 12);
        auto at = colon == std::string_view::npos ? std::nullopt : number(p.substr(12, colon - 12));
        expect(at.has_value(), "a flash write without its address answered OK", p, r);
        std::string_view data = p.substr(colon + 1);
        expect(board::inFlash(*at, data.size()), "a flash write outside flash answered OK", p, r);
        std::vector<uint8_t> back = machine_.readMemory(*at, data.size());
        if (!std::equal(back.begin(), back.end(), data.begin(), data.end(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
            broken("a flash write answered OK, yet flash reads otherwise", p, r);
    }

    // A stretch of the one description, from the offset asked for.
    void features(std::string_view p, const std::string& r) {
        if (isError(r)) return;
        expect(!r.empty() && (r[0] == 'm' || r[0] == 'l'), "qXfer answered neither m nor l", p, r);
        auto colon = p.find(':', 20);
        auto al = colon == std::string_view::npos ? std::nullopt : pair(p.substr(colon + 1));
        expect(p.substr(20, colon - 20) == "target.xml" && al.has_value(),
               "qXfer of no annex or range answered", p, r);
        std::string whole = server_.handle("qXfer:features:read:target.xml:0,3fff").substr(1);
        std::string piece = al->first < whole.size() ? whole.substr(al->first, al->second) : "";
        expect(r.substr(1) == piece, "qXfer answered another stretch", p, r);
        bool last = al->first + uint64_t{piece.size()} >= whole.size();
        expect((r[0] == 'l') == last, "qXfer's m or l is wrong", p, r);
    }

    struct Watch {
        char type;
        uint32_t address, length;
        bool operator==(const Watch&) const = default;
    };

    Machine& machine_;
    GdbServer server_;
    std::vector<Watch> watches_;
    int resumes_ = 0;
    uint64_t cyclesBefore_ = 0; // of the packet handled now
    uint32_t pcBefore_ = 0, ipsrBefore_ = 0, spBefore_ = 0;
    std::optional<uint32_t> selfBranchAt_; // where a step ran an instruction that led to itself
    bool xpsrWritten_ = false;             // by a 'P' or 'G' answered OK
    bool resetPendingBefore_ = false;
    std::set<uint32_t> breakpoints_;
};

} // namespace

// Unicorn's own leak, not the board's: a page whose translated code the core
// stored to ten times gets a bitmap of its code, which uc_close does not free. A
// machine is closed here when an input wrote flash or ROM.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:tb_invalidate_phys_page_fast_arm\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = rig();
    if (r.machine->cpu().codeWrites() != r.codeWrites) r.build(); // the last input wrote code
    r.machine->reset();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Session session(*r.machine);
    session.expectBoot("(power-on before the input)");
    for (size_t at = 0; at <= input.size() && !session.finished();) {
        size_t end = std::min(input.find('\n', at), input.size());
        std::string_view packet = input.substr(at, end - at);
        at = end + 1;
        // the reader drops a longer packet before the server sees it
        if (packet.size() <= board::kMaxPacketData) session.send(packet);
    }
    return 0;
}
