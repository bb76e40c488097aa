// corvale-board run as a user's shell runs it, in a child process of its own:
// its status, stdout and stderr, its peak memory and wall time. A board that
// hangs is killed by an alarm and fails the test instead of blocking it; so is
// any other program a test drives (lcov).
#pragma once

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace systest {

struct Result {
    int status;
    std::string out, err;
    long peakKb = 0; // the board's peak resident set
};

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true; // the sanitizer reserves terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

// What one run of the board may use.
struct Bounds {
    rlim_t addressSpace = 0;          // 0: no bound (the core alone reserves 1 GB)
    rlim_t fileBytes = RLIM_INFINITY; // the largest file it may write
};
constexpr rlim_t kAddressSpace = 384ull << 20; // for runs that never start the core
constexpr unsigned kKillAfterSeconds = 10;

// A command line run by the shell with stdout and stderr kept, under the
// alarm and the bounds; `prefix` goes before its exec (environment settings).
// With `oneStream`, stderr goes where stdout goes (2>&1) and Result::out holds
// both in the order they were written.
inline Result shell(const std::string& command, Bounds bounds = {}, const std::string& prefix = "",
                    bool oneStream = false) {
    auto dir = std::filesystem::temp_directory_path();
    std::string out = (dir / ("corvale-board-run-" + std::to_string(::getpid()) + ".out")).string();
    std::string err = out + ".err";
    std::string cmd = prefix + "exec " + command + " >" + out +
                      (oneStream ? " 2>&1" : " 2>" + err) + " </dev/null";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(kKillAfterSeconds); // kept across exec
        if (bounds.addressSpace != 0 && !kSanitized) {
            rlimit as{bounds.addressSpace, bounds.addressSpace};
            ::setrlimit(RLIMIT_AS, &as);
        }
        if (bounds.fileBytes != RLIM_INFINITY) {
            ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of killing
            rlimit fsize{bounds.fileBytes, bounds.fileBytes};
            ::setrlimit(RLIMIT_FSIZE, &fsize);
        }
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int raw = 0;
    rusage usage{};
    while (pid > 0 && ::wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    Result r{pid > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    r.peakKb = usage.ru_maxrss;
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

// `args` as the shell gives them to the board.
inline Result board(const std::string& args, Bounds bounds = {}, bool oneStream = false) {
    return shell(
        std::string(CORVALE_BOARD) + " " + args, bounds,
        kSanitized && bounds.addressSpace != 0
            ? "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=384\"; "
            : "",
        oneStream);
}

// A file name of this test process's own, removed when it goes out of scope.
struct ScratchPath {
    explicit ScratchPath(const std::string& name)
        : path((std::filesystem::temp_directory_path() /
                ("corvale-scratch-" + std::to_string(::getpid()) + "-" + name))
                   .string()) {
        std::filesystem::remove(path);
    }
    ~ScratchPath() { std::filesystem::remove(path); }
    ScratchPath(const ScratchPath&) = delete;
    ScratchPath& operator=(const ScratchPath&) = delete;
    std::string path;
};

} // namespace systest
