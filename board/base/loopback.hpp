// A listening TCP socket on 127.0.0.1 only: the debugger's port and the
// terminal's input port are never reachable from another machine.
#pragma once

#include <cstdint>

namespace board {

struct Listener {
    int fd = -1;         // -1 when it failed
    uint16_t port = 0;   // as bound: the one asked for, or the system's pick for 0
    int error = 0;       // errno of the step that failed
    bool opened = false; // the socket itself was made (the failure was binding or listening)
};

Listener listenLoopback(uint16_t port, int backlog);

} // namespace board
