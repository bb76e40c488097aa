// Numeric fields longer than 16 characters: the fill rule allows up to 25
// (14 fill, a sign, 10 digits), and each field still leaves in one call.
#include "capture.hpp"

#include <gtest/gtest.h>

namespace {

std::string blanks(size_t n) {
    return std::string(n, ' ');
}
std::string zeros(size_t n) {
    return std::string(n, '0');
}

TEST(FormatterWideFields, LongestFieldsAreWrittenWholeInOneCall) {
    struct Row {
        const char* format;
        uint32_t arg;
        std::string text;
    };
    // -2147483648 takes 11 characters, so width 25 needs exactly 14 fill characters and gets them,
    // while width 26 needs 15 and gets none. The other filled rows show the same limit with
    // shorter fields, for example "%18u" with the four digits of 1000.
    const Row rows[] = {
        {"%25d", 0x80000000u, blanks(14) + "-2147483648"},
        {"%025d", 0x80000000u, "-" + zeros(14) + "2147483648"},
        {"%24d", 0x80000000u, blanks(13) + "-2147483648"},
        {"%024u", 4294967295u, zeros(14) + "4294967295"},
        {"%22x", 0xDEADBEEFu, blanks(14) + "deadbeef"},
        {"%022p", 0xDEADBEEFu, zeros(14) + "deadbeef"},
        {"%17d", static_cast<uint32_t>(-123), blanks(13) + "-123"},
        {"%017i", static_cast<uint32_t>(-123), "-" + zeros(13) + "123"},
        {"%18u", 1000u, blanks(14) + "1000"},
        // 15 or more fill characters needed: none is placed
        {"%20d", 7u, "7"},
        {"%025d", static_cast<uint32_t>(-4), "-4"},
        {"%25u", 4294967295u, "4294967295"},
        {"%026d", 0x80000000u, "-2147483648"},
        {"%23x", 0xFFu, "ff"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        fmttest::Output out = fmttest::format(row.format, std::vector<fmttest::Arg>{row.arg});
        EXPECT_EQ(out.text, row.text);
        // The leading 0 is the empty text before '%'. The second entry is the whole field, so a
        // field sent in pieces fails even when its text is right.
        EXPECT_EQ(out.calls, (std::vector<uint32_t>{0, static_cast<uint32_t>(row.text.size())}));
    }
}

// Every width from 17 to 25, both fills, signed and unsigned: the field is the
// fill rule's text, in one call.
TEST(FormatterWideFields, EveryWideWidthFollowsTheFillRuleInOneCall) {
    const int32_t signedValues[] = {0, 7, -7, 42, -42, 123456789, -123456789, INT32_MAX, INT32_MIN};
    const uint32_t unsignedValues[] = {0, 9, 4095, 65536, 3999999999u, UINT32_MAX};
    // Builds the expected text from the fill rule itself, because the host's printf pads without
    // the limit of 14 and would disagree on many of these widths.
    auto check = [](const std::string& format, uint32_t arg, const std::string& sign,
                    const std::string& digits, uint32_t width, bool zero) {
        SCOPED_TRACE(format + " with " + sign + digits);
        // Signed arithmetic keeps the range test below meaningful if a field is ever longer than
        // its width. With the values here, fill runs from 6 (width 17, -2147483648) to 24 (width
        // 25, 0).
        int fill = static_cast<int>(width) - static_cast<int>(sign.size() + digits.size());
        std::string text = sign + digits;
        if (fill >= 1 && fill <= 14)
            text = zero ? sign + zeros(static_cast<size_t>(fill)) + digits
                        : blanks(static_cast<size_t>(fill)) + sign + digits;
        fmttest::Output out = fmttest::format(format, std::vector<fmttest::Arg>{arg});
        EXPECT_EQ(out.text, text);
        EXPECT_EQ(out.calls, (std::vector<uint32_t>{0, static_cast<uint32_t>(text.size())}));
    };
    // Each width meets values on both sides of the limit: at 17, -42 needs 14 fill characters and
    // is padded, while 42 needs 15 and is not.
    for (uint32_t width = 17; width <= 25; width++) {
        for (bool zero : {false, true}) {
            std::string prefix = std::string("%") + (zero ? "0" : "") + std::to_string(width);
            for (int32_t v : signedValues) {
                // Subtracting in unsigned arithmetic gives 2147483648 for INT32_MIN, where
                // negating the signed value would overflow.
                std::string magnitude = std::to_string(v < 0 ? 0u - static_cast<uint32_t>(v)
                                                             : static_cast<uint32_t>(v));
                check(prefix + "d", static_cast<uint32_t>(v), v < 0 ? "-" : "", magnitude, width,
                      zero);
            }
            for (uint32_t v : unsignedValues) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "%x", v);
                // The digit count can differ by base, so one value may be filled in one and not in
                // the other: at width 18, 4095 gets 14 fill characters in decimal, but "fff" would
                // need 15 and gets none.
                check(prefix + "u", v, "", std::to_string(v), width, zero);
                check(prefix + "x", v, "", hex, width, zero);
            }
        }
    }
}

} // namespace
