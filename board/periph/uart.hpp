// One UART: a transmitter (holding register or FIFO, a shifter timed by the baud
// generator), a receiver sampling its RX line at its own rate into a holding register
// or FIFO, the flags software polls and the interrupt line its masked status drives.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/interrupts.hpp"

#include <stdexcept> // base/regs.hpp throws std::logic_error without including its header

#include "base/regs.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace board {

class SysCtl;

namespace uart {
constexpr uint32_t BASE = 0x4000C000; // + index * 0x1000
constexpr uint32_t SIZE = 0x1000;

constexpr uint32_t DR = 0x000, RSR = 0x004, FR = 0x018, ILPR = 0x020, IBRD = 0x024, FBRD = 0x028,
                   LCRH = 0x02C, CTL = 0x030, IFLS = 0x034, IM = 0x038, RIS = 0x03C, MIS = 0x040,
                   ICR = 0x044, DMACTL = 0x048, NINEBITADDR = 0x0A4, NINEBITAMASK = 0x0A8,
                   PP = 0xFC0, CC = 0xFC8;

constexpr uint32_t FR_BUSY = 1u << 3, FR_RXFE = 1u << 4, FR_TXFF = 1u << 5, FR_RXFF = 1u << 6,
                   FR_TXFE = 1u << 7;
constexpr uint32_t LCRH_BRK = 1u << 0, LCRH_PEN = 1u << 1, LCRH_EPS = 1u << 2, LCRH_STP2 = 1u << 3,
                   LCRH_FEN = 1u << 4, LCRH_SPS = 1u << 7;
constexpr unsigned LCRH_WLEN_SHIFT = 5;
constexpr uint32_t CTL_UARTEN = 1u << 0, CTL_EOT = 1u << 4, CTL_HSE = 1u << 5, CTL_LBE = 1u << 7,
                   CTL_TXE = 1u << 8, CTL_RXE = 1u << 9;
constexpr uint32_t INT_RX = 1u << 4, INT_TX = 1u << 5, INT_RT = 1u << 6, INT_FE = 1u << 7,
                   INT_PE = 1u << 8, INT_BE = 1u << 9, INT_OE = 1u << 10, INT_EOT = 1u << 11;
constexpr uint32_t INT_ALL = 0x31FFF; // the bits IM, RIS, MIS and ICR have
constexpr uint32_t CC_SYSCLK = 0, CC_ALTCLK = 5;
// a received word's error bits in DR, and the same four in RSR from bit 0
constexpr uint32_t DR_FE = 1u << 8, DR_PE = 1u << 9, DR_BE = 1u << 10, DR_OE = 1u << 11;
constexpr unsigned DR_ERROR_SHIFT = 8;
constexpr uint32_t RSR_FE = 1u << 0, RSR_PE = 1u << 1, RSR_BE = 1u << 2, RSR_OE = 1u << 3;
constexpr unsigned IFLS_RX_SHIFT = 3;

constexpr uint32_t FR_RESET = 0x90, CTL_RESET = 0x300, IFLS_RESET = 0x12;
constexpr unsigned FIFO_DEPTH = 16;
// The receive time-out: this many bit periods of an idle line with data waiting.
constexpr unsigned RX_TIMEOUT_BITS = 32;

// The levels of one character on a line, bit n of the result its bit n: the start bit (0),
// the low `dataBits` of `byte` LSB first, the parity bit ('N' none, 'E', 'O', stick '1' or
// '0') and the stop bits (1).
uint32_t frameLevels(uint8_t byte, unsigned dataBits, char parity, unsigned stopBits);
} // namespace uart

namespace uart {
// A FIFO of at most FIFO_DEPTH entries, in place: the flags are polled for every
// character, and a ring's fill is one subtraction. The model never pushes past
// its capacity (a full FIFO drops the byte or the word before it gets here).
template <class T> class Fifo {
  public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const T& front() const { return slots_[head_]; }
    void push_back(T v) {
        if (size_ == FIFO_DEPTH) return;
        slots_[(head_ + size_) % FIFO_DEPTH] = v;
        ++size_;
    }
    void pop_front() {
        head_ = (head_ + 1) % FIFO_DEPTH;
        --size_;
    }
    void clear() { head_ = size_ = 0; }

  private:
    std::array<T, FIFO_DEPTH> slots_{};
    size_t head_ = 0, size_ = 0;
};
} // namespace uart

class Uart : public Peripheral {
  public:
    struct LineConfig {
        double baud; // 0 when the divisor is invalid or the clock is off
        unsigned dataBits;
        char parity; // 'N', 'E', 'O', or stick parity '1' / '0'
        unsigned stopBits;
        bool fifo;
        uint32_t clockHz;
        uint32_t cc;
        bool enabled; // UARTEN and TXE
    };

    // `irq`: the number of the interrupt line the UART drives.
    Uart(unsigned index, unsigned irq, Clock& clock, const SysCtl& sysctl,
         Diagnostics& diagnostics);

    std::string_view name() const override { return name_; }
    // An absent port (a board option, through SysCtl) reads 0 and ignores
    // writes, and each access by the firmware is a guest error.
    uint32_t peek(uint32_t offset) const override { return absent() ? 0 : regs_.peek(offset); }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void writeLanes(uint32_t offset, uint32_t merged, uint32_t lanes) override {
        write(offset, absent() ? merged : regs_.laneValue(offset, merged, lanes));
    }
    std::string_view regName(uint32_t offset) const override { return regs_.name(offset); }
    // an absent port answers every offset with its guest error, none with a fault
    bool decodes(uint32_t offset) const override { return regs_.decodes(offset) || absent(); }
    // A DR read takes a word from the receive FIFO: the next read may differ.
    bool readActs(uint32_t offset) const override { return offset == uart::DR && !rx_.empty(); }
    void reset() override;

    // Asserted while MIS is not zero.
    InterruptLine& interruptLine() { return irq_; }

    // The registers this model decodes, in offset order.
    static std::span<const RegDef<Uart>> registers();

    // One character as the TX line carried it: bit n (0 the start bit, then the data bits
    // LSB first, the parity bit if any, the stop bits) is `(levels >> n) & 1` from
    // `edge(n)` on; the line idles high before `start` and from `edge(bits)` on.
    struct Character {
        Picos start = 0;
        Picos frame = 0; // the whole character, start bit to the last stop bit's end
        unsigned bits = 0;
        uint32_t levels = 0;
        uint8_t byte = 0;
        Picos edge(unsigned n) const {
            return start + static_cast<Picos>(static_cast<unsigned __int128>(frame) * n / bits);
        }
    };

    // Each byte as its stop bit ends; `character()` is then that byte's time on the line.
    void setTxSink(std::function<void(uint8_t)> sink) { sink_ = std::move(sink); }
    const Character& character() const { return onLine_; }

    // The RX line: a sender's character from its start bit (now) to the end of its last
    // stop bit. The line idles high between characters; characters come in time order,
    // none overlapping (time starting again at a power-on).
    void rxCharacter(const Character& c);

    // What the receiver made of the line: the words it completed (lost ones too), those
    // with a framing error (a break aside), a parity error or a break, those an overrun
    // lost, and when the last was sampled.
    struct Received {
        uint64_t words = 0, framing = 0, parity = 0, breaks = 0, lost = 0;
        Picos lastAt = 0;
    };
    const Received& received() const { return received_; }

    LineConfig line() const;
    const std::string& sent() const { return sent_; }
    Picos lastByteAt() const { return lastByteAt_; }
    unsigned index() const { return index_; }
    bool absent() const; // the chip has no such port (PP bit clear)
    bool transmitting() const { return shifting_; }
    Picos frameTime() const; // one character on the line at the latched settings

  private:
    // IBRD, FBRD and LCRH as the last LCRH write loaded them: what the line runs on
    struct Latched {
        uint32_t ibrd = 0, fbrd = 0, lcrh = 0;
    };
    // What every character's timing and levels take from the latched settings,
    // worked out at each load rather than each character; the frame's time is
    // kept for the clock rate and divider it was last worked out at.
    struct Framing {
        unsigned bits = 0, dataBits = 0, stopBits = 0;
        char parity = 'N';
        mutable uint32_t hz = 0;
        mutable unsigned clkDiv = 0;
        mutable Picos frame = 0;
    };

    // A character being received, with the settings latched when its start bit was seen.
    struct Reception {
        Picos start = 0;
        unsigned __int128 bitNumerator = 0; // a bit lasts bitNumerator / bitDenominator ps
        uint64_t bitDenominator = 1;
        uint32_t lcrh = 0;
        Picos sample(unsigned halfBits) const; // the middle of half-bit `halfBits` (odd)
    };
    struct LevelChange {
        Picos at;
        bool level;
    };

    // register hooks
    uint32_t flags(uint32_t stored) const;
    uint32_t maskedInterrupts(uint32_t stored) const;
    uint32_t receiveWord(uint32_t stored) const;
    uint32_t receiveStatus(uint32_t stored) const;
    void readReceiveData();
    void clearReceiveStatus(uint32_t value, uint32_t before);
    void writeIm(uint32_t value, uint32_t before);
    void writeDr(uint32_t value, uint32_t before);
    void writeLcrh(uint32_t value, uint32_t before);
    void warnReprogrammedOnLine(uint32_t value);
    void writeCtl(uint32_t value, uint32_t before);
    void clearInterrupts(uint32_t value, uint32_t before);
    void writeCc(uint32_t value, uint32_t before);
    template <uint32_t Offset> void writeReadOnly(uint32_t value, uint32_t before);
    std::string absentAccess(uint32_t offset) const;
    // behaviour
    uint32_t reg(uint32_t offset) const { return regs_.stored(offset); }
    unsigned capacity() const;
    uint32_t clockHz() const;
    unsigned frameBits() const { return framing_.bits; }
    Picos frameTimeAt(uint32_t hz, uint32_t ctl) const; // with a clock and a divisor
    void latch(const Latched& settings);
    uint32_t levelsOf(uint8_t byte) const;
    void raise(uint32_t bits);
    void lower(uint32_t bits);
    void updateLine() { irq_.set(maskedInterrupts(0) != 0); }
    unsigned txLevel() const;
    unsigned rxLevel() const;
    // time
    void startShifter();
    void shifterDone();
    // the receiver
    bool canReceive() const;
    void pruneLine(Picos upTo);
    bool rxLevelAt(Picos t) const;
    std::optional<Picos> rxNextChange(Picos from, bool level) const;
    void hunt();
    void startBitChecked();
    void characterReceived();
    void armReceiveTimeout(Picos at);
    void cancelReceiveTimeout();
    void receiveTimedOut();

    unsigned index_;
    std::string name_;
    Clock& clock_;
    const SysCtl& sysctl_;
    Diagnostics& diagnostics_;
    RegisterFile<Uart> regs_;
    // the stored bits the transmitter and the interrupt line look at for every
    // character, where the file keeps them for its life
    uint32_t& ris_;
    const uint32_t &im_, &ctl_, &cc_, &ifls_;
    Latched latched_;
    Framing framing_;

    uart::Fifo<uint8_t> tx_;
    bool shifting_ = false;
    Character onLine_; // timed from the shifter's start at the settings latched then
    std::optional<Clock::EventId> endOfCharacter_; // the shifter's pending event
    std::string sent_;
    Picos lastByteAt_ = 0;
    std::function<void(uint8_t)> sink_;

    InterruptLine irq_;
    // The RX line, as the characters put on it say: its level before the first change
    // kept, the changes, and how far it is known (idle high beyond).
    bool rxBefore_ = true;
    std::deque<LevelChange> rxLine_;
    Picos rxKnown_ = 0;
    // The receiver: the words waiting (data and error bits), the errors RSR shows, the
    // character under way and the event it waits for, a break that must end (the line
    // high again) before the next start bit counts, and an overrun the next word carries.
    uart::Fifo<uint16_t> rx_;
    uint32_t rsr_ = 0;
    Reception reception_;
    std::optional<Clock::EventId> rxEvent_;
    std::optional<Clock::EventId> rxTimeout_;
    bool rxAwaitMark_ = false;
    bool rxOverrun_ = false;
    Received received_;
};

} // namespace board
