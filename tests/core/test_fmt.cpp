/*
 * Checks core::fmt by comparing whole output strings, with snprintf as the judge for conversions
 * both know and literal text for the rest. The cases show the argument's own type deciding much of
 * the output, while the conversion adds such things as width, precision and base. Formats that do
 * not fit their arguments must still give predictable text. The last test breaks a CORE_CHECK in a
 * child process and matches the message it leaves on stderr.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/core.h"

namespace {

// Each case: format, expected text, as printf would give it where printf
// has the conversion, plus the formatter's own %v and %q.
TEST(Fmt, PrintfConversionsAgreeWithSnprintf) {
    char buf[128];
    struct Case { const char* f; long long v; };
    for (Case c : {Case{"%d", -42}, {"%5d", 7}, {"%-5d|", 7}, {"%05d", -3}, {"%+d", 5}, {"%x", 255},
                   {"%08X", 0xBEEF}, {"%#x", 16}, {"%o", 8}, {"%lld", -9000000000LL}}) {
        std::snprintf(buf, sizeof buf, c.f, c.v);
        // The formatter ignores length modifiers; hand it the same value.
        std::string got = core::fmt(c.f, c.v);
        EXPECT_EQ(got, buf) << c.f;
    }
    std::snprintf(buf, sizeof buf, "%.3f|%8.2f|%-8.1e|%g", 1.23456, -2.5, 12345.0, 0.0001);
    EXPECT_EQ(core::fmt("%.3f|%8.2f|%-8.1e|%g", 1.23456, -2.5, 12345.0, 0.0001), buf);
    std::snprintf(buf, sizeof buf, "%s|%10s|%-6s|%.2s|%c|%%", "ab", "right", "left", "cut", 'z');
    EXPECT_EQ(core::fmt("%s|%10s|%-6s|%.2s|%c|%%", "ab", "right", "left", "cut", 'z'), buf);
}

TEST(Fmt, HexOfNegativeUsesTheArgumentsWidth) {
    // The digits follow the argument's type, without promotion to int: int16_t(-2) prints as fffe,
    // not fffffffe.
    EXPECT_EQ(core::fmt("%x", int32_t(-1)), "ffffffff");
    EXPECT_EQ(core::fmt("%x", int16_t(-2)), "fffe");
    EXPECT_EQ(core::fmt("%x", int64_t(-1)), "ffffffffffffffff");
    EXPECT_EQ(core::fmt("%08x", uint32_t(0x1234)), "00001234");
}

TEST(Fmt, NaturalValuesAndWidths) {
    core::Error e{"file does not exist"};
    EXPECT_EQ(core::fmt("%v %v %v %v %v", 12, -3, true, false, e), "12 -3 true false file does not exist");
    EXPECT_EQ(core::fmt("[%-8v][%6v]", "ab", 42), "[ab      ][    42]");
    EXPECT_EQ(core::fmt("%v", uint64_t(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(core::fmt("%d", true), "true");
    std::string s = "x";
    std::string_view sv = "y";
    EXPECT_EQ(core::fmt("%s%s%v", s, sv, std::string("z")), "xyz");
}

TEST(Fmt, QuotedTextEscapes) {
    EXPECT_EQ(core::fmt("%q", ""), "\"\"");
    EXPECT_EQ(core::fmt("%q", "a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\\tf\"");
    EXPECT_EQ(core::fmt("%q", std::string("\x01\x1b\x7f", 3)), "\"\\x01\\x1b\\x7f\"");
    // The length is passed because the zero byte would otherwise end the string; the formatter
    // must go on to the z.
    EXPECT_EQ(core::fmt("%q", std::string("\0z", 2)), "\"\\x00z\"");
    // Bytes above 0x7f pass unchanged (UTF-8 text stays readable).
    EXPECT_EQ(core::fmt("%q", "\xc3\xa9"), "\"\xc3\xa9\"");
    // The width counts the quotes: the quoted a is three characters, so three spaces fill it to
    // six.
    EXPECT_EQ(core::fmt("%-6q|", "a"), "\"a\"   |");
}

TEST(Fmt, MalformedFormatsNeverReadPastTheArguments) {
    // A conversion with no argument left is copied out as written.
    EXPECT_EQ(core::fmt("%d %d", 1), "1 %d");
    EXPECT_EQ(core::fmt("trailing %"), "trailing %");
    EXPECT_EQ(core::fmt("%y", 3), "%y");
    EXPECT_EQ(core::fmt("%s", 5), "5");
    EXPECT_EQ(core::fmt("%d", "text"), "text");
}

TEST(InvariantStop, NamesProcedureAndPosition) {
    EXPECT_DEATH(
        {
            int x = 2;
            CORE_CHECK(x == 3, "x was %d", x);
        },
        "invariant broken in TestBody \\(.*test_fmt.cpp:[0-9]+\\): x was 2");
}

}  // namespace
