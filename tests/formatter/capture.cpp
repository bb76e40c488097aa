#include "capture.hpp"

#include "console/uartstdio.hpp"

#include <cstdarg>

namespace {
fmttest::Output g_output;
}

// Copies exactly ui32Len bytes: the formatter's buffers carry no terminator.
extern "C" int UARTwrite(const char* pcBuf, uint32_t ui32Len) {
    g_output.calls.push_back(ui32Len);
    if (ui32Len != 0) g_output.text.append(pcBuf, ui32Len);
    return static_cast<int>(ui32Len);
}

namespace fmttest {

Output formatV(const char* format, ...) {
    g_output = {};
    va_list args;
    va_start(args, format);
    UARTvprintf(format, args);
    va_end(args);
    return std::move(g_output);
}

} // namespace fmttest
