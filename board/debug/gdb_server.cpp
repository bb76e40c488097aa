#include "debug/gdb_server.hpp"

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

// GDB's M-profile register set, in 'g' packet order.
constexpr std::array<Reg, 17> kRegisters = {Reg::R0,  Reg::R1, Reg::R2, Reg::R3, Reg::R4,  Reg::R5,
                                            Reg::R6,  Reg::R7, Reg::R8, Reg::R9, Reg::R10, Reg::R11,
                                            Reg::R12, Reg::Sp, Reg::Lr, Reg::Pc, Reg::Xpsr};

constexpr const char* kTargetXml =
    "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
    "<target version=\"1.0\"><architecture>arm</architecture>"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">"
    "<reg name=\"r0\" bitsize=\"32\"/><reg name=\"r1\" bitsize=\"32\"/>"
    "<reg name=\"r2\" bitsize=\"32\"/><reg name=\"r3\" bitsize=\"32\"/>"
    "<reg name=\"r4\" bitsize=\"32\"/><reg name=\"r5\" bitsize=\"32\"/>"
    "<reg name=\"r6\" bitsize=\"32\"/><reg name=\"r7\" bitsize=\"32\"/>"
    "<reg name=\"r8\" bitsize=\"32\"/><reg name=\"r9\" bitsize=\"32\"/>"
    "<reg name=\"r10\" bitsize=\"32\"/><reg name=\"r11\" bitsize=\"32\"/>"
    "<reg name=\"r12\" bitsize=\"32\"/><reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>"
    "<reg name=\"lr\" bitsize=\"32\"/><reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
    "<reg name=\"xpsr\" bitsize=\"32\"/></feature></target>";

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

bool parked(const RunResult& r) {
    return r.stop == RunResult::Stop::ParkedThread || r.stop == RunResult::Stop::ParkedHandler ||
           r.stop == RunResult::Stop::LockedUp;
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

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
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
    closeLeaving();
    if (fd_ >= 0) ::close(fd_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

uint16_t GdbServer::listen(uint16_t port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error(std::string("--gdb: cannot open a socket: ") +
                                 std::strerror(errno));
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never reachable from another machine
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("--gdb: cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 ": " + std::strerror(errno));
    return ntohs(addr.sin_port);
}

// ---- the session ----

GdbServer::Outcome GdbServer::serve() {
    waitForClient();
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
        return signal_ == 2 ? "S02" : "S05";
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
        return resume(false);
    case 's':
        return resume(true);
    case 'Z':
        return breakpoint(args, true);
    case 'z':
        return breakpoint(args, false);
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
            return "PacketSize=" + std::string(size) + ";qXfer:features:read+;QStartNoAckMode+";
        }
        if (p.rfind("qXfer:features:read:", 0) == 0) return features(p.substr(20));
        if (p == "qAttached") return "1";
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

bool GdbServer::ended() const {
    return last_ && (last_->stop == RunResult::Stop::TimeLimit ||
                     (parked(*last_) && machine_.reg(Reg::Pc) == last_->pc));
}

std::string GdbServer::resume(bool step) {
    if (ended()) {
        // resumed where it parked: it will never leave, so the program has ended
        ending_ = Ending::Exited;
        if (last_->stop == RunResult::Stop::TimeLimit) return "W03";
        return last_->stop == RunResult::Stop::ParkedThread ? "W00" : "W01";
    }
    interrupted_ = hit_ = false;
    if (step) {
        last_ = machine_.cpu().runFor(1);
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
    signal_ = interrupted_ && !hit_ ? 2 : 5;
    return signal_ == 2 ? "S02" : "S05";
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
    breakpoints_.clear();
    do {
        last_ = machine_.run();
    } while (last_->stop == RunResult::Stop::Requested);
}

std::string GdbServer::registers() {
    std::string out;
    for (Reg id : kRegisters) out += targetWord(machine_.reg(id));
    return out;
}

std::string GdbServer::writeRegisters(std::string_view hex) {
    auto bytes = parseBytes(hex);
    if (!bytes || bytes->size() < kRegisters.size() * 4) return "E01";
    for (size_t i = 0; i < kRegisters.size(); i++)
        machine_.setReg(kRegisters[i], littleEndian(*bytes, 4 * i));
    return "OK";
}

std::string GdbServer::readRegister(std::string_view args) {
    auto n = parseHex(args);
    if (!n || *n >= kRegisters.size()) return "E01";
    return targetWord(machine_.reg(kRegisters[*n]));
}

std::string GdbServer::writeRegister(std::string_view args) {
    auto eq = args.find('=');
    if (eq == std::string_view::npos) return "E01";
    auto n = parseHex(args.substr(0, eq));
    auto bytes = parseBytes(args.substr(eq + 1));
    if (!n || *n >= kRegisters.size() || !bytes || bytes->size() != 4) return "E01";
    machine_.setReg(kRegisters[*n], littleEndian(*bytes, 0));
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
    if (args.size() < 2 || (args[0] != '0' && args[0] != '1') || args[1] != ',') return "";
    auto rest = args.substr(2);
    auto al = addressAndLength(rest);
    if (!al) return "E01";
    uint32_t address = al->first & ~1u;
    if (!insert) {
        breakpoints_.erase(address);
        return "OK";
    }
    breakpoints_.insert(address);
    if (hooked_.insert(address).second)
        machine_.onExecute(address, [this, address] {
            if (!breakpoints_.count(address)) return;
            hit_ = true;
            machine_.requestStop();
        });
    return "OK";
}

std::string GdbServer::features(std::string_view args) {
    // "target.xml:offset,length"
    auto colon = args.find(':');
    if (colon == std::string_view::npos || args.substr(0, colon) != "target.xml") return "E00";
    auto al = addressAndLength(args.substr(colon + 1));
    if (!al) return "E00";
    std::string_view xml = kTargetXml;
    if (al->first >= xml.size()) return "l";
    std::string_view part = xml.substr(al->first, al->second);
    return (al->first + part.size() >= xml.size() ? "l" : "m") + std::string(part);
}

// ---- the connection ----

// Every connection waits here until one sends a whole packet: a port scan or
// another tool that connects and leaves is no session.
void GdbServer::waitForClient() {
    struct Waiting {
        int fd;
        PacketReader reader;
    };
    std::vector<Waiting> waiting;
    std::array<uint8_t, 4096> buffer;
    while (fd_ < 0) {
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        for (const Waiting& w : waiting) fds.push_back({w.fd, POLLIN, 0});
        if (pollFds(fds, -1) < 0)
            throw std::runtime_error(std::string("--gdb: poll failed: ") + std::strerror(errno));
        for (size_t i = waiting.size(); i-- > 0;) {
            if (!(fds[i + 1].revents & kReadable)) continue;
            Waiting& w = waiting[i];
            ssize_t n = receiveSome(w.fd, buffer);
            if (n == 0) { // gone without a word
                ::close(w.fd);
                waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
                continue;
            }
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
                if (e->kind == Kind::BadChecksum || e->kind == Kind::Oversized) sendAll(w.fd, "-");
            }
            if (fd_ >= 0) break;
        }
        if (fd_ < 0 && (fds[0].revents & POLLIN)) {
            int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                configure(c);
                waiting.push_back({c, PacketReader{}});
            }
        }
    }
    for (const Waiting& w : waiting) turnAway(w.fd);
}

// Another client is told why, in the answer to each packet it sends, until it
// leaves or for a moment; closing on its unread bytes at once would reset the
// connection under the message.
void GdbServer::turnAway(int fd) {
    leaving_.push_back({fd, PacketReader{}, std::chrono::steady_clock::now() + kLeaveTime});
    if (log_) log_("corvale-board: --gdb: turned another client away: one session at a time");
}

void GdbServer::acceptAndTurnAway() {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    configure(c);
    turnAway(c);
}

// Whether `l` has more to say: answers its packets, false once it left.
bool GdbServer::answerLeaving(Leaving& l) {
    std::array<uint8_t, 4096> buffer;
    ssize_t n = receiveSome(l.fd, buffer);
    if (n == 0) return false;
    l.reader.feed(std::span(buffer.data(), static_cast<size_t>(n)));
    while (auto e = l.reader.next())
        if (e->kind == PacketReader::Event::Kind::Packet &&
            !sendAll(l.fd, "+" + framePacket(kBusy)))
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
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    int timeout = wait ? -1 : 0;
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
