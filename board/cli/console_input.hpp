// Where the terminal on UART0's RX line gets its bytes: a file or stdin (--console-in),
// read as the run reaches each character, or one TCP client on 127.0.0.1
// (--console-port), whose bytes go on the line as the run reaches the time they came.
#pragma once

#include "trace/line_sender.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace board::cli {

class FileInput : public ByteSource {
  public:
    // "-" is stdin. Throws UsageError when the file cannot be read.
    explicit FileInput(const std::string& path);
    ~FileInput();
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    // Waits for the bytes, as a terminal fed from the file would: the run goes on once
    // they are there.
    Next next(Picos now) override;
    // A read that failed during the run, in one line; empty if none did.
    const std::string& failure() const { return failure_; }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    size_t at_ = 0;
    bool ended_ = false;
    std::string failure_;
};

class TcpInput : public ByteSource {
  public:
    // Listens on 127.0.0.1:port (0: a free port). Throws UsageError.
    explicit TcpInput(uint16_t port);
    ~TcpInput();
    TcpInput(const TcpInput&) = delete;
    TcpInput& operator=(const TcpInput&) = delete;

    uint16_t port() const { return port_; }
    // Waits for the one client the run takes; nobody else may connect afterwards.
    void accept();
    // What the client has sent by now. While nothing waits, simulated time is held back
    // to the wall-clock time since the client connected, so that a person typing is
    // answered as the firmware would answer.
    Next next(Picos now) override;
    uint64_t received() const { return received_; }

  private:
    void close();

    uint16_t port_ = 0;
    int listenFd_ = -1, fd_ = -1;
    std::chrono::steady_clock::time_point connectedAt_;
    uint8_t buffer_[4096];
    size_t size_ = 0, at_ = 0;
    uint64_t received_ = 0;
};

} // namespace board::cli
