// A GDB remote-protocol server for the virtual board: breakpoints, stepping,
// registers and memory of the running image, over one TCP connection on the
// loopback interface.
#pragma once

#include "machine/machine.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace board {

class GdbServer {
  public:
    explicit GdbServer(Machine& machine);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and returns the port.
    // Throws std::runtime_error with one line when it cannot.
    uint16_t listen(uint16_t port);

    // Waits for GDB, serves it until it kills or detaches (a detached image runs
    // on to its end) or hangs up, and returns the last run's result, if any ran.
    std::optional<RunResult> serve();

    // The one-line answer for one packet's payload (without $ and checksum).
    // Public so the protocol can be tested without a socket.
    std::string handle(std::string_view packet);
    bool finished() const { return finished_; }

  private:
    std::string readMemory(uint32_t address, uint32_t length);
    std::string writeMemory(std::string_view args);
    std::string breakpoint(std::string_view args, bool insert);
    std::string registers();
    std::string writeRegisters(std::string_view hex);
    std::string readRegister(std::string_view args);
    std::string writeRegister(std::string_view args);
    std::string features(std::string_view args);
    std::string resume(bool step); // runs and answers with the stop reply

    bool readPacket(std::string& packet);
    void sendPacket(std::string_view payload);

    Machine& machine_;
    std::set<uint32_t> breakpoints_;
    std::set<uint32_t> hooked_;
    std::optional<RunResult> last_;
    int listenFd_ = -1;
    int fd_ = -1;
    bool finished_ = false;
    bool detached_ = false;
};

} // namespace board
