// corvale-wavesvg [options] CAPTURE.vcd: draws one I2C transaction and one
// console character of a capture (corvale-board --vcd FILE) as SVG pictures.
#include "svg.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: corvale-wavesvg [options] CAPTURE.vcd\n"
    "Draws waveforms of a VCD capture (corvale-board --vcd FILE) as SVG pictures.\n"
    "\n"
    "  --i2c FILE          the first I2C transaction (i2c0_scl, i2c0_sda) into FILE\n"
    "  --char FILE         the first console character (uart0_tx) into FILE\n"
    "  --i2c-after US      the first transaction whose START is at or after US microseconds\n"
    "  --char-after US     the first character whose start bit falls at or after US\n"
    "  --baud N            the console's baud rate (default 115200)\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 pictures written, 1 no such transaction or character in the capture,\n"
    "2 bad usage, a malformed capture or a file that could not be written.\n";

// Hands back the exit status as well as printing, so that main can leave with `return usage(...)`.
// The text goes to stderr here, while --help sends it to stdout and returns 0.
int usage(const std::string& why) {
    std::cerr << "corvale-wavesvg: " << why << "\n" << kUsage;
    return 2;
}

// Accepts a decimal number that fills the whole argument, so "12us" fails at the 'u'. A leading
// '-' is turned away first because strtoull would take "-1" and wrap it to a huge value. On
// overflow strtoull returns the largest value, which the caller's upper limit then rejects.
bool unsignedArg(const char* s, unsigned long long& v) {
    if (!*s || *s == '-') return false;
    char* end = nullptr;
    v = std::strtoull(s, &end, 10);
    return *end == '\0';
}

// Closing before the test matters: buffered text may reach the disk only at close, and a failure
// there sets the stream's state. A failed open shows up in the same result.
bool write(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    return bool(f);
}

} // namespace

int main(int argc, char** argv) {
    std::string i2cOut, charOut, vcdPath;
    unsigned long long i2cAfter = 0, charAfter = 0, baud = 115200;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        // This list has to match the branches below that read argv[++i]. An option missing here
        // would step past the last argument when it stands at the end.
        bool takesValue = a == "--i2c" || a == "--char" || a == "--i2c-after" ||
                          a == "--char-after" || a == "--baud";
        if (takesValue && i + 1 >= argc) return usage(a + " needs a value");
        if (a == "--i2c")
            i2cOut = argv[++i];
        else if (a == "--char")
            charOut = argv[++i];
        else if (a == "--i2c-after" || a == "--char-after" || a == "--baud") {
            unsigned long long v = 0;
            // Zero is fine for the two start times but not for the baud rate, which divides later
            // on. The limit of 10^12 us keeps the conversion to picoseconds at 10^18 or less,
            // which fits 64 bits.
            if (!unsignedArg(argv[++i], v) || (a == "--baud" && (v == 0 || v > 100'000'000)) ||
                v > 1'000'000'000'000ull)
                return usage(a + ": '" + argv[i] + "' is not a usable number");
            (a == "--baud" ? baud : a == "--i2c-after" ? i2cAfter : charAfter) = v;
        } else if (a.starts_with("-"))
            return usage("unknown option " + a);
        else if (vcdPath.empty())
            vcdPath = a;
        else
            return usage("one capture only");
    }
    if (vcdPath.empty()) return usage("no capture named");
    if (i2cOut.empty() && charOut.empty()) return usage("nothing to draw: give --i2c or --char");

    std::ifstream f(vcdPath, std::ios::binary);
    if (!f) {
        std::cerr << "corvale-wavesvg: " << vcdPath << ": cannot read: " << std::strerror(errno)
                  << "\n";
        return 2;
    }
    std::ostringstream text;
    text << f.rdbuf();
    wavesvg::Capture capture;
    try {
        // The parser works on views into this temporary string, which lives until the call has
        // returned; the Capture holds its own copies of the names.
        capture = wavesvg::parseVcd(text.str());
    } catch (const wavesvg::ParseError& e) {
        std::cerr << "corvale-wavesvg: " << vcdPath << ": " << e.what() << "\n";
        return 2;
    }
    // Reports a missing signal itself and returns null, so the callers just return 2. Both I2C
    // lines are looked up before either is tested, so one run names both if both are missing.
    auto signal = [&](const char* name) {
        const wavesvg::Signal* s = capture.find(name);
        if (!s) std::cerr << "corvale-wavesvg: " << vcdPath << ": no signal " << name << "\n";
        return s;
    };

    if (!i2cOut.empty()) {
        const wavesvg::Signal* scl = signal("i2c0_scl");
        const wavesvg::Signal* sda = signal("i2c0_sda");
        if (!scl || !sda) return 2;
        auto tr = wavesvg::firstI2c(*scl, *sda, i2cAfter * 1'000'000);
        if (!tr) {
            std::cerr << "corvale-wavesvg: " << vcdPath << ": no I2C START at or after " << i2cAfter
                      << " us\n";
            return 1;
        }
        if (!write(i2cOut, wavesvg::i2cPicture(*scl, *sda, *tr, capture.end))) {
            std::cerr << "corvale-wavesvg: " << i2cOut << ": cannot write\n";
            return 2;
        }
    }
    if (!charOut.empty()) {
        const wavesvg::Signal* tx = signal("uart0_tx");
        if (!tx) return 2;
        // Picoseconds per bit, rounded to the nearest by adding half the divisor: 115200 baud
        // gives 8'680'556 rather than the truncated 8'680'555.
        wavesvg::Picos bit = (1'000'000'000'000ull + baud / 2) / baud;
        auto ch = wavesvg::firstUart(*tx, bit, charAfter * 1'000'000);
        if (!ch) {
            std::cerr << "corvale-wavesvg: " << vcdPath << ": no start bit at or after "
                      << charAfter << " us\n";
            return 1;
        }
        if (!write(charOut, wavesvg::uartPicture(*tx, *ch, static_cast<unsigned>(baud)))) {
            std::cerr << "corvale-wavesvg: " << charOut << ": cannot write\n";
            return 2;
        }
    }
    return 0;
}
