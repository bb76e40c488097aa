// Semihosting as debug probes serve it: the firmware's BKPT 0xAB (Thumb) with the
// operation's number in r0 and its parameter block's address in r1, the result in
// r0. The console operations, the exit and the clocks are served, the clocks from
// simulated time; any other operation returns -1 and is reported as unmodelled.
#pragma once

#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "core/cpu.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

namespace semihosting {
// The operations' numbers, as the convention gives them.
constexpr uint32_t SYS_OPEN = 0x01, SYS_CLOSE = 0x02, SYS_WRITEC = 0x03, SYS_WRITE0 = 0x04,
                   SYS_WRITE = 0x05, SYS_READ = 0x06, SYS_READC = 0x07, SYS_ISERROR = 0x08,
                   SYS_ISTTY = 0x09, SYS_SEEK = 0x0A, SYS_FLEN = 0x0C, SYS_TMPNAM = 0x0D,
                   SYS_REMOVE = 0x0E, SYS_RENAME = 0x0F, SYS_CLOCK = 0x10, SYS_TIME = 0x11,
                   SYS_SYSTEM = 0x12, SYS_ERRNO = 0x13, SYS_GET_CMDLINE = 0x15, SYS_HEAPINFO = 0x16,
                   SYS_EXIT = 0x18, SYS_EXIT_EXTENDED = 0x20, SYS_ELAPSED = 0x30,
                   SYS_TICKFREQ = 0x31;
constexpr uint32_t ADP_Stopped_ApplicationExit = 0x20026;
// The handles SYS_OPEN of ":tt" gives: its mode picks the stream (r, w, a).
constexpr uint32_t kStdin = 1, kStdout = 2, kStderr = 3;
} // namespace semihosting

class Semihosting {
  public:
    enum class Stream { Out, Err };
    using Output = std::function<void(Stream, std::string_view)>;

    // Serves the core's BKPT 0xAB from now on, until destroyed.
    Semihosting(Cpu& cpu, const Clock& clock, Diagnostics& diagnostics, Output output);
    ~Semihosting() { cpu_.onBkpt({}); }
    Semihosting(const Semihosting&) = delete;
    Semihosting& operator=(const Semihosting&) = delete;

    // SYS_EXIT or SYS_EXIT_EXTENDED ended the run.
    struct Exit {
        int status;        // the board's exit status
        std::string words; // "SYS_EXIT_EXTENDED, ADP_Stopped_ApplicationExit, code 3"
        Picos at;
    };
    const std::optional<Exit>& exited() const { return exit_; }

  private:
    Cpu::BkptAction serve();
    uint32_t call(uint32_t operation, uint32_t r1);
    std::optional<std::vector<uint32_t>> block(uint32_t operation, uint32_t address, unsigned n);
    std::optional<std::string> bytes(uint32_t operation, uint32_t address, uint32_t n);
    uint32_t exit(uint32_t operation, uint32_t reason, std::optional<uint32_t> code);

    Cpu& cpu_;
    const Clock& clock_;
    Diagnostics& diagnostics_;
    Output output_;
    std::optional<Exit> exit_;
};

} // namespace board
