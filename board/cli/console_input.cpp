/*
 * Hands bytes to the simulated serial line one at a time, from a file, stdin or a TCP client. Both
 * sources serve from a buffer and refill it once it is used up. FileInput blocks until bytes or
 * the end come; TcpInput waits at most until the wall clock has caught up with simulated time,
 * then answers Later. TcpInput needs accept before the first next, which would otherwise answer
 * End.
 */
#include "cli/console_input.hpp"
#include "base/loopback.hpp"
#include "cli/options.hpp"
#include "core/elf.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace board::cli {

namespace {

constexpr size_t kReadChunk = 65536;

std::string why(int error) {
    return "(" + std::string(std::strerror(error)) + ")";
}

} // namespace

// ---- a file or stdin ----

FileInput::FileInput(const std::string& path) : path_(path) {
    auto fail = [&](const std::string& text) {
        // The destructor does not run when the constructor throws, so the file is closed here;
        // stdin is left open.
        if (fd_ > STDIN_FILENO) ::close(fd_);
        throw UsageError{"corvale-board: " + path + ": --console-in: " + text};
    };
    if (path == "-") {
        fd_ = STDIN_FILENO;
    } else {
        // not blocked by a FIFO nobody writes to yet: its reads wait instead, as stdin's do
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) fail("cannot read " + why(errno));
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
            fail("cannot read " + why(errno));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        fail(path == "-" ? "stdin is not open" : "cannot read " + why(errno));
    // A directory can be opened for reading, so the type has to be checked apart from the open.
    if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))
        fail("needs a file or a pipe, this is " + fileKind(st.st_mode));
}

FileInput::~FileInput() {
    if (fd_ > STDIN_FILENO) ::close(fd_);
}

ByteSource::Next FileInput::next(Picos) {
    if (at_ == buffer_.size() && !ended_) {
        // Back to full size, since the last read cut the buffer to what it got.
        buffer_.resize(kReadChunk);
        at_ = 0;
        for (;;) {
            ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            // A failed read ends the input like the end of a file; the text waits in failure_ for
            // the caller to report.
            if (n < 0)
                failure_ = "corvale-board: " + path_ + ": --console-in: reading failed " +
                           why(errno) + "; the line stays idle from here on";
            buffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
            ended_ = n <= 0;
            break;
        }
    }
    if (at_ == buffer_.size()) return {Kind::End};
    return {Kind::Byte, buffer_[at_++]};
}

// ---- one TCP client ----

TcpInput::TcpInput(uint16_t port) {
    std::string option = "corvale-board: --console-port " + std::to_string(port) + ": ";
    Listener l = listenLoopback(port, 1);
    if (!l.opened) throw UsageError{option + "cannot open a socket " + why(l.error)};
    if (l.fd < 0) {
        std::string where = "127.0.0.1:" + std::to_string(port);
        if (l.error == EADDRINUSE) throw UsageError{option + where + " is in use"};
        throw UsageError{option + "cannot listen on " + where + " " + why(l.error)};
    }
    listenFd_ = l.fd;
    // Taken from the listener, because port 0 asks for a free one.
    port_ = l.port;
}

TcpInput::~TcpInput() {
    close();
}

void TcpInput::close() {
    if (listenFd_ >= 0) ::close(listenFd_);
    if (fd_ >= 0) ::close(fd_);
    // With both at -1 a second call does nothing; next may close before the destructor does.
    listenFd_ = fd_ = -1;
}

void TcpInput::accept() {
    while (fd_ < 0) {
        fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A signal, or a client that gave up before it was accepted, leads to another try.
        if (fd_ < 0 && errno != EINTR && errno != ECONNABORTED)
            throw UsageError{"corvale-board: --console-port " + std::to_string(port_) +
                             ": accepting the client failed " + why(errno)};
    }
    ::close(listenFd_); // one client a run
    listenFd_ = -1;
    connectedAt_ = std::chrono::steady_clock::now();
}

ByteSource::Next TcpInput::next(Picos now) {
    if (at_ == size_ && fd_ >= 0) {
        // not ahead of the wall clock while the client is silent
        auto due = connectedAt_ + std::chrono::nanoseconds(now / 1000);
        auto wait = due - std::chrono::steady_clock::now();
        timespec timeout{};
        if (wait > std::chrono::nanoseconds(0)) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            // At 2.5 s of simulated time, 1 s after the client connected, 1.5 s are left: 1 s and
            // 500000000 ns. If the wall clock is ahead, the timeout stays zero and ppoll just
            // looks.
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        pollfd p{fd_, POLLIN, 0};
        // Bytes that arrive end the wait early. A timeout or a signal falls through to Later.
        if (::ppoll(&p, 1, &timeout, nullptr) > 0) {
            ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
            if (n > 0) {
                size_ = static_cast<size_t>(n);
                at_ = 0;
                received_ += size_;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                close(); // gone, or reset: the line idles from here on
            }
        }
    }
    if (at_ < size_) return {Kind::Byte, buffer_[at_++]};
    // close sets fd_ to -1, so a client that has gone gives End from here on.
    return {fd_ >= 0 ? Kind::Later : Kind::End};
}

} // namespace board::cli
