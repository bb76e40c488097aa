/*
 * Turns a decoded I2C transaction or UART character, together with the raw signals it came from,
 * into the text of one SVG picture. Each picture function first picks a time window around the
 * decoded item and builds a Canvas on it, which maps picoseconds to horizontal positions. The
 * drawing calls then append to two buffers, one for strokes and one for labels, and svg() wraps
 * both in a document at the end. Digits and brackets come from the decoded samples and the traces
 * from the signals' changes, so a picture shows the two against each other.
 */
#include "svg.hpp"

#include <cstdio>
#include <sstream>

namespace wavesvg {

namespace {

constexpr int kWidth = 960;
constexpr int kLeft = 70; // room for the signal names
constexpr int kRight = 20;
constexpr int kSwing = 30; // a line's height from low to high

// One decimal, always: the same text for the same picture on every host.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string micros(Picos t) {
    return num(static_cast<double>(t) / 1e6);
}

// Labels can hold a captured character, so a received '<' or '&' would otherwise break the XML.
// Canvas::text applies this to its string, so callers pass plain text and must not escape it
// beforehand.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Collects the drawing for the window [t0, t1], which must not be empty because x() divides by its
// length. Calls may come in any order, since strokes and labels go to separate buffers.
class Canvas {
  public:
    Canvas(int height, Picos t0, Picos t1) : height_(height), t0_(t0), t1_(t1) {}

    // Spreads the window over the 870 units between the margins: halfway through it, x is 70 + 435
    // = 505. Times before t0 stick to the left edge, which also avoids an unsigned subtraction
    // that would wrap. Times after t1 are not held back and land to the right of the plot.
    double x(Picos t) const {
        double span = static_cast<double>(t1_ - t0_);
        double rel = t < t0_ ? 0.0 : static_cast<double>(t - t0_);
        return kLeft + rel * (kWidth - kLeft - kRight) / span;
    }

    void text(double x, double y, const std::string& s, const char* anchor = "middle") {
        texts_ << "<text x=\"" << num(x) << "\" y=\"" << num(y) << "\" text-anchor=\"" << anchor
               << "\">" << escaped(s) << "</text>\n";
    }
    void line(double x1, double y1, double x2, double y2, bool dashed = false) {
        lines_ << "<line x1=\"" << num(x1) << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2)
               << "\" y2=\"" << num(y2) << "\"" << (dashed ? " stroke-dasharray=\"4 3\"" : "")
               << (dashed ? " stroke-width=\"1\"" : "") << "/>\n";
    }

    // The line's level over the window, high at y, low at y + kSwing.
    void trace(const std::string& name, const Signal& s, double y) {
        text(kLeft - 10, y + kSwing / 2 + 5, name, "end");
        auto level = [&](bool high) { return high ? y : y + kSwing; };
        // levelAt already accounts for a change exactly at t0, so the loop skips that one along
        // with those outside the window. Each remaining change adds two points at the same x, the
        // old level and then the new, which draws the vertical edge.
        bool now = s.levelAt(t0_);
        lines_ << "<polyline points=\"" << num(x(t0_)) << ',' << num(level(now));
        for (const Change& c : s.changes) {
            if (c.at <= t0_ || c.at >= t1_) continue;
            lines_ << ' ' << num(x(c.at)) << ',' << num(level(now));
            now = c.level;
            lines_ << ' ' << num(x(c.at)) << ',' << num(level(now));
        }
        lines_ << ' ' << num(x(t1_)) << ',' << num(level(now)) << "\"/>\n";
    }

    // A bracket over [from, to] with its label above.
    void bracket(Picos from, Picos to, double y, const std::string& label) {
        // The inset of 2 at both ends leaves a gap between neighbouring brackets that share a
        // boundary.
        double a = x(from) + 2, b = x(to) - 2;
        line(a, y, b, y);
        line(a, y, a, y + 6);
        line(b, y, b, y + 6);
        text((a + b) / 2, y - 6, label);
    }

    // Ticks every `step` from `anchor`, labelled with the offset from it.
    void axis(double y, Picos anchor, Picos step) {
        line(x(t0_), y, x(t1_), y);
        // Steps back from the anchor by as many whole steps as fit, so a tick falls exactly on the
        // anchor. With t0 at 85 us, the anchor at 100 us and a step of 10 us, the first tick is at
        // 90 us, labelled -10. The anchor must not lie before t0, or the unsigned difference
        // wraps.
        Picos first = anchor - (anchor - t0_) / step * step;
        for (Picos t = first; t <= t1_; t += step) {
            line(x(t), y, x(t), y + 5);
            Picos off = t < anchor ? anchor - t : t - anchor; // whole microseconds
            std::string label = (t < anchor ? "-" : "+") + std::to_string(off / 1'000'000);
            text(x(t), y + 18, label);
        }
        text(x(t1_), y - 6, "us", "end");
    }

    std::string svg() const {
        std::ostringstream out;
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << kWidth
            << "\" height=\"" << height_ << "\" viewBox=\"0 0 " << kWidth << ' ' << height_
            << "\">\n"
            << "<rect width=\"" << kWidth << "\" height=\"" << height_ << "\" fill=\"white\"/>\n"
            << "<g fill=\"none\" stroke=\"black\" stroke-width=\"1.5\">\n"
            << lines_.str() << "</g>\n"
            << "<g fill=\"black\" font-family=\"monospace\" font-size=\"13\">\n"
            << texts_.str() << "</g>\n</svg>\n";
        return out.str();
    }

  private:
    int height_;
    Picos t0_, t1_;
    std::ostringstream lines_, texts_;
};

// A round tick step giving at most a dozen ticks over the span.
Picos tickStep(Picos span) {
    // Tries 1, 2, 5, 10, 20, 50 us and so on until the span holds at most 12 whole steps. For 104
    // us the quotients are 104, 52, 20 and then 10, so the step is 10 us. Starting at 1 us keeps
    // steps whole, which the axis labels rely on when they divide down to microseconds.
    for (Picos step = 1'000'000;; step *= 10)
        for (Picos m : {Picos{1}, Picos{2}, Picos{5}})
            if (span / (step * m) <= 12) return step * m;
}

} // namespace

std::string byteLabel(uint8_t value) {
    char buf[16];
    if (value >= 0x20 && value < 0x7F)
        std::snprintf(buf, sizeof buf, "0x%02X '%c'", value, value);
    else
        std::snprintf(buf, sizeof buf, "0x%02X", value);
    return buf;
}

std::string i2cPicture(const Signal& scl, const Signal& sda, const I2cTransaction& tr,
                       Picos captureEnd) {
    std::vector<I2cBit> all;
    for (const I2cByte& b : tr.bytes) all.insert(all.end(), b.bits.begin(), b.bits.end());
    all.insert(all.end(), tr.extraBits.begin(), tr.extraBits.end());
    // the bus's bit time, from the first two clock pulses
    Picos period = all.size() >= 2 ? all[1].at - all[0].at : 10'000'000;
    // Without a STOP the picture runs one bit time past the last sampled bit, or past START if
    // there is none. The next line cuts that back to the capture's end, unless this would leave no
    // time after START.
    Picos end = tr.stop ? *tr.stop : (all.empty() ? tr.start : all.back().at) + period;
    if (!tr.stop && end > captureEnd && captureEnd > tr.start) end = captureEnd;
    // Two bit times of lead-in, or from time 0 when START comes too early, since the subtraction
    // would wrap below zero.
    Picos t0 = tr.start > 2 * period ? tr.start - 2 * period : 0;
    Picos t1 = end + 2 * period;

    Canvas c(300, t0, t1);
    char title[160];
    std::snprintf(title, sizeof title, "I2C0: START at %s us, bit time %s us (%s kHz)",
                  micros(tr.start).c_str(), micros(period).c_str(),
                  num(1e9 / static_cast<double>(period)).c_str());
    c.text(kLeft, 22, title, "start");

    const double sclY = 120, sdaY = 180;
    // a bit's value sits over its clock pulse, SCL's high half
    auto pulse = [&](const I2cBit& b) { return c.x(b.at + period / 4); };
    for (size_t i = 0; i < tr.bytes.size(); i++) {
        const I2cByte& b = tr.bytes[i];
        std::string label = byteLabel(b.value());
        if (i == 0) {
            char buf[64];
            // The first byte after START carries the 7-bit address above the direction bit: 0x91
            // reads as address 0x48, read, and 0x90 as the same address, write.
            std::snprintf(buf, sizeof buf, "0x%02X: address 0x%02X, %s", b.value(), b.value() >> 1,
                          b.value() & 1 ? "read" : "write");
            label = buf;
        }
        // A bit's cell is taken to run from a quarter period before its rising edge to three
        // quarters after it. On an even clock the data bracket therefore ends just where the
        // acknowledge bracket begins. Indexing up to bits[8] relies on the decoder storing only
        // bytes of nine bits.
        c.bracket(b.bits[0].at - period / 4, b.bits[7].at + 3 * period / 4, 66, label);
        c.bracket(b.bits[8].at - period / 4, b.bits[8].at + 3 * period / 4, 66,
                  b.ack() ? "ACK" : "NACK");
    }
    // This runs over the bits of a cut-off byte too, so they get their digits although no bracket
    // covers them.
    for (const I2cBit& b : all) c.text(pulse(b), 100, b.value ? "1" : "0");
    c.trace("SCL", scl, sclY);
    c.trace("SDA", sda, sdaY);
    c.line(c.x(tr.start), sclY - 8, c.x(tr.start), sdaY + kSwing + 8, true);
    c.text(c.x(tr.start), sdaY + kSwing + 24, "START");
    if (tr.stop) {
        c.line(c.x(*tr.stop), sclY - 8, c.x(*tr.stop), sdaY + kSwing + 8, true);
        c.text(c.x(*tr.stop), sdaY + kSwing + 24, "STOP");
    } else {
        c.text(c.x(t1), sdaY + kSwing + 24,
               tr.repeatedStartFollows ? "repeated START follows" : "no STOP in the capture",
               "end");
    }
    c.axis(268, tr.start, tickStep(t1 - t0));
    return c.svg();
}

std::string uartPicture(const Signal& tx, const UartChar& ch, unsigned baud) {
    // One bit time of the line before the start bit, and with t1 one more after the stop bit, as
    // the ten cells end at start + 10 bits.
    Picos t0 = ch.start > ch.bit ? ch.start - ch.bit : 0;
    Picos t1 = ch.start + 11 * ch.bit;
    Canvas c(240, t0, t1);
    char title[160];
    std::snprintf(title, sizeof title, "UART0 TX: %s at %s us, %u baud 8-N-1, LSB first",
                  byteLabel(ch.value).c_str(), micros(ch.start).c_str(), baud);
    c.text(kLeft, 22, title, "start");

    const double y = 110;
    auto cell = [&](unsigned k) { return ch.start + k * ch.bit; };
    std::string bits;
    // Samples are held LSB first, so counting down from 8 writes D7 first. For 'I' (0x49), levels
    // 1 to 8 are 1,0,0,1,0,0,1,0 and the string becomes 01001001.
    for (unsigned k = 8; k >= 1; k--) bits += ch.levels[k] ? '1' : '0';
    c.bracket(cell(1), cell(9), 66, byteLabel(ch.value) + " = D7..D0 " + bits);
    for (unsigned k = 0; k < 10; k++) {
        c.text((c.x(cell(k)) + c.x(cell(k + 1))) / 2, 100, ch.levels[k] ? "1" : "0");
        std::string name = k == 0   ? "start"
                           : k == 9 ? (ch.stopOk ? "stop" : "stop?")
                                    : "D" + std::to_string(k - 1);
        c.text((c.x(cell(k)) + c.x(cell(k + 1))) / 2, y + kSwing + 24, name);
    }
    // Ten cells have eleven boundaries, hence the inclusive limit.
    for (unsigned k = 0; k <= 10; k++)
        c.line(c.x(cell(k)), y - 8, c.x(cell(k)), y + kSwing + 8, true);
    c.trace("TX", tx, y);
    c.axis(208, ch.start, tickStep(t1 - t0));
    return c.svg();
}

} // namespace wavesvg
