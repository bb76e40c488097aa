/*
 * Reads VCD text into level changes per one-bit signal and answers what level a line had at a
 * given time. The text is split into tokens that remember their line, and Parser::run walks them
 * once, sending commands and value changes to their handlers; a flag tells definitions from the
 * value section. Times are stored in the file's own units and turned into picoseconds at the end
 * of the run. The change handler keeps each signal's list sorted and free of repeats, which the
 * binary search in levelAt depends on. Malformed input ends the parse with a ParseError naming a
 * line.
 */
#include "vcd.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace wavesvg {

ParseError::ParseError(unsigned line, const std::string& what)
    : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}

// A change counts from its own time stamp on. With an initial high and a change to low at 10, time
// 9 gives high and time 10 gives low.
bool Signal::levelAt(Picos t) const {
    // the last change at or before t
    auto after = std::upper_bound(changes.begin(), changes.end(), t,
                                  [](Picos at, const Change& c) { return at < c.at; });
    return after == changes.begin() ? initial : std::prev(after)->level;
}

const Signal* Capture::find(std::string_view name) const {
    // Names are stored without their scope, so two scopes may declare the same one; the signal
    // declared first is then returned. The pointer refers into `signals` and holds as long as that
    // vector is left alone.
    for (const Signal& s : signals)
        if (s.name == name) return &s;
    return nullptr;
}

namespace {

// The text is a view into the parsed input, which must outlive the token.
struct Token {
    std::string_view text;
    unsigned line;
};

std::vector<Token> tokens(std::string_view text) {
    std::vector<Token> out;
    unsigned line = 1;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // Counting here is enough, because a token ends at a newline and never contains one.
        if (c == '\n') line++;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            i++;
            continue;
        }
        size_t begin = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' &&
               text[i] != '\n')
            i++;
        out.push_back({text.substr(begin, i - begin), line});
    }
    return out;
}

// Succeeds only if the digits fill the whole view. Signs, trailing characters and values beyond 64
// bits all give false, the last through from_chars' range error.
bool number(std::string_view s, uint64_t& value) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

std::string quoted(std::string_view s) {
    return "'" + std::string(s) + "'";
}

class Parser {
  public:
    explicit Parser(std::string_view text) : tokens_(tokens(text)) {}

    Capture run() {
        while (!done()) {
            Token t = next();
            if (t.text == "$timescale")
                timescale(t);
            else if (t.text == "$var")
                var(t);
            else if (t.text == "$enddefinitions") {
                body(until(t));
                definitions_ = false;
            } else if (t.text == "$dumpvars" || t.text == "$dumpall" || t.text == "$dumpon" ||
                       t.text == "$dumpoff") {
                // Value changes look up declared ids, so a dump block is accepted only once the
                // definitions are closed.
                if (definitions_) throw ParseError(t.line, quoted(t.text) + " among definitions");
                for (const Token& v : until(t)) change(v);
            } else if (t.text.starts_with("$")) {
                until(t); // $comment, $date, $version, $scope, $upscope: nothing to keep
            } else if (definitions_) {
                throw ParseError(t.line,
                                 "unexpected " + quoted(t.text) + " before $enddefinitions");
            } else {
                change(t);
            }
        }
        if (definitions_) throw ParseError(lastLine(), "no $enddefinitions");
        if (capture_.timescale == 0) capture_.timescale = 1; // the format's default, 1 ps
        // Scaling waits until here so that the handlers need not know the unit. Each one-bit
        // signal has exactly one entry in ids_, so its times are multiplied once: with a timescale
        // of 10 ns, #5 becomes 50'000 ps.
        for (auto& [id, index] : ids_) {
            Signal& s = capture_.signals[index];
            for (Change& c : s.changes) c.at *= capture_.timescale;
        }
        capture_.end *= capture_.timescale;
        return capture_;
    }

  private:
    bool done() const { return pos_ >= tokens_.size(); }
    Token next() { return tokens_[pos_++]; }
    unsigned lastLine() const { return tokens_.empty() ? 1 : tokens_.back().line; }

    // The tokens up to the $end that closes the command `open`.
    std::vector<Token> until(const Token& open) {
        std::vector<Token> out;
        while (!done()) {
            Token t = next();
            if (t.text == "$end") return out;
            out.push_back(t);
        }
        throw ParseError(open.line, quoted(open.text) + " without $end");
    }

    void body(const std::vector<Token>& inside) {
        if (!inside.empty())
            throw ParseError(inside.front().line, "unexpected " + quoted(inside.front().text));
    }

    void timescale(const Token& open) {
        std::vector<Token> inside = until(open);
        std::string joined;
        // Joining the tokens makes both spellings alike: "100 ns" becomes "100ns", which splits
        // into 100 and "ns" and gives 100'000 ps per unit.
        for (const Token& t : inside) joined += t.text; // "100 ns" or "100ns"
        size_t digits = 0;
        while (digits < joined.size() && joined[digits] >= '0' && joined[digits] <= '9') digits++;
        uint64_t count = 0;
        std::string unit = joined.substr(digits);
        static const std::map<std::string, Picos> kUnits = {{"s", 1'000'000'000'000},
                                                            {"ms", 1'000'000'000},
                                                            {"us", 1'000'000},
                                                            {"ns", 1'000},
                                                            {"ps", 1}};
        auto u = kUnits.find(unit);
        if (!number(std::string_view(joined).substr(0, digits), count) ||
            (count != 1 && count != 10 && count != 100) || u == kUnits.end())
            throw ParseError(open.line, "timescale " + quoted(joined) +
                                            " is not 1, 10 or 100 of s, ms, us, ns or ps");
        capture_.timescale = count * u->second;
    }

    void var(const Token& open) {
        std::vector<Token> inside = until(open);
        // type size id reference [index]
        uint64_t size = 0;
        if (inside.size() < 4 || !number(inside[1].text, size) || size == 0)
            throw ParseError(open.line, "$var needs a type, a size, an id and a name");
        std::string id(inside[2].text);
        // Both maps are searched, so an id cannot stand for a wide variable and a one-bit signal
        // at once.
        if (ids_.count(id) || vectorIds_.count(id))
            throw ParseError(open.line, "id " + quoted(id) + " declared twice");
        if (size != 1) {
            vectorIds_.insert({id, 0});
            return;
        }
        // The index has to be taken before the push_back, while the size is still the position the
        // new signal will get. An index also stays valid when the vector grows, as a pointer would
        // not.
        ids_[id] = capture_.signals.size();
        capture_.signals.push_back({std::string(inside[3].text), {}, true});
    }

    void change(const Token& t) {
        std::string_view s = t.text;
        // Tokens are never empty, so s[0] exists. A repeated time stamp is allowed and only a
        // smaller one is an error, which keeps the change lists in time order.
        if (s[0] == '#') {
            uint64_t time = 0;
            if (!number(s.substr(1), time))
                throw ParseError(t.line, "time stamp " + quoted(s) + " is not a number");
            if (time < now_)
                throw ParseError(t.line, "time stamp " + quoted(s) + " goes back from #" +
                                             std::to_string(now_));
            now_ = time;
            // Set even if no change follows, so a closing time stamp extends the capture past its
            // last edge.
            capture_.end = time;
            return;
        }
        if (s[0] == 'b' || s[0] == 'B' || s[0] == 'r' || s[0] == 'R') {
            // a vector or real value, then its id as the next token
            if (done() || (!vectorIds_.count(std::string(tokens_[pos_].text)) &&
                           !ids_.count(std::string(tokens_[pos_].text))))
                throw ParseError(t.line, "value " + quoted(s) + " without a declared id");
            next();
            return;
        }
        char v = s[0];
        if (v != '0' && v != '1' && v != 'x' && v != 'X' && v != 'z' && v != 'Z')
            throw ParseError(t.line, "value change " + quoted(s) +
                                         " is not 0, 1, x or z followed by an id");
        auto it = ids_.find(std::string(s.substr(1)));
        if (it == ids_.end())
            throw ParseError(t.line, "value change " + quoted(s) + " names no declared signal");
        // an undriven or unknown line draws high, as a pulled-up bus or an idle UART line
        bool level = v != '0';
        Signal& sig = capture_.signals[it->second];
        bool current = sig.changes.empty() ? sig.initial : sig.changes.back().level;
        // Values given at time 0, or before any time stamp, set the starting level instead of
        // making an edge. A later value at time 0 simply replaces it.
        if (sig.changes.empty() && now_ == 0) {
            sig.initial = level;
            return;
        }
        if (level == current) return;
        // Keeps one change per time stamp by dropping the earlier one. What remains is then
        // compared again: a high line that goes to 0 and back to 1 at #5 loses the first change,
        // matches its old level and records nothing. Times thus strictly increase and levels
        // alternate.
        if (!sig.changes.empty() && sig.changes.back().at == now_) sig.changes.pop_back();
        if ((sig.changes.empty() ? sig.initial : sig.changes.back().level) != level)
            sig.changes.push_back({now_, level});
    }

    std::vector<Token> tokens_;
    size_t pos_ = 0;
    bool definitions_ = true;
    uint64_t now_ = 0;
    Capture capture_;
    std::map<std::string, size_t> ids_;
    std::map<std::string, size_t> vectorIds_;
};

} // namespace

Capture parseVcd(std::string_view text) {
    return Parser(text).run();
}

} // namespace wavesvg
