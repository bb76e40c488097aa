// A GDB remote-protocol server for the virtual board: breakpoints, watchpoints,
// stepping, registers (the core's and the FPU's) and memory of the running
// image, and monitor commands, over one TCP connection on the loopback
// interface at a time.
#pragma once

#include "debug/packet_reader.hpp"
#include "machine/machine.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace board {

class GdbServer {
  public:
    // How a session ended:
    //   Exited    the program came to its end: parked, locked up or out of time
    //             (GDB heard a W reply, or left after the end)
    //   Killed    GDB killed the run before its end
    //   Detached  GDB detached before the end; the image ran on to it
    //   HungUp    the client went away before the end; as a detach, the image
    //             ran on to its end without breakpoints
    enum class End { Exited, Killed, Detached, HungUp };
    struct Outcome {
        End end;
        RunResult run; // how the run ended; for Killed, the core where the kill found it
    };
    // Where the server says what the client does not hear: a client turned away.
    using Log = std::function<void(std::string_view)>;

    // The core polls the connection this often during a continue, so that
    // Ctrl-C stops it promptly (at this many instructions of the image).
    static constexpr uint64_t kPollInstructions = 4096;
    // Watchpoints at once: the DWT's comparators.
    static constexpr size_t kComparators = 4;
    // Flash's erase unit, as the chip erases it (the board maps it in smaller pages).
    static constexpr uint32_t kEraseBlock = 16 * 1024;

    explicit GdbServer(Machine& machine, Log log = {});
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and returns the port.
    // Throws std::runtime_error with one line, the errno's words at its end.
    uint16_t listen(uint16_t port);

    // Serves one session: waits until a client speaks the protocol (connections
    // that close or stay silent meanwhile are no session), turns away any other
    // client while it lasts, and returns how it ended.
    Outcome serve();

    // The answer to one packet's payload (without $ and checksum), empty where
    // the packet gets none. Public so the protocol can be tested without a socket;
    // a monitor command's output goes out in O packets before the answer, which
    // takeOutput() hands over (serve() sends them).
    std::string handle(std::string_view packet);
    std::vector<std::string> takeOutput() { return std::exchange(output_, {}); }
    bool finished() const { return ending_ != Ending::None; }

  private:
    enum class Ending { None, Exited, Killed, Detached };

    std::string readMemory(uint32_t address, uint32_t length);
    std::string writeMemory(std::string_view args);
    std::string breakpoint(std::string_view args, bool insert);
    std::string registers();
    std::string writeRegisters(std::string_view hex);
    std::string readRegister(std::string_view args);
    std::string writeRegister(std::string_view args);
    std::string features(std::string_view args);
    std::string memoryMap(std::string_view args);
    std::string flashErase(std::string_view args);
    std::string flashWrite(std::string_view args);
    std::string flashDone();
    std::string watchpoint(char type, std::string_view args, bool insert);
    bool watchAccess(uint32_t address, unsigned size, bool write);
    void armWatches();
    std::string monitor(std::string_view hex);
    std::string stopReply() const;
    std::string resume(bool step);               // runs and answers with the stop reply
    std::string vCont(std::string_view actions); // the first action: resume's
    bool ended() const;                          // the program came to its end and cannot leave it
    RunResult stoppedHere() const;
    void runOn();

    // ---- the connection ----
    void waitForClient();
    struct Leaving {
        int fd;
        PacketReader reader;
        std::chrono::steady_clock::time_point until;
    };
    static constexpr auto kLeaveTime = std::chrono::milliseconds(500);
    // Connections held at once before the oldest is closed: silent ones waiting
    // for a first packet, and those being turned away. Out of descriptors, the
    // listening socket rests a moment instead of waking every poll.
    static constexpr size_t kMaxWaiting = 8, kMaxLeaving = 8;
    static constexpr auto kAcceptRest = std::chrono::milliseconds(100);
    bool listening(std::chrono::steady_clock::time_point now) const;
    int msToListen(std::chrono::steady_clock::time_point now) const;
    int acceptOne(bool* outOfFiles = nullptr); // a new connection, or -1
    void turnAway(int fd);
    bool answerLeaving(Leaving& l);
    void closeLeaving();
    void receive(bool wait); // reads what arrived, or with `wait` blocks until something does
    void acceptAndTurnAway();
    void pollDuringRun();
    bool takeInterrupt();
    void event(const PacketReader::Event& e);
    void sendRaw(std::string_view bytes);
    void sendPacket(std::string_view payload);

    Machine& machine_;
    Log log_;
    std::map<uint32_t, Cpu::ExecuteId> breakpoints_; // each with its hook
    // A comparator as Z2 (write), Z3 (read) or Z4 (access) set it.
    struct Watch {
        char type;
        uint32_t address, length;
        bool operator==(const Watch&) const = default;
    };
    std::vector<Watch> watches_;
    struct WatchHit {
        char type;
        uint32_t address; // the first watched byte the access touched
    };
    std::optional<WatchHit> watchHit_;    // of the last stop
    std::optional<uint64_t> passWatchAt_; // the cycle count a resume from a watch stop began at
    std::vector<std::string> output_;     // O packets to send before the reply
    // flash's erase blocks erased since the last vFlashDone: only they take writes
    std::vector<bool> erased_;
    std::optional<RunResult> last_;
    int listenFd_ = -1;
    std::chrono::steady_clock::time_point acceptAgainAt_{};
    int fd_ = -1;
    PacketReader reader_;
    std::deque<PacketReader::Event> queue_; // what the client sent, not yet handled
    std::vector<Leaving> leaving_;          // clients turned away, told why until they leave
    std::string lastFrame_;                 // sent again when the client NAKs it
    bool ackMode_ = true;
    bool lost_ = false;
    bool interrupted_ = false, hit_ = false, interruptAtFirstPoll_ = false;
    int signal_ = 5;        // of the last stop: SIGTRAP, or SIGINT after Ctrl-C
    bool bkptHalt_ = false; // the last stop was at a BKPT of the image's
    Ending ending_ = Ending::None;
};

} // namespace board
