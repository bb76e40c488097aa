#include "trace/profile.hpp"

#include "base/memory_map.hpp"
#include "base/text.hpp"
#include "core/cpu.hpp"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace board {

std::string frameName(const std::string& symbol) {
    if (!symbol.starts_with("_Z")) return symbol;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !text) return symbol;
    std::string name = text.get();
    // the parameter list: the last balanced "(...)", which ends the name
    if (!name.empty() && name.back() == ')') {
        int depth = 0;
        // Scanning from the end matches nested parentheses: "f(void (*)(int))" is cut at the first
        // "(", leaving "f".
        for (size_t i = name.size(); i-- > 0;) {
            if (name[i] == ')') ++depth;
            if (name[i] == '(' && --depth == 0) {
                name.resize(i);
                break;
            }
        }
    }
    static constexpr std::string_view kAnonymous = "(anonymous namespace)::";
    for (size_t at; (at = name.find(kAnonymous)) != std::string::npos;)
        name.erase(at, kAnonymous.size());
    return name.empty() ? symbol : name;
}

// Bit 0 of a code address is the Thumb marker; it is cleared to compare with the executed pc.
Profile::Profile(const ElfImage& image, uint32_t resetPc, Namer namer)
    : resetPc_(resetPc & ~1u), namer_(std::move(namer)) {
    std::vector<const Symbol*> fns;
    for (const Symbol& s : image.symbols)
        if (s.function) fns.push_back(&s);
    for (size_t i = 0; i < fns.size(); ++i) {
        const Symbol& s = *fns[i];
        // a label typed as a function but without a size runs to the next one
        uint32_t high = s.size ? s.address + s.size
                               : (i + 1 < fns.size() ? fns[i + 1]->address : s.address + 2);
        if (high <= s.address) continue;
        // Only the preceding range is compared, and named() searches by halving, so the symbols
        // have to come in ascending address order. The first name at an address wins.
        if (!ranges_.empty() && ranges_.back().low == s.address) continue; // an alias
        // ranges_ and names_ grow in step here, so an index serves both. Names added later by
        // function() get indices from ranges_.size() up, which is how unnamed code is told apart.
        ranges_.push_back({s.address, high});
        names_.push_back(frameName(s.name));
    }
}

void Profile::attach(Cpu& cpu) {
    cpu.observeInstructions([this, &cpu](uint32_t pc, unsigned size, uint64_t cycle) {
        step(pc, size, cycle, cpu.reg(Reg::Lr), cpu.ipsr());
    });
}

uint32_t Profile::named(uint32_t pc) const {
    // The search finds the first range starting above pc; the one before it is the sole candidate,
    // and pc may still lie past its end.
    auto it = std::ranges::upper_bound(ranges_, pc, {}, &Range::low);
    if (it == ranges_.begin()) return kUnnamed;
    --it;
    return pc < it->high ? static_cast<uint32_t>(it - ranges_.begin()) : kUnnamed;
}

uint32_t Profile::function(uint32_t pc) {
    if (uint32_t f = named(pc); f != kUnnamed) return f;
    // Each unnamed address keeps the index it got first, so repeated visits do not add names.
    auto it = unnamed_.find(pc);
    if (it != unnamed_.end()) return it->second;
    std::string name = namer_ ? namer_(pc) : std::string();
    // the ROM region runs up to SRAM's: no other code lies between them
    if (name.empty())
        name = (pc >= kRomBaseAddress && pc < kSramBase ? "rom@" : "pc@") + hexWord(pc);
    names_.push_back(name);
    return unnamed_.emplace(pc, static_cast<uint32_t>(names_.size() - 1)).first->second;
}

// Code without a symbol belongs to the frame that entered it: its extent is unknown.
bool Profile::within(uint32_t fn, uint32_t pc) const {
    uint32_t at = named(pc);
    // An address without a symbol counts as inside any unnamed frame, but not inside a named one.
    return at == kUnnamed ? fn >= ranges_.size() : at == fn;
}

void Profile::push(uint32_t fn, uint32_t ret, bool handler, uint32_t savedIpsr) {
    stack_.push_back({fn, ret, handler, savedIpsr});
    // depthNodes_ is one longer than stack_, its first entry being the root, so back() is the
    // parent even for the outermost frame.
    auto key = std::make_pair(depthNodes_.back(), fn);
    auto it = children_.find(key);
    if (it == children_.end()) {
        nodes_.push_back({depthNodes_.back(), fn});
        it = children_.emplace(key, static_cast<uint32_t>(nodes_.size() - 1)).first;
    }
    depthNodes_.push_back(it->second);
}

void Profile::resize(size_t depth) {
    stack_.resize(depth);
    depthNodes_.resize(depth + 1);
}

void Profile::replaceTop(uint32_t fn) {
    // Copied before resize() destroys it: the new function inherits the return address, so its
    // return still lands in the original caller.
    Frame top = stack_.back();
    resize(stack_.size() - 1);
    push(fn, top.ret, top.handler, top.savedIpsr);
}

// The innermost handler's index, or 0. The searches in follow() stop there, so a jump inside a
// handler cannot unwind into the code it interrupted.
size_t Profile::floor() const {
    for (size_t d = stack_.size(); d-- > 0;)
        if (stack_[d].handler) return d;
    return 0;
}

void Profile::follow(uint32_t pc, uint32_t lr, uint32_t ipsr) {
    if (pc == resetPc_ || stack_.empty()) {
        resize(0);
        return push(function(pc), kNoReturn, false, 0);
    }
    if (ipsr != prevIpsr_) {
        // back to what a handler interrupted, or a handler entered on top
        size_t d = stack_.size();
        while (d-- > 0 && !(stack_[d].handler && stack_[d].savedIpsr == ipsr)) {
        }
        // The loop runs d past 0 to SIZE_MAX when no handler frame saved this ipsr, which marks a
        // new entry. A match at d instead drops that handler and everything above it.
        if (d == SIZE_MAX) return push(function(pc), kNoReturn, true, prevIpsr_);
        resize(d);
        if (stack_.empty()) return push(function(pc), kNoReturn, false, 0);
    }
    uint32_t ret = lr & ~1u;
    // A call leaves in lr the address after itself: a 4-byte call at 0x1000 gives ret 0x1004. If
    // pc is also 0x1004, execution merely went on in sequence.
    if (ret == prevPc_ + prevSize_ && pc != ret) return push(function(pc), ret, false, 0);
    if (pc == stack_.back().ret) return resize(stack_.size() - 1);
    if (within(stack_.back().function, pc)) return;
    size_t low = floor();
    for (size_t d = stack_.size() - 1; d-- > low;) // a return past frames that tail-called
        if (stack_[d + 1].ret == pc) return resize(d + 1);
    // Tried after the return addresses: control landed inside a function further down, whose frame
    // is kept while those above it go.
    for (size_t d = stack_.size() - 1; d-- > low;)
        if (within(stack_[d].function, pc)) return resize(d + 1);
    replaceTop(function(pc)); // a tail call, or a jump into code of another function
}

// The last instruction's own cycle and the rounds a fast-forward skipped after it.
void Profile::spend(uint64_t cycles) {
    if (cycles == 0) return;
    nodes_[depthNodes_.back()].cycles += 1;
    rounds_.expand(cycles - 1, [this](uint32_t n, uint64_t c) { nodes_[n].cycles += c; });
}

void Profile::step(uint32_t pc, unsigned size, uint64_t cycle, uint32_t lr, uint32_t ipsr) {
    // Has to precede follow(), since depthNodes_.back() still names the previous instruction's
    // node here.
    if (started_) spend(cycle > lastCycle_ ? cycle - lastCycle_ : 0);
    // most instructions stay in the function on top: no call, no return, no exception
    bool stays = started_ && ipsr == prevIpsr_ && pc >= topLow_ && pc < topHigh_ &&
                 pc != stack_.back().ret && (lr & ~1u) != prevPc_ + prevSize_;
    if (!stays) {
        follow(pc, lr, ipsr);
        uint32_t top = stack_.back().function;
        // An unnamed top gets the empty range 0 to 0, so the shortcut above fails and each of its
        // instructions goes through follow().
        topLow_ = top < ranges_.size() ? ranges_[top].low : 0;
        topHigh_ = top < ranges_.size() ? ranges_[top].high : 0;
    }
    if (!started_) nodes_[depthNodes_.back()].cycles += cycle; // counted before the first
    started_ = true;
    rounds_.step(pc, depthNodes_.back());
    prevPc_ = pc;
    prevSize_ = size;
    prevIpsr_ = ipsr;
    lastCycle_ = cycle;
}

void Profile::finish(uint64_t totalCycles) {
    if (started_ && totalCycles > lastCycle_) spend(totalCycles - lastCycle_);
    // The maximum keeps the count from moving back if the total is below the last step's cycle.
    lastCycle_ = std::max(lastCycle_, totalCycles);
}

uint64_t Profile::total() const {
    uint64_t sum = 0;
    for (const Node& n : nodes_) sum += n.cycles;
    return sum;
}

std::string Profile::folded() const {
    std::vector<std::string> stacks(nodes_.size());
    std::vector<std::pair<std::string, uint64_t>> lines;
    for (size_t i = 1; i < nodes_.size(); ++i) { // a parent is always made before its children
        const Node& n = nodes_[i];
        // a frame's name escaped: a line end in it would forge a line of the file
        stacks[i] =
            (n.parent ? stacks[n.parent] + ";" : std::string()) + printable(names_[n.function]);
        if (n.cycles) lines.emplace_back(stacks[i], n.cycles);
    }
    std::ranges::sort(lines);
    std::string out;
    for (const auto& [stack, cycles] : lines) out += stack + " " + std::to_string(cycles) + "\n";
    return out;
}

} // namespace board
