#include "debug/gdb_server.hpp"

#include "base/loopback.hpp"

#include "base/memory_map.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace board {

namespace {

// GDB's M-profile register set, in 'g' packet order: numbers 0 to 16. The FPU's
// follow, as the target description numbers them: d0-d15 (17 to 32), fpscr (33);
// then the system registers (34 to 39).
constexpr std::array<Reg, 17> kRegisters = {Reg::R0,  Reg::R1, Reg::R2, Reg::R3, Reg::R4,  Reg::R5,
                                            Reg::R6,  Reg::R7, Reg::R8, Reg::R9, Reg::R10, Reg::R11,
                                            Reg::R12, Reg::Sp, Reg::Lr, Reg::Pc, Reg::Xpsr};
constexpr uint32_t kFirstD = 17, kDoubles = 16, kFpscr = kFirstD + kDoubles;
struct SystemRegister {
    const char* name;
    Reg reg;
    const char* type;
};
constexpr std::array<SystemRegister, 6> kSystem = {{{"msp", Reg::Msp, "data_ptr"},
                                                    {"psp", Reg::Psp, "data_ptr"},
                                                    {"primask", Reg::Primask, "int"},
                                                    {"basepri", Reg::Basepri, "int"},
                                                    {"faultmask", Reg::Faultmask, "int"},
                                                    {"control", Reg::Control, "int"}}};
constexpr uint32_t kFirstSystem = kFpscr + 1, kLastRegister = kFirstSystem + kSystem.size() - 1;
constexpr size_t kCoreBytes = 4 * kRegisters.size(), kFpuBytes = kCoreBytes + 8 * kDoubles + 4,
                 kAllBytes = kFpuBytes + 4 * kSystem.size();

const std::string& targetXml() {
    static const std::string xml = [] {
        auto reg = [](const std::string& name, int bits, const std::string& more = "") {
            return "<reg name=\"" + name + "\" bitsize=\"" + std::to_string(bits) + "\"" + more +
                   "/>";
        };
        std::string x = "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
                        "<target version=\"1.0\"><architecture>arm</architecture>"
                        "<feature name=\"org.gnu.gdb.arm.m-profile\">";
        for (int i = 0; i <= 12; ++i) x += reg("r" + std::to_string(i), 32);
        x += reg("sp", 32, " type=\"data_ptr\"") + reg("lr", 32) +
             reg("pc", 32, " type=\"code_ptr\"") + reg("xpsr", 32) + "</feature>";
        x += "<feature name=\"org.gnu.gdb.arm.vfp\">";
        for (uint32_t i = 0; i < kDoubles; ++i)
            x += reg("d" + std::to_string(i), 64,
                     i == 0 ? " type=\"ieee_double\" regnum=\"17\"" : " type=\"ieee_double\"");
        x += reg("fpscr", 32, " type=\"int\" group=\"float\"") + "</feature>";
        // GDB finds the active stack and the exception masks by these names
        x += "<feature name=\"org.gnu.gdb.arm.m-system\">";
        for (size_t i = 0; i < kSystem.size(); ++i)
            x += reg(kSystem[i].name, 32,
                     std::string(" type=\"") + kSystem[i].type + "\" group=\"system\"" +
                         (i == 0 ? " regnum=\"" + std::to_string(kFirstSystem) + "\"" : ""));
        x += "</feature></target>";
        return x;
    }();
    return xml;
}

// What `monitor help` prints.
constexpr std::string_view kMonitorHelp =
    "monitor reset        power-on reset: models, clock, SRAM and core as before the first\n"
    "monitor reset halt   run; the image stays, the core waits at its reset vector (then\n"
    "monitor reset init   maintenance flush register-cache; tools/corvale.gdbinit's reset)\n"
    "monitor help         this list\n"
    "watchpoints          4 of any kinds, the DWT's comparators; leave GDB's\n"
    "                     hardware-watchpoint-limit unset: under one it refuses a mix of kinds\n";

std::string hexByte(uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

// A register's value in target (little-endian) byte order.
std::string targetWord(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; i++) out += hexByte(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

std::optional<uint32_t> parseHex(std::string_view text) {
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string hexText(std::string_view text) {
    std::string out;
    for (char c : text) out += hexByte(static_cast<uint8_t>(c));
    return out;
}

std::optional<std::vector<uint8_t>> parseBytes(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto b = parseHex(hex.substr(i, 2));
        if (!b) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(*b));
    }
    return bytes;
}

uint32_t littleEndian(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// "addr,length" as two hex numbers.
std::optional<std::pair<uint32_t, uint32_t>> addressAndLength(std::string_view args) {
    auto comma = args.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto a = parseHex(args.substr(0, comma));
    auto n = parseHex(args.substr(comma + 1));
    if (!a || !n) return std::nullopt;
    return std::pair{*a, *n};
}

// Where the run ended for good: resumed there, nothing more would happen.
bool parked(const RunResult& r) {
    return r.stop == RunResult::Stop::ParkedThread || r.stop == RunResult::Stop::ParkedHandler ||
           r.stop == RunResult::Stop::LockedUp || r.stop == RunResult::Stop::Asleep;
}

// A write to a client that went away must end the session, not the board.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0; // SO_NOSIGPIPE on the socket instead
#endif

void configure(int fd) {
    int one = 1; // answers are small and each waits for the next request: send at once
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// `wait` false: a peer that stopped reading is not waited for (a client being
// turned away may be hostile); then false when its buffer is full.
bool sendAll(int fd, std::string_view bytes, bool wait = true) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Up to one buffer of what arrived; 0 once the peer closed or failed.
ssize_t receiveSome(int fd, std::array<uint8_t, 4096>& buffer) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? 0 : n;
    }
}

int pollFds(std::vector<pollfd>& fds, int timeoutMs) {
    for (;;) {
        int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n >= 0 || errno != EINTR) return n;
    }
}

constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

// What a client hears when another one holds the session.
constexpr std::string_view kBusy = "E.the board serves one GDB session at a time";

} // namespace

GdbServer::GdbServer(Machine& machine, Log log) : machine_(machine), log_(std::move(log)) {}

GdbServer::~GdbServer() {
    // the machine may outlive its debugger: no hook that calls this server may stay
    for (const auto& [address, id] : breakpoints_) machine_.dropExecute(address, id);
    if (!watches_.empty()) machine_.cpu().onDataAccess({}, false);
    machine_.cpu().setDebuggerAttached(false);
    closeLeaving();
    if (fd_ >= 0) ::close(fd_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

uint16_t GdbServer::listen(uint16_t port) {
    Listener l = listenLoopback(port, 8);
    if (!l.opened)
        throw std::runtime_error(std::string("--gdb: cannot open a socket: ") +
                                 std::strerror(l.error));
    if (l.fd < 0)
        throw std::runtime_error("--gdb: cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 ": " + std::strerror(l.error));
    listenFd_ = l.fd;
    return l.port;
}

// ---- the session ----

GdbServer::Outcome GdbServer::serve() {
    waitForClient();
    // a BKPT now halts the core for GDB, as under a probe, until the session ends
    machine_.cpu().setDebuggerAttached(true);
    while (ending_ == Ending::None) {
        if (queue_.empty()) {
            if (lost_) break;
            receive(true);
            continue;
        }
        PacketReader::Event e = std::move(queue_.front());
        queue_.pop_front();
        event(e);
    }
    machine_.cpu().setDebuggerAttached(false);
    // nobody else may attach to what runs on
    closeLeaving();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (fd_ >= 0) ::close(fd_);
    listenFd_ = fd_ = -1;
    if (ending_ == Ending::Killed && !ended()) return {End::Killed, stoppedHere()};
    if (ending_ == Ending::Killed || ending_ == Ending::Exited) return {End::Exited, *last_};
    End how = ending_ == Ending::Detached ? End::Detached : End::HungUp;
    if (!ended()) {
        if (log_)
            log_(std::string("corvale-board: ") +
                 (how == End::Detached ? "GDB detached" : "the GDB client hung up") + " at " +
                 formatMs(machine_.chip().clock.now()) + "; the image runs on to its end");
        runOn();
    }
    return {how, *last_};
}

void GdbServer::event(const PacketReader::Event& e) {
    using Kind = PacketReader::Event::Kind;
    switch (e.kind) {
    case Kind::Packet: {
        if (ackMode_) sendRaw("+");
        std::string reply = handle(e.payload);
        // output first; GDB acknowledges each O packet as any other
        for (const std::string& o : takeOutput()) sendPacket(o);
        if (e.payload != "k") sendPacket(reply);
        return;
    }
    case Kind::BadChecksum:
        if (ackMode_) sendRaw("-"); // the client sends it again
        return;
    case Kind::Oversized:
        if (log_)
            log_("corvale-board: --gdb: dropped a packet of more than " +
                 std::to_string(kMaxPacketData) + " bytes");
        if (ackMode_)
            sendRaw("-");
        else
            sendPacket("E01"); // no acknowledgements: the client waits for an answer
        return;
    case Kind::Nak:
        if (ackMode_ && !lastFrame_.empty()) sendRaw(lastFrame_);
        return;
    case Kind::Ack:
    case Kind::Interrupt: // the core is stopped already
        return;
    }
}

std::string GdbServer::handle(std::string_view p) {
    if (p.empty()) return "";
    std::string_view args = p.substr(1);
    switch (p[0]) {
    case '?':
        return stopReply();
    case 'g':
        return registers();
    case 'G':
        return writeRegisters(args);
    case 'p':
        return readRegister(args);
    case 'P':
        return writeRegister(args);
    case 'm': {
        auto al = addressAndLength(args);
        return al ? readMemory(al->first, al->second) : "E01";
    }
    case 'M':
        return writeMemory(args);
    case 'c':
    case 's':
        // an address resumes there (as a PC write would move it), none where the core is
        if (!args.empty()) {
            auto at = parseHex(args);
            if (!at) return "E01";
            machine_.setReg(Reg::Pc, *at);
        }
        return resume(p[0] == 's');
    case 'Z':
    case 'z':
        if (!args.empty() && args[0] >= '2' && args[0] <= '4')
            return watchpoint(args[0], args.substr(1), p[0] == 'Z');
        return breakpoint(args, p[0] == 'Z');
    case 'H':
        return "OK";
    case 'k':
        ending_ = Ending::Killed;
        return "";
    case 'D':
        ending_ = Ending::Detached;
        return "OK";
    case 'q':
        if (p.rfind("qSupported", 0) == 0) {
            char size[16];
            std::snprintf(size, sizeof size, "%zx", kMaxPacketData);
            return "PacketSize=" + std::string(size) +
                   ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+";
        }
        if (p.rfind("qXfer:features:read:", 0) == 0) return features(p.substr(20));
        if (p.rfind("qXfer:memory-map:read:", 0) == 0) return memoryMap(p.substr(22));
        if (p.rfind("qRcmd,", 0) == 0) return monitor(p.substr(6));
        if (p == "qAttached") return "1";
        return "";
    case 'v':
        if (p.rfind("vFlashErase:", 0) == 0) return flashErase(p.substr(12));
        if (p.rfind("vFlashWrite:", 0) == 0) return flashWrite(p.substr(12));
        if (p == "vFlashDone") return flashDone();
        // the core steps itself: GDB's stepi is one step of the core, so that one
        // that takes an exception ends at the handler's first instruction
        if (p == "vCont?") return "vCont;c;C;s;S";
        if (p.rfind("vCont;", 0) == 0) return vCont(p.substr(6));
        return "";
    case 'Q':
        if (p == "QStartNoAckMode") {
            // the client acknowledges this answer still; nothing after it
            ackMode_ = false;
            reader_.checkChecksums(false);
            return "OK";
        }
        return "";
    default:
        return "";
    }
}

// A system reset asked for after the end starts the image again.
bool GdbServer::ended() const {
    return last_ && (last_->stop == RunResult::Stop::TimeLimit ||
                     (parked(*last_) && machine_.reg(Reg::Pc) == last_->pc &&
                      !machine_.cpu().resetPending()));
}

// One thread: its action is the first one, "s" or "S05" a step, "c" or "C05" a
// continue, with or without a thread id; a signal is not delivered.
std::string GdbServer::vCont(std::string_view actions) {
    std::string_view first = actions.substr(0, actions.find(';'));
    std::string_view action = first.substr(0, first.find(':'));
    if (action.empty()) return "E01";
    char kind = action[0];
    bool signal = kind == 'S' || kind == 'C';
    if (kind != 's' && kind != 'c' && !signal) return "E01";
    if (signal && (action.size() != 3 || !parseHex(action.substr(1)))) return "E01";
    if (!signal && action.size() != 1) return "E01";
    return resume(kind == 's' || kind == 'S');
}

std::string GdbServer::resume(bool step) {
    if (ended()) {
        // resumed where it parked: it will never leave, so the program has ended
        ending_ = Ending::Exited;
        if (last_->stop == RunResult::Stop::TimeLimit) return "W03";
        if (last_->stop == RunResult::Stop::Asleep) return "W07";
        return last_->stop == RunResult::Stop::ParkedThread ? "W00" : "W01";
    }
    interrupted_ = hit_ = false;
    passWatchAt_.reset();
    if (watchHit_) passWatchAt_ = machine_.cpu().cycles();
    watchHit_.reset();
    if (step) {
        last_ = machine_.step();
    } else {
        interruptAtFirstPoll_ = takeInterrupt(); // sent right behind the 'c'
        machine_.cpu().onPoll(kPollInstructions, [this] { pollDuringRun(); });
        last_ = machine_.run();
        machine_.cpu().onPoll(0, {});
    }
    if (last_->stop == RunResult::Stop::TimeLimit) {
        ending_ = Ending::Exited;
        return "W03";
    }
    bkptHalt_ = machine_.cpu().haltedAtBkpt();
    signal_ = interrupted_ && !hit_ && !watchHit_ && !bkptHalt_ ? 2 : 5;
    return stopReply();
}

// T with the watchpoint's kind and the address it saw, for a stop a watchpoint made.
std::string GdbServer::stopReply() const {
    if (bkptHalt_) return "T05"; // the image's own BKPT: SIGTRAP at it, as a probe reports it
    if (!watchHit_) return signal_ == 2 ? "S02" : "S05";
    static constexpr const char* kKinds[] = {"watch", "rwatch", "awatch"};
    char address[9];
    std::snprintf(address, sizeof address, "%x", watchHit_->address);
    return std::string("T05") + kKinds[watchHit_->type - '2'] + ":" + address + ";";
}

RunResult GdbServer::stoppedHere() const {
    RunResult r = last_.value_or(RunResult{});
    Machine& m = machine_;
    r.stop = RunResult::Stop::Requested;
    r.pc = m.reg(Reg::Pc);
    r.ipsr = m.ipsr();
    r.cycles = m.cpu().cycles();
    r.cfsr = m.scb().cfsr();
    r.hfsr = m.scb().hfsr();
    r.bfar = m.scb().bfar();
    return r;
}

// Without its debugger the image runs as it would have alone.
void GdbServer::runOn() {
    for (const auto& [address, id] : breakpoints_) machine_.dropExecute(address, id);
    breakpoints_.clear();
    watches_.clear();
    armWatches();
    do {
        last_ = machine_.run();
    } while (last_->stop == RunResult::Stop::Requested);
}

std::string GdbServer::registers() {
    std::string out;
    for (Reg id : kRegisters) out += targetWord(machine_.reg(id));
    for (uint32_t word : machine_.cpu().fpState()) out += targetWord(word);
    for (const SystemRegister& r : kSystem) out += targetWord(machine_.reg(r.reg));
    return out;
}

// The core's registers, then the FPU's and the system registers as far as the
// packet carries them.
std::string GdbServer::writeRegisters(std::string_view hex) {
    auto bytes = parseBytes(hex);
    if (!bytes ||
        (bytes->size() != kCoreBytes && bytes->size() != kFpuBytes && bytes->size() != kAllBytes))
        return "E01";
    for (size_t i = 0; i < kRegisters.size(); i++)
        machine_.setReg(kRegisters[i], littleEndian(*bytes, 4 * i));
    if (bytes->size() >= kFpuBytes) {
        std::array<uint32_t, 33> fp{};
        for (size_t i = 0; i < fp.size(); ++i) fp[i] = littleEndian(*bytes, kCoreBytes + 4 * i);
        machine_.cpu().setFpState(fp);
    }
    // after the core's: a CONTROL that moves SP to the other stack then banks the sp written
    if (bytes->size() == kAllBytes)
        for (size_t i = 0; i < kSystem.size(); ++i)
            machine_.setReg(kSystem[i].reg, littleEndian(*bytes, kFpuBytes + 4 * i));
    return "OK";
}

std::string GdbServer::readRegister(std::string_view args) {
    auto n = parseHex(args);
    if (!n || *n > kLastRegister) return "E01";
    if (*n < kRegisters.size()) return targetWord(machine_.reg(kRegisters[*n]));
    if (*n >= kFirstSystem) return targetWord(machine_.reg(kSystem[*n - kFirstSystem].reg));
    std::array<uint32_t, 33> fp = machine_.cpu().fpState();
    if (*n == kFpscr) return targetWord(fp[32]);
    uint32_t d = *n - kFirstD;
    return targetWord(fp[2 * d]) + targetWord(fp[2 * d + 1]);
}

std::string GdbServer::writeRegister(std::string_view args) {
    auto eq = args.find('=');
    if (eq == std::string_view::npos) return "E01";
    auto n = parseHex(args.substr(0, eq));
    auto bytes = parseBytes(args.substr(eq + 1));
    if (!n || *n > kLastRegister || !bytes) return "E01";
    bool isDouble = *n >= kFirstD && *n < kFpscr;
    if (bytes->size() != (isDouble ? 8u : 4u)) return "E01";
    if (*n < kRegisters.size() || *n >= kFirstSystem) {
        Reg r = *n < kRegisters.size() ? kRegisters[*n] : kSystem[*n - kFirstSystem].reg;
        machine_.setReg(r, littleEndian(*bytes, 0));
        return "OK";
    }
    std::array<uint32_t, 33> fp = machine_.cpu().fpState();
    if (isDouble) {
        uint32_t d = *n - kFirstD;
        fp[2 * d] = littleEndian(*bytes, 0);
        fp[2 * d + 1] = littleEndian(*bytes, 4);
    } else {
        fp[32] = littleEndian(*bytes, 0);
    }
    machine_.cpu().setFpState(fp);
    return "OK";
}

// The core reads registers through peek: no side effect, no trace, no time.
std::string GdbServer::readMemory(uint32_t address, uint32_t length) {
    // the answer must fit a packet: two hex digits a byte
    if (length > kMaxPacketData / 2 || uint64_t{address} + length > 0x100000000ULL) return "E01";
    std::string out;
    try {
        for (uint8_t b : machine_.readMemory(address, length)) out += hexByte(b);
    } catch (const std::exception&) {
        return "E01";
    }
    return out;
}

std::string GdbServer::writeMemory(std::string_view args) {
    auto colon = args.find(':');
    if (colon == std::string_view::npos) return "E01";
    auto al = addressAndLength(args.substr(0, colon));
    auto bytes = parseBytes(args.substr(colon + 1));
    if (!al || !bytes || bytes->size() != al->second) return "E01";
    try {
        machine_.cpu().writeMemory(al->first, *bytes);
    } catch (const std::exception&) {
        return "E01";
    }
    return "OK";
}

std::string GdbServer::breakpoint(std::string_view args, bool insert) {
    // software and hardware breakpoints are the same thing here
    if (args.empty() || (args[0] != '0' && args[0] != '1')) return ""; // a type we have not
    // a malformed one of ours is an error: an empty answer would tell GDB we have none
    auto al = args.size() > 1 && args[1] == ',' ? addressAndLength(args.substr(2)) : std::nullopt;
    if (!al) return "E01";
    uint32_t address = al->first & ~1u;
    if (!insert) {
        // the hook goes with it: a hook left behind would keep the polling
        // fast-forward off where it stands, and the run would differ from alone
        if (auto b = breakpoints_.find(address); b != breakpoints_.end()) {
            machine_.dropExecute(address, b->second);
            breakpoints_.erase(b);
        }
        return "OK";
    }
    if (!breakpoints_.count(address))
        breakpoints_[address] = machine_.onExecute(address, [this] {
            hit_ = true;
            machine_.requestStop();
        });
    return "OK";
}

namespace {

// "offset,length" of an object: the part from offset, 'm' before more, 'l' with the last.
std::string xferPart(std::string_view object, std::string_view range) {
    auto al = addressAndLength(range);
    if (!al) return "E00";
    if (al->first >= object.size()) return "l";
    // the text needs no escapes, and fits a packet whole
    std::string_view part = object.substr(al->first, al->second);
    return (al->first + part.size() >= object.size() ? "l" : "m") + std::string(part);
}

} // namespace

// "target.xml:offset,length".
std::string GdbServer::features(std::string_view args) {
    auto colon = args.find(':');
    if (colon == std::string_view::npos || args.substr(0, colon) != "target.xml") return "E00";
    return xferPart(targetXml(), args.substr(colon + 1));
}

// ":offset,length" (no annex). GDB refuses an access outside the regions listed,
// so the register windows are listed as RAM: GDB reads them afresh at each look.
std::string GdbServer::memoryMap(std::string_view args) {
    if (args.empty() || args[0] != ':') return "E00";
    // the ROM's size is the board's: as far as it answers, page by page
    uint32_t rom = 0;
    for (;; rom += kFlashPage) {
        try {
            machine_.readMemory(kRomBaseAddress + rom, 1);
        } catch (const std::exception&) {
            break;
        }
    }
    auto region = [](const char* type, uint32_t start, uint32_t length, std::string inner = "") {
        return std::string("<memory type=\"") + type + "\" start=\"" + hexWord(start) +
               "\" length=\"" + hexWord(length) + "\"" +
               (inner.empty() ? "/>" : ">" + inner + "</memory>");
    };
    std::string map =
        "<?xml version=\"1.0\"?><!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map "
        "V1.0//EN\" \"http://sourceware.org/gdb/gdb-memory-map.dtd\"><memory-map>" +
        region("flash", kFlashBase, kFlashSize,
               "<property name=\"blocksize\">" + hexWord(kEraseBlock) + "</property>") +
        (rom ? region("rom", kRomBaseAddress, rom) : "") + region("ram", kSramBase, kSramSize) +
        region("ram", kPeripheralBase, kPeripheralSize) +
        region("ram", kSystemControlBase, kSystemControlSize) + "</memory-map>";
    return xferPart(map, args.substr(1));
}

// "addr,length": whole erase blocks of flash only, as a probe erases them.
std::string GdbServer::flashErase(std::string_view args) {
    auto al = addressAndLength(args);
    if (!al) return "E01";
    auto [address, length] = *al;
    if (!inFlash(address, length) || length == 0)
        return "E.flash erase outside flash at " + hexWord(address);
    if (address % kEraseBlock || length % kEraseBlock)
        return "E.flash erase not on the 16 KiB erase blocks at " + hexWord(address);
    erased_.resize(kFlashSize / kEraseBlock);
    std::vector<uint8_t> blank(kEraseBlock, 0xFF);
    for (uint32_t at = address; at < address + length; at += kEraseBlock) {
        machine_.cpu().writeMemory(at, blank);
        erased_[at / kEraseBlock] = true;
    }
    return "OK";
}

// "addr:data", the data binary: into flash erased since the last vFlashDone,
// onto bytes not yet programmed, as a probe programs it.
std::string GdbServer::flashWrite(std::string_view args) {
    auto colon = args.find(':');
    if (colon == std::string_view::npos) return "E01";
    auto address = parseHex(args.substr(0, colon));
    if (!address) return "E01";
    std::string_view data = args.substr(colon + 1);
    if (!inFlash(*address, data.size()))
        return "E.flash write outside flash at " + hexWord(*address);
    for (uint64_t at = *address / kEraseBlock; at * kEraseBlock < *address + data.size(); ++at)
        if (at >= erased_.size() || !erased_[at])
            return "E.flash write to a block not erased at " + hexWord(*address);
    std::vector<uint8_t> bytes(data.begin(), data.end());
    std::vector<uint8_t> now = machine_.readMemory(*address, bytes.size());
    if (std::any_of(now.begin(), now.end(), [](uint8_t b) { return b != 0xFF; }))
        return "E.flash write over bytes written since the erase at " + hexWord(*address);
    machine_.cpu().writeMemory(*address, bytes);
    return "OK";
}

// The load is over: the next one erases again.
std::string GdbServer::flashDone() {
    erased_.clear();
    return "OK";
}

// "addr,kind" of Z2 (write), Z3 (read) or Z4 (access): kind is the watched bytes.
std::string GdbServer::watchpoint(char type, std::string_view args, bool insert) {
    if (args.empty() || args[0] != ',') return "E01";
    auto al = addressAndLength(args.substr(1));
    if (!al || al->second == 0 || uint64_t{al->first} + al->second > 0x100000000ULL) return "E01";
    Watch w{type, al->first, al->second};
    auto it = std::find(watches_.begin(), watches_.end(), w);
    if (!insert) {
        if (it != watches_.end()) watches_.erase(it);
    } else {
        // GDB says "Could not insert hardware watchpoint": every comparator is taken
        if (watches_.size() == kComparators) return "E.the core has four watchpoint comparators";
        watches_.push_back(w);
    }
    armWatches();
    return "OK";
}

// Loads are hooked only while a read or access watchpoint asks for them.
void GdbServer::armWatches() {
    Cpu& cpu = machine_.cpu();
    if (watches_.empty()) return cpu.onDataAccess({}, false);
    bool loads =
        std::any_of(watches_.begin(), watches_.end(), [](const Watch& w) { return w.type != '2'; });
    cpu.onDataAccess([this](uint32_t address, unsigned size,
                            bool write) { return watchAccess(address, size, write); },
                     loads);
}

// The core stops before the accessing instruction; the next resume runs it
// whatever it accesses, so that a client that continues gets past it.
bool GdbServer::watchAccess(uint32_t address, unsigned size, bool write) {
    if (watchHit_) return true; // the instruction is undone already
    if (passWatchAt_ && machine_.cpu().cycles() == *passWatchAt_ + 1) return false;
    uint64_t end = uint64_t{address} + size;
    for (const Watch& w : watches_) {
        if (w.type == (write ? '3' : '2')) continue;
        uint64_t watchedEnd = uint64_t{w.address} + w.length;
        if (end <= w.address || address >= watchedEnd) continue;
        watchHit_ = WatchHit{w.type, std::max(address, w.address)};
        return true;
    }
    return false;
}

// qRcmd: the command comes hex-encoded, its output goes back in O packets.
std::string GdbServer::monitor(std::string_view hex) {
    auto bytes = parseBytes(hex);
    if (!bytes) return "E01";
    std::string command(bytes->begin(), bytes->end());
    auto first = command.find_first_not_of(" \t\n");
    auto last = command.find_last_not_of(" \t\n");
    command = first == std::string::npos ? "" : command.substr(first, last - first + 1);
    std::string text;
    if (command.empty() || command == "help") {
        text = kMonitorHelp;
    } else if (command == "reset" || command == "reset halt" || command == "reset init") {
        machine_.reset();
        last_.reset();
        watchHit_.reset();
        passWatchAt_.reset();
        bkptHalt_ = false;
        signal_ = 5;
        // GDB keeps the registers it read before: it must be told to read them again
        text = "power-on reset: the core waits at " + hexWord(machine_.reg(Reg::Pc)) +
               " (GDB shows it after: maintenance flush register-cache)\n";
    } else {
        text = "unknown monitor command \"" + command + "\"; monitor help lists the commands\n";
    }
    output_.push_back("O" + hexText(text));
    return "OK";
}

// ---- the connection ----

// Every connection waits here until one sends a whole packet: a port scan or
// another tool that connects and leaves is no session.
void GdbServer::waitForClient() {
    struct Waiting {
        int fd;
        PacketReader reader;
        std::chrono::steady_clock::time_point heard; // its last byte, or its arrival
    };
    std::vector<Waiting> waiting;
    // the longest silent makes room: a client half-way through its first packet stays
    auto evictSilent = [&waiting] {
        auto w =
            std::min_element(waiting.begin(), waiting.end(),
                             [](const Waiting& a, const Waiting& b) { return a.heard < b.heard; });
        ::close(w->fd);
        waiting.erase(w);
    };
    std::array<uint8_t, 4096> buffer;
    while (fd_ < 0) {
        std::vector<pollfd> fds;
        for (const Waiting& w : waiting) fds.push_back({w.fd, POLLIN, 0});
        auto now = std::chrono::steady_clock::now();
        bool listen = listening(now);
        if (listen) fds.push_back({listenFd_, POLLIN, 0});
        if (pollFds(fds, listen ? -1 : msToListen(now)) < 0)
            throw std::runtime_error(std::string("--gdb: poll failed: ") + std::strerror(errno));
        for (size_t i = waiting.size(); i-- > 0;) {
            if (!(fds[i].revents & kReadable)) continue;
            Waiting& w = waiting[i];
            ssize_t n = receiveSome(w.fd, buffer);
            if (n == 0) { // gone without a word
                ::close(w.fd);
                waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
                continue;
            }
            w.heard = std::chrono::steady_clock::now();
            w.reader.feed(std::span(buffer.data(), static_cast<size_t>(n)));
            while (auto e = w.reader.next()) {
                using Kind = PacketReader::Event::Kind;
                if (fd_ < 0 && e->kind == Kind::Packet) {
                    fd_ = w.fd;
                    reader_ = std::move(w.reader);
                    queue_.push_back(std::move(*e));
                    while (auto rest = reader_.next()) queue_.push_back(std::move(*rest));
                    waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
                    break;
                }
                if ((e->kind == Kind::BadChecksum || e->kind == Kind::Oversized) &&
                    !sendAll(w.fd, "-", false))
                    w.reader = PacketReader{}; // unheard: what it sent next is dropped too
            }
            if (fd_ >= 0) break;
        }
        if (fd_ < 0 && listen && (fds.back().revents & POLLIN)) {
            bool outOfFiles = false;
            int c = acceptOne(&outOfFiles);
            if (c < 0 && outOfFiles && !waiting.empty()) {
                evictSilent();
                acceptAgainAt_ = {};
            }
            if (c < 0) continue;
            if (waiting.size() == kMaxWaiting) evictSilent();
            waiting.push_back({c, PacketReader{}, std::chrono::steady_clock::now()});
        }
    }
    for (const Waiting& w : waiting) turnAway(w.fd);
}

// Another client is told why, in the answer to each packet it sends, until it
// leaves or for a moment; closing on its unread bytes at once would reset the
// connection under the message.
void GdbServer::turnAway(int fd) {
    if (leaving_.size() == kMaxLeaving) { // the one told longest ago goes first
        ::close(leaving_.front().fd);
        leaving_.erase(leaving_.begin());
    }
    leaving_.push_back({fd, PacketReader{}, std::chrono::steady_clock::now() + kLeaveTime});
    if (log_) log_("corvale-board: --gdb: turned another client away: one session at a time");
}

void GdbServer::acceptAndTurnAway() {
    if (int c = acceptOne(); c >= 0) turnAway(c);
}

// Out of descriptors, the pending connection stays in the backlog: the
// listening socket would wake every poll for it.
int GdbServer::acceptOne(bool* outOfFiles) {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    bool out = c < 0 && (errno == EMFILE || errno == ENFILE);
    if (c >= 0) configure(c);
    if (out) acceptAgainAt_ = std::chrono::steady_clock::now() + kAcceptRest;
    if (outOfFiles) *outOfFiles = out;
    return c;
}

bool GdbServer::listening(std::chrono::steady_clock::time_point now) const {
    return listenFd_ >= 0 && now >= acceptAgainAt_;
}

int GdbServer::msToListen(std::chrono::steady_clock::time_point now) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(acceptAgainAt_ - now);
    return static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
}

// Whether `l` has more to say: answers its packets, false once it left.
bool GdbServer::answerLeaving(Leaving& l) {
    std::array<uint8_t, 4096> buffer;
    ssize_t n = receiveSome(l.fd, buffer);
    if (n == 0) return false;
    l.reader.feed(std::span(buffer.data(), static_cast<size_t>(n)));
    while (auto e = l.reader.next())
        if (e->kind == PacketReader::Event::Kind::Packet &&
            !sendAll(l.fd, "+" + framePacket(kBusy), false))
            return false;
    return true;
}

void GdbServer::closeLeaving() {
    for (const Leaving& l : leaving_) ::close(l.fd);
    leaving_.clear();
}

void GdbServer::receive(bool wait) {
    bool session = fd_ >= 0 && !lost_;
    if (wait && !session) { // nothing left to wait for
        lost_ = true;
        return;
    }
    std::vector<pollfd> fds;
    for (const Leaving& l : leaving_) fds.push_back({l.fd, POLLIN, 0});
    size_t first = fds.size();
    if (session) fds.push_back({fd_, POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    bool listen = listening(now);
    if (listen) fds.push_back({listenFd_, POLLIN, 0});
    int timeout = wait ? -1 : 0;
    if (wait && listenFd_ >= 0 && !listen) timeout = msToListen(now);
    for (const Leaving& l : leaving_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(l.until - now).count();
        int ms = static_cast<int>(std::max<int64_t>(left, 0)) + 1;
        if (wait && (timeout < 0 || ms < timeout)) timeout = ms;
    }
    int ready = pollFds(fds, timeout);
    now = std::chrono::steady_clock::now();
    for (size_t i = first; i-- > 0;) {
        bool more = now < leaving_[i].until;
        if (more && ready > 0 && (fds[i].revents & kReadable)) more = answerLeaving(leaving_[i]);
        if (more) continue;
        ::close(leaving_[i].fd);
        leaving_.erase(leaving_.begin() + static_cast<ptrdiff_t>(i));
    }
    if (ready <= 0) return;
    for (size_t i = first; i < fds.size(); ++i) {
        if (!(fds[i].revents & kReadable)) continue;
        if (fds[i].fd == listenFd_) {
            acceptAndTurnAway();
            continue;
        }
        std::array<uint8_t, 4096> buffer;
        ssize_t n = receiveSome(fd_, buffer);
        if (n == 0) {
            lost_ = true;
            continue;
        }
        reader_.feed(std::span(buffer.data(), static_cast<size_t>(n)));
        while (auto e = reader_.next()) queue_.push_back(std::move(*e));
    }
}

// Called by the core during a continue: a Ctrl-C stops it; everything else
// waits for the stop.
void GdbServer::pollDuringRun() {
    if (!interruptAtFirstPoll_) {
        receive(false);
        if (!takeInterrupt()) return;
    }
    interruptAtFirstPoll_ = false;
    interrupted_ = true;
    machine_.requestStop();
}

bool GdbServer::takeInterrupt() {
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const PacketReader::Event& e) {
        return e.kind == PacketReader::Event::Kind::Interrupt;
    });
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
}

void GdbServer::sendRaw(std::string_view bytes) {
    if (fd_ < 0 || lost_) return;
    if (!sendAll(fd_, bytes)) lost_ = true;
}

void GdbServer::sendPacket(std::string_view payload) {
    lastFrame_ = framePacket(payload);
    sendRaw(lastFrame_);
}

} // namespace board
