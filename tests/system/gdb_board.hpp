// corvale-board --gdb running on its own, and gdb-multiarch in batch mode
// against it: each in a child process, each wait bounded.
#pragma once

#include "board_process.hpp"
#include "gdb_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace systest {

constexpr auto kExitBound = std::chrono::seconds(10);
constexpr unsigned kBoardSeconds = 30; // beyond any test's own bound

// corvale-board running on its own: stdout to a file, stderr through a pipe
// so that the test can read the port it listens on.
class GdbBoard {
  public:
    // `maxFiles`: the board's limit of open descriptors, when given.
    explicit GdbBoard(const std::vector<std::string>& args, std::optional<rlim_t> maxFiles = {})
        : out_((std::filesystem::temp_directory_path() /
                ("corvale-gdb-" + std::to_string(::getpid()) + ".out"))
                   .string()) {
        int err[2];
        if (::pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(kBoardSeconds); // a board left behind by a killed test goes too
            if (maxFiles) {
                rlimit limit{*maxFiles, *maxFiles};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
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
    ~GdbBoard() {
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

// What gdb-multiarch printed, stdout and stderr together, and its exit status.
struct GdbOutput {
    int status = -1;
    std::string text;
};

constexpr unsigned kGdbSeconds = 15; // then the alarm kills it

// `gdb-multiarch -batch -nx` on `elf`, with the options `before` (a script to
// read, say), connected to 127.0.0.1:port, then each command as an -ex of its own.
inline GdbOutput gdbBatch(uint16_t port, const std::string& elf,
                          const std::vector<std::string>& commands,
                          const std::vector<std::string>& before = {}) {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("corvale-gdb-batch-" + std::to_string(::getpid()) + ".txt"))
                           .string();
    std::vector<std::string> args = {"gdb-multiarch", "-batch", "-nx"};
    args.insert(args.end(), before.begin(), before.end());
    args.push_back("-ex");
    args.push_back("target remote 127.0.0.1:" + std::to_string(port));
    for (const std::string& c : commands) {
        args.push_back("-ex");
        args.push_back(c);
    }
    args.push_back(elf);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(kGdbSeconds); // kept across exec
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::dup2(in, 0);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("gdb-multiarch", argv.data());
        ::_exit(127);
    }
    int raw = 0;
    while (pid > 0 && ::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    GdbOutput o{pid > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(path)};
    std::filesystem::remove(path);
    EXPECT_NE(o.status, 127) << "gdb-multiarch is not installed (tools/bootstrap test)";
    EXPECT_NE(o.status, -1) << "gdb-multiarch did not end within " << kGdbSeconds << " s:\n"
                            << o.text;
    return o;
}

} // namespace systest
