// A client of the board's GDB server that speaks the remote protocol as GDB
// does, over a loopback socket, and fails the test instead of hanging it: every
// read gives up after kReplySeconds.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace systest {

class GdbClient {
  public:
    static constexpr int kReplySeconds = 5;

    explicit GdbClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{kReplySeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit); // connect too
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        EXPECT_TRUE(connected_) << "cannot connect to 127.0.0.1:" << port;
    }
    ~GdbClient() { close(); }
    GdbClient(const GdbClient&) = delete;
    GdbClient& operator=(const GdbClient&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // After QStartNoAckMode: no '+' after a reply.
    void stopAcknowledging() { acks_ = false; }

    void sendRaw(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "the server took no more bytes";
                return;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    void send(const std::string& payload) {
        lastSent_ = payload;
        sendRaw(frame(payload));
    }

    static std::string frame(const std::string& payload) {
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", checksum(payload));
        return "$" + payload + tail;
    }

    // Sends one packet and returns the payload of the answer.
    std::string ask(const std::string& payload) {
        send(payload);
        return reply();
    }

    // The next packet from the server, past any acknowledgement. Its checksum
    // must be right: a real GDB drops a packet whose checksum is wrong.
    std::string reply() {
        std::string text;
        char c;
        while (next(c) && c != '$') {
        }
        while (next(c) && c != '#') text += c;
        char sum[3] = {};
        if (!next(sum[0]) || !next(sum[1])) {
            ADD_FAILURE() << "no whole reply to \"" << lastSent_ << "\" within " << kReplySeconds
                          << " s; got \"" << text << "\"";
            return text;
        }
        unsigned stated = 0;
        EXPECT_EQ(std::sscanf(sum, "%2x", &stated), 1) << sum;
        EXPECT_EQ(stated, checksum(text))
            << "reply to \"" << lastSent_ << "\": $" << text << '#' << sum;
        if (acks_) sendRaw("+");
        return text;
    }

    // One byte from the server; none when it closed or stayed quiet for the bound.
    std::optional<char> byte() {
        char c;
        if (fd_ < 0 || ::recv(fd_, &c, 1, 0) != 1) return std::nullopt;
        return c;
    }

    // The next n bytes as they come, acknowledgements included; fewer if the
    // server closed or went quiet for the bound.
    std::string bytes(size_t n) {
        std::string text;
        while (text.size() < n) {
            auto b = byte();
            if (!b) break;
            text += *b;
        }
        return text;
    }

    // True once the server closed the connection, within the bound.
    bool closedByServer() {
        char c;
        for (;;) {
            ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0) return false; // quiet for the bound
        }
    }

    static unsigned checksum(const std::string& payload) {
        unsigned sum = 0;
        for (char c : payload) sum = (sum + static_cast<uint8_t>(c)) & 0xFF;
        return sum;
    }

    bool connected() const { return connected_; }

  private:
    bool next(char& c) {
        if (quiet_) return false;
        if (auto b = byte()) {
            c = *b;
            return true;
        }
        quiet_ = true;
        ADD_FAILURE() << "the server sent nothing for " << kReplySeconds
                      << " s; the last packet sent was \"" << lastSent_ << "\"";
        return false;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool acks_ = true;
    bool quiet_ = false;
    std::string lastSent_;
};

// A register's or word's value as the protocol sends it: target byte order.
inline std::string le(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF,
                  (v >> 16) & 0xFF, v >> 24);
    return text;
}

inline std::string hex(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

// Text as the protocol carries it in qRcmd and O packets: two hex digits a byte.
inline std::string hexText(std::string_view text) {
    std::string out;
    for (char ch : text) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(ch));
        out += two;
    }
    return out;
}

} // namespace systest
