// --summary-json: the JSON summary carries what the text summary of the same run says,
// field by field, for a normal run and for runs that end otherwise.
#include "board_process.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using systest::board;

// One run and what must come of it: `args` is placed before the ELF on the command line, `status`
// is the exit status, and `stop` and `mode` must equal the JSON's `stop` and `core.mode` word for
// word.
struct JsonCase {
    const char* name;
    std::string args;
    int status;
    const char* stop;
    const char* mode;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is printed by its name and
// not as a dump of the struct's bytes.
void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.name;
}

// The text summary's lines that begin with `head`, without it.
std::vector<std::string> after(const std::vector<std::string>& lines, const std::string& head) {
    // `rfind` from position 0 can match only at the start of a line, which makes it a prefix test.
    // Order is kept and no match gives an empty vector, so comparing the result with a whole list
    // checks content, number and order at once.
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.rfind(head, 0) == 0) out.push_back(l.substr(head.size()));
    return out;
}

// The arguments go to a C variadic call, so each must have exactly the type its conversion
// expects: callers fetch JSON numbers with `get<unsigned>()` or `get<double>()` and pass strings
// by `c_str()`. Text beyond 255 characters is cut.
std::string format(const char* fmt, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Six decimals of a millisecond are whole nanoseconds; 0.5 becomes "0.500000 ms".
std::string ms(const json& v) {
    return format("%.6f ms", v.get<double>());
}

// A transaction as the summary prints it, built from the JSON's fields.
std::string transactionLine(const json& t) {
    // For a write to address byte 0x7A at 1.5 ms this starts as "1.500000 ms  START 0x7A (W) ACK";
    // each data byte then adds two blanks, its value and its own ACK or NACK.
    std::string line = ms(t["start_ms"]) + (t["restart"].get<bool>() ? "  RESTART" : "  START") +
                       format(" 0x%02X (%c) ", t["address_byte"].get<unsigned>(),
                              t["direction"] == "read" ? 'R' : 'W') +
                       (t["address_ack"].get<bool>() ? "ACK" : "NACK");
    // The low bit of an I2C address byte is the direction, so 0x7A >> 1 must give the address
    // 0x3D.
    EXPECT_EQ(t["address_byte"].get<unsigned>() >> 1, t["address"].get<unsigned>());
    // A byte takes nine clocks on the bus, eight bits and the acknowledge. Fewer than nine adds
    // the note right behind the byte it concerns; a full byte adds nothing.
    auto cut = [&line](const json& clocks) {
        if (clocks.get<unsigned>() < 9)
            line += format(" (cut after %u of 9 clocks)", clocks.get<unsigned>());
    };
    cut(t["address_clocks"]);
    for (const json& b : t["bytes"]) {
        line += format("  0x%02X ", b["value"].get<unsigned>()) +
                (b["ack"].get<bool>() ? "ACK" : "NACK");
        cut(b["clocks"]);
    }
    return line + (t["stopped"].get<bool>() ? "  STOP" : "  (pending)");
}

class SummaryJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(SummaryJson, CarriesWhatTheTextSummarySays) {
    const JsonCase& c = GetParam();
    systest::ScratchPath file("summary.json");
    auto r = board("--summary-json " + file.path + " " + c.args + " " CORVALE_ELF);
    std::string text = systest::slurp(file.path);
    // Checked before parsing, so that a run that went wrong shows its stderr and not a JSON parse
    // exception.
    ASSERT_EQ(r.status, c.status) << r.err;
    json d = json::parse(text);
    std::vector<std::string> lines = golden::splitLines(r.err);
    // Every line must still hold its line end here, as `pop_back` on an empty string is undefined.
    // Without this step no line would equal its JSON string.
    for (std::string& l : lines) l.pop_back(); // the '\n'
    ASSERT_FALSE(lines.empty());

    EXPECT_EQ(d["headline"], lines[0]);
    EXPECT_EQ(d["exit_status"], r.status);
    EXPECT_EQ(d["stop"], c.stop);

    const json& core = d["core"];
    // `place` must stand in the headline, and the checks below then find the pc, symbol and mode
    // inside `place`, which ties each separate field to the text.
    std::string place = core["place"];
    EXPECT_NE(lines[0].find(" in " + place), std::string::npos) << place;
    EXPECT_EQ(core["mode"], c.mode);
    EXPECT_NE(place.find(" at " + core["pc_hex"].get<std::string>()), std::string::npos);
    EXPECT_EQ(core["pc_hex"], format("0x%08X", core["pc"].get<unsigned>()));
    // The symbol may be the function's name with an offset behind it, as in "reset+0x2", hence
    // only a prefix match between the two.
    if (!core["function"].is_null()) {
        EXPECT_EQ(place.rfind(core["symbol"].get<std::string>() + " at ", 0), 0u) << place;
        EXPECT_EQ(core["symbol"].get<std::string>().rfind(core["function"].get<std::string>(), 0),
                  0u);
    }
    if (core["mode"] == "thread") {
        EXPECT_TRUE(core["exception"].is_null());
        EXPECT_NE(place.find("(thread mode)"), std::string::npos);
    } else {
        std::string label = "exception " + std::to_string(core["exception"]["number"].get<int>()) +
                            " " + core["exception"]["name"].get<std::string>();
        EXPECT_NE(place.find("(handler mode, " + label + ")"), std::string::npos) << place;
    }
    // No fault in the JSON means no fault line in the text; otherwise there must be exactly one
    // fault line and one cause line.
    if (core["fault"].is_null()) {
        EXPECT_TRUE(after(lines, "  fault       ").empty());
    } else {
        EXPECT_EQ(after(lines, "  fault       "),
                  std::vector<std::string>{core["fault"]["text"].get<std::string>()});
        EXPECT_EQ(core["fault"]["text"],
                  format("CFSR 0x%08X, HFSR 0x%08X", core["fault"]["cfsr"].get<unsigned>(),
                         core["fault"]["hfsr"].get<unsigned>()));
        EXPECT_EQ(after(lines, "  cause       "),
                  std::vector<std::string>{core["fault"]["cause"].get<std::string>()});
    }
    EXPECT_NE(lines[0].find(ms(core["stopped_ms"])), std::string::npos);

    EXPECT_EQ(after(lines, "  fault set   "), d["faults_set"].get<std::vector<std::string>>());

    const json& clock = d["clock"];
    EXPECT_EQ(after(lines, "  clock       "),
              std::vector<std::string>{clock["text"].get<std::string>()});
    // Only the start is compared, so the text may go on after the MEMTIM0 value. 80000000 Hz would
    // read "80.000 MHz from ".
    EXPECT_EQ(clock["text"].get<std::string>().rfind(
                  format("%.3f MHz from ", clock["hz"].get<double>() / 1e6) +
                      clock["source"].get<std::string>() + ", flash timing " +
                      clock["flash_timing"].get<std::string>() +
                      format(" (MEMTIM0 0x%08X)", clock["memtim0"].get<unsigned>()),
                  0),
              0u);

    const json& console = d["console"];
    std::string consoleLine = console["uart"].get<std::string>() + " " +
                              console["line"].get<std::string>() + "; " +
                              std::to_string(console["bytes"].get<size_t>()) + " bytes";
    // A null time means that the line ends after the byte count.
    if (!console["last_byte_ms"].is_null())
        consoleLine += ", the last left the line at " + ms(console["last_byte_ms"]);
    EXPECT_EQ(after(lines, "  console     "), std::vector<std::string>{consoleLine});
    EXPECT_EQ(console["text"].get<std::string>(), r.out) << "the console's bytes";
    EXPECT_EQ(console["bytes"].get<size_t>(), r.out.size());

    const json& i2c = d["i2c"];
    std::string mcr;
    // Joins the bit names with single blanks; an empty list reads "none", as in the text.
    for (const json& bit : i2c["mcr"]) mcr += (mcr.empty() ? "" : " ") + bit.get<std::string>();
    if (mcr.empty()) mcr = "none";
    size_t count = i2c["transactions"].size();
    std::vector<std::string> i2cLines = after(lines, "  I2C0        ");
    if (!i2c["touched"].get<bool>()) {
        // a block the firmware never used says nothing
        EXPECT_TRUE(i2cLines.empty());
        EXPECT_TRUE(i2c["transactions"].empty());
    } else {
        EXPECT_EQ(i2cLines, std::vector<std::string>{format(
                                "MTPR %u, SCL %.2f kHz; MCR %s; SOAR 0x%02X; %zu %s",
                                i2c["mtpr"].get<unsigned>(), i2c["scl_hz"].get<double>() / 1e3,
                                mcr.c_str(), i2c["soar"].get<unsigned>(), count,
                                count == 1 ? "transaction" : "transactions")});
    }
    // Transaction lines carry 14 blanks where other lines have their label, the same width as "
    // I2C0        ".
    std::vector<std::string> listed = after(lines, std::string(14, ' '));
    std::vector<std::string> built;
    for (const json& t : i2c["transactions"]) {
        built.push_back(transactionLine(t));
        EXPECT_EQ(t["text"], built.back());
        EXPECT_EQ(t["stopped"].get<bool>(), !t["stop_ms"].is_null());
    }
    // The open entry is listed behind the finished transactions, so it must be appended last for
    // the order to match.
    if (!i2c["open"].is_null()) built.push_back(i2c["open"]);
    EXPECT_EQ(listed, built);

    EXPECT_EQ(after(lines, "  pin         "), d["pins"].get<std::vector<std::string>>());

    // Both kinds are gathered in one pass, since two calls of `after` would lose their order
    // relative to each other. Only the two leading blanks go; the label stays as part of the line.
    std::vector<std::string> diagnostics;
    for (const std::string& l : lines)
        if (l.rfind("  guest error ", 0) == 0 || l.rfind("  unmodelled  ", 0) == 0)
            diagnostics.push_back(l.substr(2));
    std::vector<std::string> fromJson;
    for (const json& e : d["diagnostics"]) {
        // Both labels are padded to twelve characters, as they are in the text.
        std::string line = e["kind"] == "guest error" ? "guest error " : "unmodelled  ";
        line += e["source"].get<std::string>() + " at " + ms(e["at_ms"]) + ": " +
                e["text"].get<std::string>();
        // A count of 1 is not printed; a count of 2 adds " (2 times)".
        if (e["count"].get<unsigned>() > 1)
            line += " (" + std::to_string(e["count"].get<unsigned>()) + " times)";
        EXPECT_EQ(e["line"], line);
        fromJson.push_back(line);
    }
    EXPECT_EQ(diagnostics, fromJson);

    EXPECT_EQ(after(lines, "  ran         ").size(), 1u);
    // The comparison stops before the wall time, which differs from run to run.
    EXPECT_EQ(after(lines, "  ran         ")[0].rfind(
                  std::to_string(d["cycles"].get<uint64_t>()) +
                      " cycles (one cycle per instruction), " +
                      format("%.6f ms simulated in ", d["simulated"]["ms"].get<double>()),
                  0),
              0u);
    // A millisecond is 1e9 picoseconds, so 20000000000 ps and 20 ms both read "20.000000".
    // Comparing the printed forms keeps rounding in the last bits of a double from mattering.
    EXPECT_EQ(format("%.6f", d["simulated"]["ps"].get<double>() / 1e9),
              format("%.6f", d["simulated"]["ms"].get<double>()));
    EXPECT_GE(d["wall_seconds"].get<double>(), 0.0);
}

// Each name becomes part of a test's name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, SummaryJson,
    ::testing::Values(
        JsonCase{"Normal", "", 0, "parked", "thread"},
        JsonCase{"SlaveNack", "--slave-nack", 0, "parked", "thread"},
        JsonCase{"ArbitrationLost", "--fault arbitration-lost,t=2,phase=d3", 0, "parked", "thread"},
        JsonCase{"InjectedHardFault", "--inject hardfault@20", 1, "parked", "handler"},
        JsonCase{"TimeLimit", "--max-time 0.02", 3, "time limit", "thread"},
        JsonCase{"TimeLimitAfterOneTransaction", "--max-time 0.014", 3, "time limit", "thread"},
        // a guest error in the diagnostics
        JsonCase{"SlaveHang", "--slave-hang", 0, "parked", "thread"},
        // no console, no transactions, no MCR bits
        JsonCase{"NoCrystal", "--mosc-never-ready --max-time 0.05", 3, "time limit", "thread"}),
    [](const ::testing::TestParamInfo<JsonCase>& p) { return std::string(p.param.name); });

} // namespace
