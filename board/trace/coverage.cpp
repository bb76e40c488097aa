/*
 * Turns a program's DWARF line table into a map from halfword addresses to source lines, counts
 * executed instructions against it and prints the result as lcov text. readLineTable drives a
 * Reader over the compile units, and the LineTable it returns sizes the counters of a Coverage.
 * After attach, step receives the executed instructions in order, and rounds_ fills the gaps in
 * the cycle count with the steps skipped there. Call finish with the run's total before reading
 * executions or tracefile, or a gap after the last step is missing from the counts.
 */
#include "trace/coverage.hpp"

#include "base/text.hpp"

#include "core/cpu.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace board {

namespace {

// The file and its libdw handle, closed together however reading ends.
class DwarfFile {
  public:
    // A failed open leaves fd_ negative and dwarf_ null. Nothing is thrown here; get() returns
    // null and readLineTable reports it through its empty table.
    explicit DwarfFile(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          dwarf_(fd_ < 0 ? nullptr : dwarf_begin(fd_, DWARF_C_READ)) {}
    ~DwarfFile() {
        // The libdw handle goes first because it reads through the descriptor, and dwarf_end
        // leaves closing that descriptor to its owner.
        if (dwarf_) dwarf_end(dwarf_);
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would end the same handle and close the same descriptor twice.
    DwarfFile(const DwarfFile&) = delete;
    DwarfFile& operator=(const DwarfFile&) = delete;
    Dwarf* get() const { return dwarf_; }

  private:
    // Declared before dwarf_, whose initialiser uses it.
    int fd_;
    Dwarf* dwarf_;
};

// "src/a.c" compiled in "/work" becomes "/work/src/a.c". A null or empty name gives an empty
// string, and a relative one stays relative when the unit has no directory.
std::string absolute(const char* file, const char* compDir) {
    std::string f = file ? file : "";
    if (f.empty() || f[0] == '/' || !compDir) return f;
    return std::string(compDir) + "/" + f;
}

// Whether [from, to) is non-empty and lies wholly inside one segment. Address 0 is refused even if
// a segment starts there. The segment's end is computed in 64 bits so that it cannot wrap at the
// top of the address space.
bool loaded(const ElfImage& image, uint64_t from, uint64_t to) {
    if (from == 0 || to <= from) return false;
    return std::ranges::any_of(image.segments, [&](const Segment& s) {
        return from >= s.vaddr && to <= uint64_t{s.vaddr} + s.memsz;
    });
}

// Collects rows and functions unit by unit. finish must come once, after the last unit, since the
// table's base is the lowest address over all of them.
class Reader {
  public:
    Reader(LineTable& table, const ElfImage& image) : table_(table), image_(image) {}

    void unit(Dwarf_Die& cu) {
        Dwarf_Attribute attr;
        const char* compDir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
        lines(cu, compDir);
        functions(cu, compDir);
    }

    // Rows to halfword slots: a row's code runs to the next row's address, and
    // a row with no code of its own (the next starts at the same address) joins
    // the instruction there.
    void finish() {
        if (rows_.empty()) return;
        uint64_t low = UINT64_MAX, high = 0;
        for (const Range& r : rows_) {
            low = std::min(low, r.from);
            high = std::max(high, r.to);
        }
        table_.base = static_cast<uint32_t>(low);
        // Rounded up, so a range with an odd length still gets a slot for its last byte.
        table_.at.assign(static_cast<size_t>((high - low + 1) / 2), {});
        for (const Range& r : rows_) {
            for (uint64_t a = r.from; a < std::max(r.to, r.from + 2); a += 2) {
                auto& slot = table_.at[static_cast<size_t>((a - low) / 2)];
                if (std::ranges::find(slot, r.line) == slot.end()) slot.push_back(r.line);
            }
        }
    }

  private:
    // Half-open, and `to` may equal `from`. `line` is an index in table_.lines, not a source line
    // number.
    struct Range {
        uint64_t from, to;
        uint32_t line;
    };

    uint32_t file(const std::string& path) {
        // The size before the push is the index the new path will have, so the map and the vector
        // must grow together.
        auto [it, fresh] = files_.try_emplace(path, static_cast<uint32_t>(table_.files.size()));
        if (fresh) table_.files.push_back(path);
        return it->second;
    }

    uint32_t line(uint32_t f, uint32_t n) {
        auto [it, fresh] = lines_.try_emplace({f, n}, static_cast<uint32_t>(table_.lines.size()));
        if (fresh) table_.lines.push_back({f, n});
        return it->second;
    }

    void lines(Dwarf_Die& cu, const char* compDir) {
        Dwarf_Lines* rows = nullptr;
        size_t n = 0;
        if (dwarf_getsrclines(&cu, &rows, &n) != 0) return;
        // A row's extent needs its successor, so the last row is never stored. An end-of-sequence
        // row is skipped too: it marks where code stops, and the row after it belongs to other
        // code. Line number 0 means code with no source line.
        for (size_t i = 0; i + 1 < n; ++i) {
            Dwarf_Line* row = dwarf_onesrcline(rows, i);
            Dwarf_Line* next = dwarf_onesrcline(rows, i + 1);
            bool end = false;
            Dwarf_Addr from = 0, to = 0;
            int number = 0;
            if (!row || !next || dwarf_lineendsequence(row, &end) != 0 || end ||
                dwarf_lineaddr(row, &from) != 0 || dwarf_lineaddr(next, &to) != 0 ||
                dwarf_lineno(row, &number) != 0 || number <= 0)
                continue;
            // Tested with at least one halfword, as finish gives an empty row that much; loaded
            // would refuse the empty range itself.
            if (!loaded(image_, from, std::max<uint64_t>(to, from + 2))) continue;
            std::string path = absolute(dwarf_linesrc(row, nullptr, nullptr), compDir);
            rows_.push_back({from, to, line(file(path), static_cast<uint32_t>(number))});
        }
    }

    // Subprograms with code of their own, wherever they are nested (namespaces, classes).
    void functions(Dwarf_Die& parent, const char* compDir) {
        // One DIE is reused for the whole walk, overwritten by its next sibling; the recursion has
        // its own.
        Dwarf_Die child;
        if (dwarf_child(&parent, &child) != 0) return;
        do {
            int tag = dwarf_tag(&child);
            if (tag == DW_TAG_subprogram) function(child, compDir);
            if (tag == DW_TAG_namespace || tag == DW_TAG_class_type ||
                tag == DW_TAG_structure_type || tag == DW_TAG_subprogram)
                functions(child, compDir);
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    void function(Dwarf_Die& die, const char* compDir) {
        Dwarf_Attribute attr;
        // The linkage name comes first because the symbol lookup below needs the name as the
        // symbol table spells it. The integrating lookup follows references to the abstract or
        // declaring DIE, where a concrete function often keeps its name.
        const char* name = dwarf_formstring(dwarf_attr_integrate(&die, DW_AT_linkage_name, &attr));
        if (!name) name = dwarf_diename(&die);
        const char* declFile = dwarf_decl_file(&die);
        int declLine = 0;
        dwarf_decl_line(&die, &declLine);
        if (!name || !declFile) return;
        Dwarf_Addr entry = 0, end = 0;
        const Symbol* s = image_.find(name);
        if (dwarf_lowpc(&die, &entry) != 0) {
            // a definition the compiler folded into another's code keeps no
            // address of its own here; its symbol has one
            if (dwarf_hasattr(&die, DW_AT_declaration) || dwarf_hasattr(&die, DW_AT_inline)) return;
            if (!s || !s->function) return;
            entry = s->address;
        }
        // Without a usable high address the symbol's size serves, provided the symbol starts at
        // this entry. Failing that, end equals entry and is widened to one halfword when stored.
        if (dwarf_highpc(&die, &end) != 0 || end <= entry)
            end = s && s->function && s->address == entry ? entry + s->size : entry;
        // The load test runs first, so a dropped function's address is not recorded in entries_.
        // Of several DIEs with one entry address, the first reached supplies the name and line.
        if (!loaded(image_, entry, entry + 2) || !entries_.insert(entry).second) return;
        table_.functions.push_back(
            {name, file(absolute(declFile, compDir)), static_cast<uint32_t>(std::max(declLine, 0)),
             static_cast<uint32_t>(entry), static_cast<uint32_t>(std::max(end, entry + 2))});
    }

    LineTable& table_;
    const ElfImage& image_;
    std::map<std::string, uint32_t> files_;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> lines_;
    std::vector<Range> rows_;
    std::set<Dwarf_Addr> entries_; // a function once, however many DIEs describe it
};

} // namespace

// The DIE of a unit sits just past its header, at offset + header, while next leads to the
// following unit. An unreadable file, one without DWARF and one whose rows all lie outside the
// loaded segments end in the same ElfError.
LineTable readLineTable(const std::string& path, const ElfImage& image) {
    LineTable table;
    Reader reader(table, image);
    DwarfFile file(path);
    if (file.get()) {
        Dwarf_Off offset = 0, next = 0;
        size_t header = 0;
        while (dwarf_nextcu(file.get(), offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die cu;
            if (dwarf_offdie(file.get(), offset + header, &cu)) reader.unit(cu);
            offset = next;
        }
        reader.finish();
    }
    if (table.at.empty())
        throw ElfError("corvale-board: " + path +
                       ": --coverage: no DWARF line information (built without -g?)");
    return table;
}

// table_ is initialised first, and the other sizes are read from it, not from the moved-from
// parameter. entryAt_ lets step find an entered function by one index instead of a search.
Coverage::Coverage(LineTable table)
    : table_(std::move(table)), counts_(table_.at.size(), 0), entries_(table_.functions.size(), 0),
      entryAt_(table_.at.size(), -1) {
    for (size_t i = 0; i < table_.functions.size(); ++i) {
        uint64_t slot = (uint64_t{table_.functions[i].entry} - table_.base) / 2;
        if (table_.functions[i].entry >= table_.base && slot < entryAt_.size())
            entryAt_[static_cast<size_t>(slot)] = static_cast<int32_t>(i);
    }
}

void Coverage::attach(Cpu& cpu) {
    // The callback holds `this`, so the object must stay in place for as long as the Cpu can call
    // it.
    cpu.observeInstructions([this](uint32_t pc, unsigned, uint64_t cycle) { step(pc, cycle); });
}

void Coverage::add(uint32_t pc, uint64_t times) {
    // An address below base wraps to a huge slot in the unsigned subtraction, hence the separate
    // comparison. Code without line information is ignored.
    uint64_t slot = (uint64_t{pc} - table_.base) / 2;
    if (pc >= table_.base && slot < counts_.size()) counts_[static_cast<size_t>(slot)] += times;
}

void Coverage::add(const Step& s, uint64_t times) {
    add(s.pc, times);
    if (s.entered >= 0) entries_[static_cast<size_t>(s.entered)] += times;
}

void Coverage::step(uint32_t pc, uint64_t cycle) {
    auto expand = [this](const Step& s, uint64_t n) { add(s, n); };
    // Consecutive cycles leave no gap; from 100 to 140 there are 39 to account for. This precedes
    // rounds_.step below because the gap lies before the current instruction, which must not yet
    // be part of the history being repeated.
    if (started_ && cycle > lastCycle_ + 1) rounds_.expand(cycle - lastCycle_ - 1, expand);
    started_ = true;
    lastCycle_ = cycle;
    Step s{pc, -1};
    uint64_t slot = (uint64_t{pc} - table_.base) / 2;
    if (pc >= table_.base && slot < entryAt_.size() && entryAt_[static_cast<size_t>(slot)] >= 0) {
        int32_t f = entryAt_[static_cast<size_t>(slot)];
        const LineTable::Function& fn = table_.functions[static_cast<size_t>(f)];
        // With a function at [0x200, 0x240), coming from 0x1f0 is a call and coming from 0x23e is
        // not. Direct recursion also arrives from inside and so adds no entry.
        if (prevPc_ < fn.entry || prevPc_ >= fn.end) s.entered = f;
    }
    rounds_.step(pc, s);
    add(s, 1);
    prevPc_ = pc;
}

// Covers cycles after the last step, which no later step would expand. Storing the total makes a
// second call with the same value add nothing.
void Coverage::finish(uint64_t totalCycles) {
    if (started_ && totalCycles > lastCycle_ + 1)
        rounds_.expand(totalCycles - lastCycle_ - 1,
                       [this](const Step& s, uint64_t n) { add(s, n); });
    lastCycle_ = totalCycles;
}

uint64_t Coverage::executions(uint32_t address) const {
    uint64_t slot = (uint64_t{address} - table_.base) / 2;
    return address >= table_.base && slot < counts_.size() ? counts_[static_cast<size_t>(slot)] : 0;
}

std::string Coverage::tracefile() const {
    std::vector<uint64_t> lineCount(table_.lines.size(), 0);
    // The maximum, not the sum: a line of three instructions that ran 10, 10 and 4 times reports
    // 10, not 24.
    for (size_t s = 0; s < table_.at.size(); ++s)
        for (uint32_t l : table_.at[s]) lineCount[l] = std::max(lineCount[l], counts_[s]);
    struct File {
        std::map<uint32_t, uint64_t> lines;
        // Keyed by name, so functions of one file that share a name become one record.
        std::map<std::string, std::pair<uint32_t, uint64_t>> functions; // line, entries
    };
    std::map<std::string, File> files;
    for (size_t l = 0; l < table_.lines.size(); ++l) {
        const LineTable::Line& line = table_.lines[l];
        uint64_t& count = files[table_.files[line.file]].lines[line.line];
        count = std::max(count, lineCount[l]);
    }
    for (size_t i = 0; i < table_.functions.size(); ++i) {
        const LineTable::Function& f = table_.functions[i];
        // The binding refers into the map, so these assignments change the stored pair. Entries of
        // same-named functions add up, 3 and 4 giving 7, while the line is that of the last one.
        auto& [line, calls] = files[table_.files[f.file]].functions[f.name];
        line = f.line;
        calls += entries_[i];
    }
    std::string out;
    for (const auto& [path, file] : files) {
        // names from the image's debug information, escaped: a line end in one would
        // forge a record of the tracefile
        out += "TN:\nSF:" + printable(path) + "\n";
        // Counts functions entered at least once for FNH, then is reset and reused for the lines
        // in LH.
        size_t hit = 0;
        for (const auto& [name, f] : file.functions)
            out += "FN:" + std::to_string(f.first) + "," + printable(name) + "\n";
        for (const auto& [name, f] : file.functions) {
            out += "FNDA:" + std::to_string(f.second) + "," + printable(name) + "\n";
            hit += f.second > 0;
        }
        out +=
            "FNF:" + std::to_string(file.functions.size()) + "\nFNH:" + std::to_string(hit) + "\n";
        hit = 0;
        for (const auto& [line, count] : file.lines) {
            out += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
            hit += count > 0;
        }
        out += "LF:" + std::to_string(file.lines.size()) + "\nLH:" + std::to_string(hit) +
               "\nend_of_record\n";
    }
    return out;
}

} // namespace board
