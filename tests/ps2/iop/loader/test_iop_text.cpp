// IOP text: the printf formatter against the host C library's snprintf where
// the console's formatter agrees with C, and against its own results where
// it differs; stdio's log lines; the sysclib functions on IOP registers and
// IOP RAM, including the jump buffers from a guest thread.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/loader/loader.h"
#include "tests/ps2/iop/iop_machine.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;
using namespace ps2::iop::loader;

constexpr uint32_t FMT_AT = 0x1000, LIST_AT = 0x2000, STR_AT = 0x3000, OUT_AT = 0x4000;

void put_str(uint32_t at, std::string_view s) {
    std::memcpy(cpu::ram + at, s.data(), s.size());
    cpu::ram[at + s.size()] = 0;
}

std::string format_list(std::string_view format, std::initializer_list<uint32_t> args, int32_t* total = nullptr) {
    uint32_t k = 0;
    for (uint32_t a : args) iop_wr32(LIST_AT + 4 * k++, a);
    std::string_view text;
    const int32_t t = iop_format(format, 0, FMT_LIST | LIST_AT, text);
    if (total) *total = t;
    return std::string(text);
}

TEST(IopFormat, NumbersAgreeWithC) {
    struct Case {
        const char* format;
        uint32_t a, b;
    };
    const Case cases[] = {
        {"%d", 0xFFFFFFFF, 0},   {"%u", 0xFFFFFFFF, 0},  {"%x", 0xFFFFFFFF, 0},    {"%X", 0xABCDEF, 0},
        {"%d", 0x80000000, 0},   {"%i", 123, 0},         {"%5d", 42, 0},           {"%-5d|", 42, 0},
        {"%05d", uint32_t(-42), 0}, {"%+d", 5, 0},       {"% d", 5, 0},            {"%+ d", 5, 0},
        {"% +d", 5, 0},          {"%#o", 8, 0},          {"%o", 8, 0},             {"%#x", 255, 0},
        {"%#X", 255, 0},         {"%#x", 0, 0},          {"%c", 'A', 0},           {"%.0d", 0, 0},
        {"%d", 0, 0},            {"%*d", 6, 42},         {"%-*d|", uint32_t(-6), 42}, {"%8.3x", 0xAB, 0},
        {"%ld %lu", 7, 8},       {"%%", 0, 0},           {"x%3c|", 'q', 0},        {"%-#8x|", 0x1F, 0},
        {"%010u", 77, 0},        {"%.3u", 5, 0},         {"%3.1o", 64, 0},         {"%08X", 0xBEEF, 0},
        {"%08.3d", 42, 0},       {"%*d|", uint32_t(-6), 42}, {"%.*d|", uint32_t(-3), 42}, {"%.*d|", 0, 0},
        {"%#o", 0, 0},
    };
    for (const Case& c : cases) {
        char want[64];
        std::snprintf(want, sizeof want, c.format, c.a, c.b);
        EXPECT_EQ(format_list(c.format, {c.a, c.b}), want) << c.format;
    }
}

TEST(IopFormat, StringsAgreeWithC) {
    const char* const formats[] = {"%s", "[%8s]", "[%-8s]", "%.2s", "%.9s|", "%3s", "%.0s|"};
    put_str(STR_AT, "abcd");
    for (const char* f : formats) {
        char want[64];
        std::snprintf(want, sizeof want, f, "abcd");
        EXPECT_EQ(format_list(f, {STR_AT}), want) << f;
    }
}

TEST(IopFormat, WhereTheConsoleDiffersFromC) {
    put_str(STR_AT, "ab");
    struct Case {
        const char* format;
        uint32_t a, b;
        const char* want;
    };
    const Case cases[] = {
        {"%.5d", uint32_t(-42), 0, "-0042"},  // the precision counts the sign
        {"%#.6x", 255, 0, "0x00ff"},          // and the prefix
        {"%05s", STR_AT, 0, "000ab"},
        {"%05.1s", STR_AT, 0, "0000a"},  // a precision stops zero fill for numbers only
        {"%s", 0, 0, "(null)"},
        {"%p", 255, 0, "ff"},
        {"%#p", 255, 0, "ff"},
        {"%q%f", 0, 0, "qf"},
        {"%hd", 0x12345, 0, "74565"},
        {"%D %U %O", uint32_t(-3), 5, "-3 5 0"},
        {"abc%", 0, 0, "abc"},
        {"abc%-", 0, 0, "abc"},
        {"ab%.", 0, 0, "ab"},
        {"%.*d|", uint32_t(-1), 7, "7|"},
        {"%.0d|%#.0o|", 0, 0, "||"},
        {"%.4294967298d", 5, 0, "5"},  // a precision past 32 bits is none
        {"%.4294967297s", STR_AT, 0, "ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_list(c.format, {c.a, c.b}), c.want) << c.format;
    // %n stores the count so far and prints nothing.
    iop_wr32(OUT_AT, 0xFFFFFFFF);
    EXPECT_EQ(format_list("abc%nde", {OUT_AT}), "abcde");
    EXPECT_EQ(iop_rd32(OUT_AT), 3u);
    // Text beyond the 2 MiB scratch area is counted and dropped.
    int32_t total = 0;
    const std::string big = format_list("%3000000d", {1}, &total);
    EXPECT_EQ(big.size(), 0x200000u);
    EXPECT_EQ(total, 3000000);
    // The count wraps at 32 bits.
    EXPECT_EQ(format_list("a%2147483647d", {5}, &total).size(), 0x200000u);
    EXPECT_EQ(uint32_t(total), 0x80000000u);
}

TEST(IopStdio, PrintfReadsRegistersThenTheStackAndLogsAtDebugLevels) {
    iop_test::fresh_iop();
    put_str(FMT_AT, "%d %d %d %d %d\n");
    cpu::state.r[4] = int32_t(FMT_AT);
    for (int i = 1; i <= 3; i++) cpu::state.r[4 + i] = i;
    cpu::state.r[29] = 0x1F0000;
    iop_wr32(0x1F0010, 4);
    iop_wr32(0x1F0014, 5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stdio_fn(4), TH_SERVED | 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ps2::cpu::debug_level = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(stdio_fn(4), TH_SERVED | 10);
    put_str(STR_AT, "hello");
    cpu::state.r[4] = int32_t(STR_AT);
    EXPECT_EQ(stdio_fn(7), TH_SERVED);
    const std::string log = testing::internal::GetCapturedStderr();
    ps2::cpu::debug_level = 0;
    EXPECT_EQ(log, "iop printf: 1 2 3 4 5\niop puts: hello\n");
    EXPECT_EQ(stdio_fn(5), 0u);
}

struct Lib_Case {
    const char* what;
    uint32_t fno;
    const char* a;  // strings put at STR_AT and STR_AT + 0x100 when given (a0, a1 point at them)
    const char* b;
    uint32_t a2;
    int32_t want;  // v0, or its offset from STR_AT when at is set
    bool at = false;
};

uint64_t call(uint32_t fno, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3 = 0) {
    cpu::state.r[4] = int32_t(a0), cpu::state.r[5] = int32_t(a1), cpu::state.r[6] = int32_t(a2),
    cpu::state.r[7] = int32_t(a3);
    return sysclib_fn(fno);
}

TEST(IopSysclib, StringAndNumberFunctions) {
    iop_test::fresh_iop();
    const Lib_Case cases[] = {
        {"strcmp abc abd", 22, "abc", "abd", 0, -1},
        {"strcmp 80 01", 22, "\x80", "\x01", 0, -129},
        {"strcmp equal", 22, "abc", "abc", 0, 0},
        {"strncmp limit 0", 29, "abc", "xyz", 0, 0},
        {"strncmp limit 2", 29, "abc", "abd", 2, 0},
        {"strncmp limit 3", 29, "abc", "abd", 3, -1},
        {"memcmp 3", 11, "\x01\x02\x03", "\x01\x02\x04", 3, -1},
        {"memcmp greater", 11, "\x09", "\x01", 1, 1},
        {"memcmp negative count", 11, "\x01\x02\x03", "\x01\x02\x04", uint32_t(-5), 0},
        {"strstr aab in aaaab", 34, "aaaab", "aab", 0, 2, true},
        {"strstr ab in aab", 34, "aab", "ab", 0, 1, true},
        {"strstr empty needle", 34, "aab", "", 0, 0},
        {"strstr absent", 34, "aab", "b a", 0, 0},
        {"strlen", 27, "hello", nullptr, 0, 5},
        {"strtol 0x1A base 10", 36, "0x1A", nullptr, 10, 26},
        {"strtol o17", 36, "o17", nullptr, 0, 15},
        {"strtol spaces and two minus signs", 36, " \t--12", nullptr, 0, 12},
        {"strtol -7 base 8", 36, "-7", nullptr, 8, -7},
        {"strtol wraps", 36, "4294967296", nullptr, 10, 0},
        {"strtol 0b101", 36, "0b101", nullptr, 0, 5},
        {"strtol z base 36", 36, "z", nullptr, 36, 35},
        {"strtol no digits", 36, "abc", nullptr, 10, 0},
    };
    for (const Lib_Case& c : cases) {
        put_str(STR_AT, c.a);
        if (c.b) put_str(STR_AT + 0x100, c.b);
        const uint32_t a1 = c.fno == 36 ? 0 : STR_AT + 0x100;
        const uint64_t r = call(c.fno, STR_AT, a1, c.a2);
        ASSERT_TRUE(r & TH_SERVED) << c.what;
        const int32_t v0 = int32_t(uint32_t(r));
        EXPECT_EQ(v0, c.at ? int32_t(STR_AT) + c.want : c.want) << c.what;
    }
    // Null strings, end pointers, the last occurrence, and the character class rows.
    EXPECT_EQ(call(22, 0, 0, 0), TH_SERVED | 0);
    EXPECT_EQ(call(22, STR_AT, 0, 0), TH_SERVED | 1);
    EXPECT_EQ(call(22, 0, STR_AT, 0), TH_SERVED | 0xFFFFFFFF);
    put_str(STR_AT, "  abc");
    call(36, STR_AT, OUT_AT, 10);
    EXPECT_EQ(iop_rd32(OUT_AT), STR_AT + 2);
    put_str(STR_AT, "a/b/c");
    EXPECT_EQ(call(32, STR_AT, '/', 0), TH_SERVED | (STR_AT + 3));
    EXPECT_EQ(call(32, STR_AT, 0, 0), TH_SERVED | (STR_AT + 5));
    EXPECT_EQ(call(32, STR_AT, 'x', 0), TH_SERVED | 0);
    const std::pair<uint32_t, uint32_t> classes[] = {{'A', 0x41}, {'F', 0x41}, {'G', 1},    {'a', 0x42}, {'g', 2},
                                                     {'5', 4},    {'\t', 8},   {' ', 0x18}, {0, 0x20},   {127, 0x20},
                                                     {'!', 0x10}, {128, 0},    {158, 0}};
    for (auto [c, bits] : classes) EXPECT_EQ(call(8, c, 0, 0), TH_SERVED | bits) << c;
    EXPECT_EQ(call(6, 'q', 0, 0), TH_SERVED | 'Q');
    EXPECT_EQ(call(6, '{', 0, 0), TH_SERVED | '{');
    EXPECT_EQ(call(7, 'Q', 0, 0), TH_SERVED | 'q');
    const size_t notes = core::compat_notes().size();
    EXPECT_EQ(call(8, 0xFFFFFFFF, 0, 0), TH_SERVED | 0);
    EXPECT_EQ(call(8, 158, 0, 0), TH_SERVED | 0);
    EXPECT_EQ(core::compat_notes().size(), notes);
    EXPECT_EQ(call(8, 159, 0, 0), TH_SERVED | 0);
    EXPECT_EQ(core::compat_notes().size(), notes + 1);
    EXPECT_EQ(call(8, 200, 0, 0), TH_SERVED | 0);
    ASSERT_EQ(core::compat_notes().size(), notes + 1);
    EXPECT_EQ(core::compat_notes().back().seen.n, 2);
    for (uint32_t fno : {3u, 9u, 10u, 15u, 43u}) EXPECT_EQ(call(fno, 0, 0, 0), 0u) << fno;
    // Copies of an empty text: strcat leaves the destination as it was,
    // strncpy pads with zeros; neither hands the host's copy a null source.
    put_str(STR_AT, "ab\x01\x02\x03");
    put_str(STR_AT + 0x100, "");
    EXPECT_EQ(call(20, STR_AT, STR_AT + 0x100, 0), TH_SERVED | STR_AT);
    EXPECT_EQ(iop_cstring(STR_AT), "ab\x01\x02\x03");
    EXPECT_EQ(call(30, STR_AT, STR_AT + 0x100, 3), TH_SERVED | STR_AT);
    EXPECT_EQ(iop_rd32(STR_AT) & 0xFFFFFF, 0u);
    EXPECT_EQ(iop_cstring(STR_AT + 3), "\x02\x03");
}

TEST(IopSysclib, MemoryFunctionsStayInIopRam) {
    iop_test::fresh_iop();
    // Overlapping copies move correctly; counts are clipped at the end of RAM.
    put_str(STR_AT, "abcdef");
    call(12, STR_AT + 2, STR_AT, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cpu::ram + STR_AT)), "ababcd");
    call(14, 0x1FFFF0, 'z', 0x100);
    EXPECT_EQ(cpu::ram[0x1FFFFF], 'z');
    call(17, 0x1FFFF8, 0x7FFFFFFF, 0);
    EXPECT_EQ(cpu::ram[0x1FFFFF], 0);
    // strcat of a string to itself does nothing.
    put_str(STR_AT, "ab");
    EXPECT_EQ(call(20, STR_AT, STR_AT, 0), TH_SERVED | 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cpu::ram + STR_AT)), "ab");
    put_str(STR_AT + 0x100, "cd");
    EXPECT_EQ(call(20, STR_AT, STR_AT + 0x100, 0), TH_SERVED | STR_AT);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cpu::ram + STR_AT)), "abcd");
    // strcat onto a string that runs to the end of RAM has no room, and writes nothing at address 0.
    std::memset(cpu::ram + 0x1FFFF0, 'a', 16);
    std::memcpy(cpu::ram, "KERN", 4);
    EXPECT_EQ(call(20, 0x1FFFF0, STR_AT, 0), TH_SERVED | 0x1FFFF0u);
    EXPECT_EQ(std::memcmp(cpu::ram, "KERN", 4), 0);
    EXPECT_EQ(cpu::ram[0x1FFFFF], 'a');
    // strncpy pads with zeros, and leaves out the NUL when the string is as long as the count.
    std::memset(cpu::ram + OUT_AT, 0x55, 8);
    call(30, OUT_AT, STR_AT, 6);
    EXPECT_EQ(std::memcmp(cpu::ram + OUT_AT, "abcd\0\0\x55", 7), 0);
    std::memset(cpu::ram + OUT_AT, 0x55, 8);
    call(30, OUT_AT, STR_AT, 2);
    EXPECT_EQ(std::memcmp(cpu::ram + OUT_AT, "ab\x55", 3), 0);
    // Word copy and fill with a count of 7: one word, the next bytes left alone.
    std::memset(cpu::ram + OUT_AT, 0x55, 16);
    iop_wr32(STR_AT, 0x11223344);
    call(40, OUT_AT, STR_AT, 7);
    EXPECT_EQ(iop_rd32(OUT_AT), 0x11223344u);
    EXPECT_EQ(iop_rd32(OUT_AT + 4), 0x55555555u);
    std::memset(cpu::ram + OUT_AT, 0x55, 16);
    call(41, OUT_AT, 0xA1B2C3D4, 7);
    EXPECT_EQ(iop_rd32(OUT_AT), 0xA1B2C3D4u);
    EXPECT_EQ(iop_rd32(OUT_AT + 4), 0x55555555u);
    // sprintf and vsprintf; text running past the end of RAM loses its NUL.
    put_str(FMT_AT, "%d-%s");
    put_str(STR_AT, "xy");
    cpu::state.r[29] = 0x1F0000;
    EXPECT_EQ(call(19, OUT_AT, FMT_AT, 12, STR_AT), TH_SERVED | 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cpu::ram + OUT_AT)), "12-xy");
    iop_wr32(LIST_AT, 7);
    iop_wr32(LIST_AT + 4, STR_AT);
    EXPECT_EQ(call(42, 0x1FFFFC, FMT_AT, LIST_AT), TH_SERVED | 4);
    EXPECT_EQ(std::memcmp(cpu::ram + 0x1FFFFC, "7-xy", 4), 0);
    EXPECT_EQ(call(19, OUT_AT, 0, 0), TH_SERVED | 0);
}

TEST(IopSysclib, JumpBuffersFromAGuestThread) {
    iop_test::fresh_iop();
    iop_test::code_reset();
    // Outside any thread the jump back is declined and changes no register.
    cpu::state.r[4] = 0x1800;
    cpu::state.r[5] = 0;
    const cpu::Cpu before = cpu::state;
    EXPECT_EQ(sysclib_fn(5), 0u);
    EXPECT_EQ(std::memcmp(&before, &cpu::state, sizeof before), 0);
    // setjmp; when it returned 0, longjmp with 0; the resumed setjmp returns 1.
    constexpr uint32_t SETJMP = 0x3100, LONGJMP = 0x3104;
    hle_host_stub(SETJMP, "sysclib", 4);
    hle_host_stub(LONGJMP, "sysclib", 5);
    const uint32_t code[] = {
        0x27BDFFE0, 0xAFBF001C, 0x34041800, 0x0C000000 | (SETJMP >> 2), 0x00000000, 0x14400005, 0x00000000,
        0x34041800, 0x34050000, 0x0C000000 | (LONGJMP >> 2), 0x00000000, 0xAC021004, 0x8FBF001C, 0x03E00008,
        0x27BD0020,
    };
    iop_wr32(0x1004, 0xFFFFFFFF);
    iop_test::start_thread(iop_test::place_code(code), 20);
    for (int i = 0; i < 4 && !iop_sched.threads.empty(); i++)
        th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, true);
    EXPECT_EQ(iop_rd32(0x1004), 1u);
    EXPECT_EQ(iop_rd32(0x1800), 0x10000u + 5 * 4);  // the saved ra: after setjmp's delay slot
}

}  // namespace
