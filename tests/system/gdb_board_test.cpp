// corvale-board --gdb as a user runs it: the program, its summary and its exit
// status after the debugger leaves, however it leaves.
#include "core/elf.hpp"
#include "gdb_board.hpp"
#include "gdb_client.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using systest::GdbBoard;
using systest::GdbClient;
using systest::hex;

namespace {

struct EndCase {
    const char* name;
    std::vector<std::string> asks; // each waits for its reply; "{main}" is main's address
    std::string last;              // sent as it is, then the client hangs up
    int status;
    const char* verdict; // the start of the summary's first line
    const char* where;   // where the first line says the core was, if it says
    bool wholeConsole;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbBoardEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(GdbBoardEnd, EndsWithASummaryAndTheStatusOfWhatHappened) {
    const EndCase& c = GetParam();
    std::string main = hex(*board::loadElf(CORVALE_ELF).symbol("main"));
    // the JSON summary and the console check ride along: a kill keeps status 4 and says so
    systest::ScratchPath jsonFile("gdb-end.json"), expectedFile("gdb-end.console");
    const std::string &json = jsonFile.path, &expected = expectedFile.path;
    std::ofstream(expected, std::ios::binary) << golden::report();
    GdbBoard board(
        {"--gdb", "0", "--summary-json", json, "--expect-console", expected, CORVALE_ELF});
    uint16_t port = board.port();
    ASSERT_NE(port, 0);
    {
        GdbClient client(port);
        ASSERT_TRUE(client.connected());
        for (std::string a : c.asks) {
            if (auto at = a.find("{main}"); at != std::string::npos) a.replace(at, 6, main);
            client.ask(a);
        }
        client.sendRaw(c.last);
    }
    auto status = board.exitStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(board.signal(), 0) << strsignal(board.signal()) << "\n" << board.err();
    EXPECT_EQ(*status, c.status) << board.err();
    std::string err = board.err();
    size_t line = err.find(std::string("\n") + c.verdict);
    ASSERT_NE(line, std::string::npos) << err;
    std::string first = err.substr(line + 1, err.find('\n', line + 1) - line - 1);
    if (c.where) {
        EXPECT_NE(first.find(std::string("; the core was in ") + c.where), std::string::npos)
            << first;
    }
    EXPECT_NE(err.find("\n  ran "), std::string::npos) << "no summary:\n" << err;
    if (c.wholeConsole) {
        EXPECT_TRUE(golden::isReport(board.out()));
        EXPECT_EQ(err.find("--expect-console"), std::string::npos) << err;
    } else {
        EXPECT_LT(board.out().size(), golden::report().size());
        EXPECT_NE(err.find(expected + ": --expect-console: the console is shorter"),
                  std::string::npos)
            << err;
    }
    auto summary = nlohmann::json::parse(systest::slurp(json));
    EXPECT_EQ(summary["headline"], first);
    EXPECT_EQ(summary["exit_status"], c.status);
    EXPECT_EQ(summary["stop"] == "killed by the debugger", c.status == 4);
}

constexpr const char* kParked = "corvale-board: parked in abort";
constexpr const char* kKilled = "corvale-board: the debugger killed the run at ";

const EndCase kEndCases[] = {
    // a lost client is as a detach: the image runs on to its end
    {"HangUpAfterContinue", {}, GdbClient::frame("c"), 0, kParked, nullptr, true},
    {"HangUpAfterRegisters", {}, GdbClient::frame("g"), 0, kParked, nullptr, true},
    {"HangUpAtABreakpoint", {"Z0,{main},2", "c"}, "", 0, kParked, nullptr, true},
    {"Detach", {"Z0,{main},2", "c"}, GdbClient::frame("D"), 0, kParked, nullptr, true},
    {"KillAtReset", {"?"}, GdbClient::frame("k"), 4, kKilled, "ResetISR at ", false},
    {"KillAtABreakpoint",
     {"Z0,{main},2", "c"},
     GdbClient::frame("k"),
     4,
     kKilled,
     "main at ",
     false},
    // after the end a kill changes nothing: the run's own verdict
    {"KillAfterTheEnd", {"c"}, GdbClient::frame("k"), 0, kParked, nullptr, true},
    {"ExitReported", {"c", "c"}, "", 0, kParked, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbBoardEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Connections that never say a word, more than the board keeps: the longest
// silent make room for the newest, so GDB still gets its session, with plenty
// of descriptors or with too few for all of them.
TEST(GdbBoard, SilentConnectionsNeverKeepGdbOut) {
    for (rlim_t files : {rlim_t{256}, rlim_t{12}}) {
        SCOPED_TRACE(files);
        GdbBoard board({"--gdb", "0", CORVALE_ELF}, files);
        uint16_t port = board.port();
        std::vector<std::unique_ptr<GdbClient>> silent;
        for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<GdbClient>(port));
        GdbClient gdb(port);
        EXPECT_EQ(gdb.ask("?"), "S05");
        EXPECT_TRUE(silent.front()->closedByServer());
        gdb.send("k");
        auto status = board.exitStatus();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 4);
    }
}

// A full house of waiting connections makes room by the one heard from longest
// ago, not the one that came first: a client half-way through its first packet
// stays, though it connected before the others that began theirs.
TEST(GdbBoard, AClientHalfWayThroughItsFirstPacketOutlastsTheLongerSilent) {
    GdbBoard board({"--gdb", "0", CORVALE_ELF});
    uint16_t port = board.port();
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    GdbClient first(port);
    settle();
    std::vector<std::unique_ptr<GdbClient>> others; // seven, each with half a packet
    for (int i = 0; i < 7; ++i) {
        others.push_back(std::make_unique<GdbClient>(port));
        others.back()->sendRaw("$q");
        settle();
    }
    std::string packet = GdbClient::frame("qSupported");
    first.sendRaw(packet.substr(0, 5)); // the first now heard from last
    settle();
    GdbClient ninth(port); // one more than the board holds
    settle();
    EXPECT_TRUE(others.front()->closedByServer()) << "the longest silent is the one to go";
    first.sendRaw(packet.substr(5));
    EXPECT_NE(first.reply().find("PacketSize="), std::string::npos);
    first.send("k");
    auto status = board.exitStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 4);
}

TEST(GdbBoard, APortInUseIsOneLineWithTheReason) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string port = std::to_string(ntohs(addr.sin_port));
    GdbBoard board({"--gdb", port, CORVALE_ELF});
    auto status = board.exitStatus();
    ::close(fd);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(board.err(), "corvale-board: --gdb: cannot listen on 127.0.0.1:" + port + ": " +
                               std::strerror(EADDRINUSE) + "\n");
}

} // namespace
