// A stand-in for the console's UARTwrite that records every call, and helpers
// that run the formatter on a format and a list of 32-bit arguments.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fmttest {

// What reached UARTwrite during one formatter run.
struct Output {
    std::string text;
    std::vector<uint32_t> calls; // the length of each call, in order
};

// One argument as the caller pushes it: a 32-bit word or a string address.
using Arg = std::variant<uint32_t, const char*>;

// Starts a fresh capture, runs UARTvprintf(format, args...) through a variadic
// wrapper and returns what it wrote.
Output formatV(const char* format, ...);

// Calls f(args...) with each variant unpacked to its own type, so a table row
// can hold a mixed list and the callee still gets real variadic arguments.
template <size_t Max, typename Variant, typename F, typename... Done>
auto callUnpacked(F& f, std::span<const Variant> rest, Done... done) {
    if constexpr (sizeof...(Done) < Max) {
        if (!rest.empty())
            return std::visit(
                [&](auto value) { return callUnpacked<Max>(f, rest.subspan(1), done..., value); },
                rest.front());
    }
    if (!rest.empty()) throw std::logic_error("too many arguments for callUnpacked");
    return f(done...);
}

inline constexpr size_t kMaxArgs = 6;

// Runs the formatter on a copy of `format` in a buffer of exactly its size, so
// a read past the terminator is an out-of-bounds read under AddressSanitizer.
inline Output format(const std::string& format, std::span<const Arg> args = {}) {
    auto exact = std::make_unique<char[]>(format.size() + 1);
    std::memcpy(exact.get(), format.c_str(), format.size() + 1);
    auto run = [&](auto... values) { return formatV(exact.get(), values...); };
    return callUnpacked<kMaxArgs, Arg>(run, args);
}

} // namespace fmttest
