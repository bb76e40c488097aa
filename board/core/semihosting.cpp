/*
 * Serves the firmware's semihosting requests, made with a BKPT instruction, so that it can print,
 * read the time and end the run. The constructor hooks the CPU's breakpoint callback; serve takes
 * the operation from R0 and its argument from R1, and call's result goes back into R0. Arguments
 * that lie in guest memory are fetched through block and bytes, which report a bad address
 * themselves, so callers only return an error value or stop. An exit request fills exit_, which
 * makes serve ask the CPU to stop. Times come from the board's clock, not from the host.
 */
#include "core/semihosting.hpp"

#include "base/memory_map.hpp"
#include "base/text.hpp"

#include <map>
#include <tuple>
#include <vector>

namespace board {

using namespace semihosting;

namespace {

constexpr uint32_t kFailed = 0xFFFFFFFF; // -1, the convention's error result
// The BKPT immediate that marks a semihosting call on Thumb cores; any other is answered
// NotServed.
constexpr uint8_t kSemihostingImmediate = 0xAB;
constexpr uint32_t kLongestString = 1 << 20; // a SYS_WRITE0 without its NUL ends here

// Used only for the text of diagnostics and exits. It also holds operations that call doesn't
// serve, so that their diagnostics can name them.
const std::map<uint32_t, const char*>& names() {
    static const std::map<uint32_t, const char*> table = {{SYS_OPEN, "SYS_OPEN"},
                                                          {SYS_CLOSE, "SYS_CLOSE"},
                                                          {SYS_WRITEC, "SYS_WRITEC"},
                                                          {SYS_WRITE0, "SYS_WRITE0"},
                                                          {SYS_WRITE, "SYS_WRITE"},
                                                          {SYS_READ, "SYS_READ"},
                                                          {SYS_READC, "SYS_READC"},
                                                          {SYS_ISERROR, "SYS_ISERROR"},
                                                          {SYS_ISTTY, "SYS_ISTTY"},
                                                          {SYS_SEEK, "SYS_SEEK"},
                                                          {SYS_FLEN, "SYS_FLEN"},
                                                          {SYS_TMPNAM, "SYS_TMPNAM"},
                                                          {SYS_REMOVE, "SYS_REMOVE"},
                                                          {SYS_RENAME, "SYS_RENAME"},
                                                          {SYS_CLOCK, "SYS_CLOCK"},
                                                          {SYS_TIME, "SYS_TIME"},
                                                          {SYS_SYSTEM, "SYS_SYSTEM"},
                                                          {SYS_ERRNO, "SYS_ERRNO"},
                                                          {SYS_GET_CMDLINE, "SYS_GET_CMDLINE"},
                                                          {SYS_HEAPINFO, "SYS_HEAPINFO"},
                                                          {SYS_EXIT, "SYS_EXIT"},
                                                          {SYS_EXIT_EXTENDED, "SYS_EXIT_EXTENDED"},
                                                          {SYS_ELAPSED, "SYS_ELAPSED"},
                                                          {SYS_TICKFREQ, "SYS_TICKFREQ"}};
    return table;
}

// An operation missing from the table is shown by its number alone.
std::string nameOf(uint32_t operation) {
    auto it = names().find(operation);
    return "operation " + hexWord(operation) +
           (it == names().end() ? "" : " (" + std::string(it->second) + ")");
}

bool inMemory(uint64_t address, uint64_t n) {
    return inSram(address, n) || inFlash(address, n);
}

} // namespace

Semihosting::Semihosting(Cpu& cpu, const Clock& clock, Diagnostics& diagnostics, Output output)
    : cpu_(cpu), clock_(clock), diagnostics_(diagnostics), output_(std::move(output)) {
    // The callback captures this, so the object must stay alive and in place for as long as the
    // CPU can call it.
    cpu_.onBkpt([this](uint8_t immediate) {
        return immediate == kSemihostingImmediate ? serve() : Cpu::BkptAction::NotServed;
    });
}

Cpu::BkptAction Semihosting::serve() {
    uint32_t result = call(cpu_.reg(Reg::R0), cpu_.reg(Reg::R1));
    // R0 is overwritten after every served operation, so call must return something even where the
    // convention defines no result.
    cpu_.setReg(Reg::R0, result);
    return exit_ ? Cpu::BkptAction::ServedStop : Cpu::BkptAction::Served;
}

// A parameter block's words; a block outside memory is the firmware's error.
std::optional<std::vector<uint32_t>> Semihosting::block(uint32_t operation, uint32_t address,
                                                        unsigned n) {
    std::optional<std::string> b = bytes(operation, address, 4 * n);
    if (!b) return std::nullopt;
    std::vector<uint32_t> words(n);
    // Words are little-endian: bytes 78 56 34 12 give 0x12345678. The inner cast to uint8_t
    // matters where char is signed, since 0x80 would otherwise be sign-extended and set the bits
    // of the higher bytes too.
    for (size_t i = 0; i < 4 * n; ++i)
        words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>((*b)[i])) << (8 * (i % 4));
    return words;
}

// Zero bytes succeed with an empty string whatever the address, so a caller must tell that from
// nullopt, which means the range was unreadable and has been reported. A failed range check and an
// out_of_range from readMemory end in the same report.
std::optional<std::string> Semihosting::bytes(uint32_t operation, uint32_t address, uint32_t n) {
    if (n == 0) return std::string();
    if (inMemory(address, n)) {
        try {
            std::vector<uint8_t> raw = cpu_.readMemory(address, n);
            return std::string(raw.begin(), raw.end());
        } catch (const std::out_of_range&) { // a flash page never loaded
        }
    }
    diagnostics_.guestError("semihosting", nameOf(operation) + ": " + std::to_string(n) +
                                               " bytes at " + hexWord(address) +
                                               " are not in flash or SRAM");
    return std::nullopt;
}

uint32_t Semihosting::exit(uint32_t operation, uint32_t reason, std::optional<uint32_t> code) {
    // an application's own exit gives its code (SYS_EXIT has none: 0); any other
    // reason, a run-time error or a trapped vector, is a failure
    bool application = reason == ADP_Stopped_ApplicationExit;
    // Only the low eight bits reach the status: code 257 gives status 1, while the text below
    // still says 257.
    int status = application ? static_cast<int>(code.value_or(0) & 0xFF) : 1;
    // at() throws for an operation missing from the table, so a new caller's operation must be
    // listed there.
    std::string words = names().at(operation) + std::string(", reason ") + hexWord(reason);
    if (application) words = names().at(operation) + std::string(", ADP_Stopped_ApplicationExit");
    if (code) words += ", code " + std::to_string(*code);
    // Setting exit_ is what turns serve's answer into ServedStop.
    exit_ = Exit{status, words, clock_.now()};
    return 0;
}

// Returns the new R0. What r1 means depends on the operation: the address of a parameter block,
// the address of the text itself, or for SYS_EXIT the reason as a plain value.
uint32_t Semihosting::call(uint32_t operation, uint32_t r1) {
    switch (operation) {
    case SYS_OPEN: {
        auto args = block(operation, r1, 3); // name, mode, length
        if (!args) return kFailed;
        auto [name, mode, length] = std::tuple((*args)[0], (*args)[1], (*args)[2]);
        std::optional<std::string> text = bytes(operation, name, length);
        if (!text) return kFailed;
        // The comparison covers exactly the length the firmware gave, so ':tt' must come with
        // length 3, without its NUL.
        if (*text != ":tt" || mode > 11) {
            diagnostics_.unimplemented("semihosting", "SYS_OPEN of '" + *text + "' (mode " +
                                                          std::to_string(mode) +
                                                          "): only ':tt' is served");
            return kFailed;
        }
        // The mode picks the stream: 0 to 3 is stdin, 4 to 7 stdout, 8 to 11 stderr. Mode 4, for
        // example, gives kStdout.
        return mode < 4 ? kStdin : mode < 8 ? kStdout : kStderr;
    }
    case SYS_CLOSE:
    case SYS_ISTTY: {
        auto args = block(operation, r1, 1);
        if (!args) return kFailed;
        uint32_t handle = (*args)[0];
        if (handle < kStdin || handle > kStderr) {
            diagnostics_.guestError("semihosting", nameOf(operation) + ": no open handle " +
                                                       std::to_string(handle));
            return kFailed;
        }
        // Each accepted handle counts as a terminal. Closing changes no state, so a closed handle
        // is still accepted afterwards.
        return operation == SYS_ISTTY ? 1 : 0;
    }
    case SYS_WRITEC: {
        std::optional<std::string> c = bytes(operation, r1, 1);
        if (c) output_(Stream::Out, *c);
        return operation; // the convention leaves r0 undefined: kept as it was
    }
    case SYS_WRITE0: {
        std::string text;
        // The length is unknown until the NUL, so the text is read byte by byte; a larger read
        // could run past the end of memory although the string ends before it. At an unreadable
        // byte the loop stops, and what was gathered so far is still output.
        for (uint32_t at = r1;; ++at) {
            std::optional<std::string> c = bytes(operation, at, 1);
            // The limit is tested after the read: 1048576 characters are kept, and the next byte
            // is read but dropped.
            if (!c || text.size() == kLongestString) break;
            if ((*c)[0] == '\0') break;
            text += *c;
        }
        output_(Stream::Out, text);
        return operation;
    }
    case SYS_WRITE: {
        auto args = block(operation, r1, 3); // handle, data, length
        if (!args) return kFailed;
        auto [handle, data, length] = std::tuple((*args)[0], (*args)[1], (*args)[2]);
        if (handle != kStdout && handle != kStderr) {
            diagnostics_.guestError("semihosting", "SYS_WRITE: handle " + std::to_string(handle) +
                                                       " is not open for writing");
            // SYS_WRITE returns the number of bytes not written, so failure here is the full
            // length rather than kFailed.
            return length; // none written
        }
        std::optional<std::string> text = bytes(operation, data, length);
        if (!text) return length;
        output_(handle == kStdout ? Stream::Out : Stream::Err, *text);
        return 0; // the bytes not written
    }
    case SYS_CLOCK:
        // Hundredths of a second: 2.5 s on the clock gives 250. The cast keeps the low 32 bits, so
        // the count wraps after about 497 days of board time.
        return static_cast<uint32_t>(clock_.now() / (kPicosPerSecond / 100));
    case SYS_TIME: // the run starts at the epoch, so that every run says the same
        return static_cast<uint32_t>(clock_.now() / kPicosPerSecond);
    case SYS_EXIT:
        // r1 is the reason itself here, whereas SYS_EXIT_EXTENDED passes the address of a block
        // with reason and code.
        return exit(operation, r1, std::nullopt);
    case SYS_EXIT_EXTENDED: {
        auto args = block(operation, r1, 2); // reason, code
        if (!args) return kFailed;
        return exit(operation, (*args)[0], (*args)[1]);
    }
    default:
        // The firmware sees -1 in R0, and exit_ is left as it was, so an unserved operation
        // doesn't itself request a stop.
        diagnostics_.unimplemented("semihosting", nameOf(operation) + " is not served");
        return kFailed;
    }
}

} // namespace board
