// One clock for every observer: the summary, --trace i2c, the waveforms and the JSON
// summary give each bus event of the normal run the same time, each observer in a run of
// its own. The VCD is read as a logic analyser would: a START is SDA falling while SCL is
// high, a STOP SDA rising while SCL is high, a byte's time its first bit's SCL rise.
#include "board_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using systest::board;

// Each event as the text prints it, in milliseconds: "13.266478".
struct BusTimes {
    std::vector<std::string> starts, bytes, stops;
};

// A whole number of nanoseconds as milliseconds with six decimals, without floating point.
std::string msFromNs(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64, ns / 1'000'000, ns % 1'000'000);
    return text;
}

std::vector<std::string> matches(const std::string& text, const std::regex& line) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) out.push_back(m[1]);
    }
    return out;
}

BusTimes fromTrace(const std::string& err) {
    return {matches(err, std::regex(R"(^ *(\d+\.\d{6}) ms  I2C0 (START|repeated START) )")),
            matches(err, std::regex(R"(^ *(\d+\.\d{6}) ms  I2C0 DATA )")),
            matches(err, std::regex(R"(^ *(\d+\.\d{6}) ms  I2C0 STOP$)"))};
}

// SCL is '!', SDA '"' (the file's own $var lines are checked first).
BusTimes fromVcd(const std::string& vcd) {
    EXPECT_NE(vcd.find("$timescale 1 ns $end"), std::string::npos);
    EXPECT_NE(vcd.find("$var wire 1 ! i2c0_scl $end"), std::string::npos);
    EXPECT_NE(vcd.find("$var wire 1 \" i2c0_sda $end"), std::string::npos);
    BusTimes t;
    std::vector<uint64_t> bits; // SCL rises that were bits, of the open transaction
    auto closeTransaction = [&] {
        for (size_t k = 9; k < bits.size(); k += 9) t.bytes.push_back(msFromNs(bits[k]));
        bits.clear();
    };
    bool scl = true, sda = true;
    bool risen = false; // SCL rose at `rise`; a bit unless SDA moves before it falls
    uint64_t rise = 0;
    uint64_t now = 0;
    std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
    for (std::string l; std::getline(in, l);) {
        if (l.size() > 1 && l[0] == '#') now = std::stoull(l.substr(1));
        if (l.size() != 2 || (l[0] != '0' && l[0] != '1')) continue;
        bool level = l[0] == '1';
        if (l[1] == '!') {
            if (level && !scl) {
                risen = true;
                rise = now;
            }
            if (!level && scl && risen) bits.push_back(rise);
            if (!level) risen = false;
            scl = level;
        } else if (l[1] == '"') {
            if (scl && level != sda) {
                closeTransaction();
                (level ? t.stops : t.starts).push_back(msFromNs(now));
                risen = false;
            }
            sda = level;
        }
    }
    closeTransaction();
    return t;
}

// Its picoseconds, on whole nanoseconds, and its milliseconds must say the same.
std::string jsonTime(const nlohmann::json& o, const std::string& name) {
    uint64_t ps = o.at(name + "_ps").get<uint64_t>();
    EXPECT_EQ(ps % 1000, 0u) << name << " off the nanosecond grid";
    std::string ms = msFromNs(ps / 1000);
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.6f", o.at(name + "_ms").get<double>());
    EXPECT_EQ(printed, ms) << name;
    return ms;
}

BusTimes fromJson(const std::string& text) {
    BusTimes t;
    auto doc = nlohmann::json::parse(text);
    for (const auto& x : doc.at("i2c").at("transactions")) {
        t.starts.push_back(jsonTime(x, "start"));
        for (const auto& b : x.at("bytes")) t.bytes.push_back(jsonTime(b, "at"));
        if (x.at("stopped").get<bool>()) t.stops.push_back(jsonTime(x, "stop"));
    }
    return t;
}

TEST(Observers, EveryObserverGivesEachBusEventOfTheNormalRunTheSameTime) {
    auto summary = board(CORVALE_ELF);
    auto trace = board("--quiet --trace i2c " CORVALE_ELF);
    systest::ScratchPath vcdFile("bus.vcd"), jsonFile("bus.json");
    auto waves = board("--quiet --vcd " + vcdFile.path + " " CORVALE_ELF);
    auto json = board("--quiet --summary-json " + jsonFile.path + " " CORVALE_ELF);
    for (const auto* r : {&summary, &trace, &waves, &json}) ASSERT_EQ(r->status, 0) << r->err;
    BusTimes fromSummary{
        matches(summary.err, std::regex(R"(^ {14}(\d+\.\d{6}) ms  START )")), {}, {}};
    BusTimes traced = fromTrace(trace.err);
    BusTimes drawn = fromVcd(systest::slurp(vcdFile.path));
    BusTimes written = fromJson(systest::slurp(jsonFile.path));

    ASSERT_EQ(fromSummary.starts.size(), 7u) << summary.err;
    EXPECT_EQ(fromSummary.starts.front(), "13.266478");
    EXPECT_EQ(traced.starts, fromSummary.starts) << "--trace i2c";
    EXPECT_EQ(drawn.starts, fromSummary.starts) << "the VCD";
    EXPECT_EQ(written.starts, fromSummary.starts) << "the JSON";
    // six bytes, one per finished transaction, and their six STOPs
    ASSERT_EQ(written.bytes.size(), 6u);
    ASSERT_EQ(written.stops.size(), 6u);
    EXPECT_EQ(traced.bytes, written.bytes) << "--trace i2c";
    EXPECT_EQ(drawn.bytes, written.bytes) << "the VCD";
    EXPECT_EQ(traced.stops, written.stops) << "--trace i2c";
    EXPECT_EQ(drawn.stops, written.stops) << "the VCD";
}

} // namespace
