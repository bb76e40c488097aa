// The instructions a fast-forward stood for. The core skips whole rounds of a
// polling or fault loop by moving its cycle count on; an observer sees that as
// a jump in the cycle between two instructions. The round is the last stretch of
// instructions that ends where it began, so its steps are the last L seen, L the
// distance back to the previous visit of the instruction that skipped.
#pragma once

#include <cstdint>
#include <vector>

namespace board {

template <typename Tag> class Rounds {
  public:
    // How far back a round is looked for: a polling loop is a handful of
    // instructions, a fault loop's round a few dozen.
    static constexpr size_t kWindow = 4096;

    Rounds() : ring_(kWindow) {}

    // One instruction: its address and what the observer keeps for it.
    void step(uint32_t pc, Tag tag) {
        ring_[next_ % kWindow] = {pc, tag};
        ++next_;
    }

    // `extra` cycles beyond its own went with the last instruction: calls
    // `fn(tag, times)` for each instruction of the round they stand for, or once
    // with the last instruction and all of them when no round fits.
    template <typename Fn> void expand(uint64_t extra, Fn&& fn) const {
        if (extra == 0 || next_ == 0) return;
        const Entry& last = at(1);
        size_t depth = next_ < kWindow ? static_cast<size_t>(next_) : kWindow;
        for (size_t back = 2; back <= depth; ++back) {
            if (at(back).pc != last.pc) continue;
            uint64_t length = back - 1;
            if (extra % length != 0) break;
            for (size_t i = 1; i <= length; ++i) fn(at(i).tag, extra / length);
            return;
        }
        fn(last.tag, extra);
    }

  private:
    struct Entry {
        uint32_t pc = 1; // never an instruction address
        Tag tag{};
    };
    const Entry& at(size_t back) const { return ring_[(next_ - back) % kWindow]; }

    std::vector<Entry> ring_;
    uint64_t next_ = 0;
};

} // namespace board
