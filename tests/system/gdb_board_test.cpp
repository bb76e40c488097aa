// corvale-board --gdb as a user runs it: the program, its summary and its exit
// status after the debugger leaves, however it leaves.
#include "core/elf.hpp"
#include "gdb_client.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using systest::GdbClient;
using systest::hex;

namespace {

constexpr auto kExitBound = std::chrono::seconds(10);

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// corvale-board running on its own: stdout to a file, stderr through a pipe
// so that the test can read the port it listens on.
class Board {
  public:
    explicit Board(const std::vector<std::string>& args)
        : out_((std::filesystem::temp_directory_path() /
                ("corvale-gdb-" + std::to_string(::getpid()) + ".out"))
                   .string()) {
        int err[2];
        if (::pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err[1], 2);
            ::close(err[0]);
            std::vector<char*> argv{const_cast<char*>(CORVALE_BOARD)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(CORVALE_BOARD, argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        err_ = err[0];
    }
    ~Board() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(err_);
        std::filesystem::remove(out_);
    }

    // The port of "waiting for GDB on 127.0.0.1:PORT", once the board said it.
    uint16_t port() {
        while (stderr_.find('\n') == std::string::npos && readErr(GdbClient::kReplySeconds)) {
        }
        auto at = stderr_.find("127.0.0.1:");
        EXPECT_NE(at, std::string::npos) << stderr_;
        return at == std::string::npos ? 0
                                       : static_cast<uint16_t>(std::stoi(stderr_.substr(at + 10)));
    }

    // The exit status, once the board exited within the bound (-1 when killed by a signal).
    std::optional<int> exitStatus() {
        auto deadline = std::chrono::steady_clock::now() + kExitBound;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            readErr(0);
            int raw = 0;
            pid_t r = ::waitpid(pid_, &raw, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                if (WIFSIGNALED(raw)) signal_ = WTERMSIG(raw);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        while (status_ && readErr(0)) {
        }
        EXPECT_TRUE(status_) << "corvale-board did not exit within the bound; stderr:\n" << stderr_;
        return status_;
    }
    int signal() const { return signal_; }
    const std::string& err() const { return stderr_; }
    std::string out() const { return slurp(out_); }

  private:
    bool readErr(int seconds) {
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, seconds * 1000) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::read(err_, buffer, sizeof buffer);
        if (n <= 0) return false;
        stderr_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    std::string out_;
    pid_t pid_ = -1;
    int err_ = -1;
    std::string stderr_;
    std::optional<int> status_;
    int signal_ = 0;
};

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
    std::string base =
        (std::filesystem::temp_directory_path() / ("corvale-gdb-end-" + std::to_string(::getpid())))
            .string();
    std::string json = base + ".json", expected = base + ".console";
    std::ofstream(expected, std::ios::binary) << golden::report();
    Board board({"--gdb", "0", "--summary-json", json, "--expect-console", expected, CORVALE_ELF});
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
    auto summary = nlohmann::json::parse(slurp(json));
    std::filesystem::remove(json);
    std::filesystem::remove(expected);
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
    Board board({"--gdb", port, CORVALE_ELF});
    auto status = board.exitStatus();
    ::close(fd);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(board.err(), "corvale-board: --gdb: cannot listen on 127.0.0.1:" + port + ": " +
                               std::strerror(EADDRINUSE) + "\n");
}

} // namespace
