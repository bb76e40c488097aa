#include "debug/gdb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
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

} // namespace

GdbServer::GdbServer(Machine& machine) : machine_(machine) {}

GdbServer::~GdbServer() {
    if (fd_ >= 0) ::close(fd_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

uint16_t GdbServer::listen(uint16_t port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) throw std::runtime_error("corvale-board: --gdb: cannot open a socket");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never reachable from another machine
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 1) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("corvale-board: --gdb: cannot listen on 127.0.0.1:" +
                                 std::to_string(port));
    return ntohs(addr.sin_port);
}

std::optional<RunResult> GdbServer::serve() {
    fd_ = ::accept(listenFd_, nullptr, nullptr);
    if (fd_ < 0) throw std::runtime_error("corvale-board: --gdb: accept failed");
    int one = 1; // answers are small and each waits for the next request: send at once
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string packet;
    while (!finished_ && readPacket(packet)) {
        std::string reply = handle(packet);
        if (packet != "k") sendPacket(reply);
    }
    if (detached_ && !(last_ && parked(*last_))) { // it runs on to its end on its own
        breakpoints_.clear();
        last_ = machine_.run();
    }
    return last_;
}

std::string GdbServer::handle(std::string_view p) {
    if (p.empty()) return "";
    std::string_view args = p.substr(1);
    switch (p[0]) {
    case '?':
        return "S05";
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
        finished_ = true;
        return "";
    case 'D':
        detached_ = finished_ = true;
        return "OK";
    case 'q':
        if (p.rfind("qSupported", 0) == 0) return "PacketSize=4000;qXfer:features:read+";
        if (p.rfind("qXfer:features:read:", 0) == 0) return features(p.substr(20));
        if (p == "qAttached") return "1";
        return "";
    default:
        return "";
    }
}

std::string GdbServer::resume(bool step) {
    if (last_ && parked(*last_) && machine_.reg(Reg::Pc) == last_->pc) {
        // resumed where it parked: it will never leave, so the program has ended
        finished_ = true;
        return last_->stop == RunResult::Stop::ParkedThread ? "W00" : "W01";
    }
    last_ = step ? machine_.cpu().runFor(1) : machine_.run();
    if (last_->stop == RunResult::Stop::TimeLimit) {
        finished_ = true;
        return "W03";
    }
    return "S05";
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

std::string GdbServer::readMemory(uint32_t address, uint32_t length) {
    if (length > 0x1000 || uint64_t{address} + length > 0x100000000ULL) return "E01";
    std::string out;
    try {
        for (uint8_t b : machine_.readMemory(address, length)) out += hexByte(b);
        return out;
    } catch (const std::exception&) {
    }
    // a peripheral register: read without side effects, as a debugger must
    for (uint32_t a = address; a < address + length; a++) {
        std::optional<uint32_t> byte = machine_.chip().bus.peek(a, 1);
        if (!byte) return out.empty() ? "E01" : out;
        out += hexByte(static_cast<uint8_t>(*byte));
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
            if (breakpoints_.count(address)) machine_.requestStop();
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

bool GdbServer::readPacket(std::string& packet) {
    char c;
    do {
        if (::read(fd_, &c, 1) != 1) return false;
    } while (c != '$'); // acks and interrupts between packets are ignored
    packet.clear();
    while (::read(fd_, &c, 1) == 1 && c != '#') packet += c;
    char sum[2];
    if (::read(fd_, sum, 1) != 1 || ::read(fd_, sum + 1, 1) != 1) return false;
    return ::write(fd_, "+", 1) == 1;
}

void GdbServer::sendPacket(std::string_view payload) {
    uint8_t sum = 0;
    for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    std::string frame = "$" + std::string(payload) + "#" + hexByte(sum);
    size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t n = ::write(fd_, frame.data() + sent, frame.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

} // namespace board
