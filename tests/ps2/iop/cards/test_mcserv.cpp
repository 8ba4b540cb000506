// The folder card server: paths folded as the card library sends them,
// files and folders written through to the host folder, listings against
// the host's own `find`, rename and delete, a card that fills up, and host
// failures that lose nothing.
#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

#include "core/core_compat.h"
#include "tests/ps2/iop/cards/card_fixture.h"

using namespace card_test;
using namespace ps2::iop::cards;

namespace {

// Drives the card server through its numbered calls, then checks the answer word, the EE memory it
// wrote and the host files under root. The small wrappers lay a call's words and name into one
// request buffer, pass it to mc_server and hand back the answer, so most cases read as plain file
// operations. Card contents, open descriptors, the current folder and root are shared between
// cases, so a case that uses the card calls fresh_server before its first request. File data
// passes through EE_BUF; listings, names and status words pass through EE_AREA.
constexpr uint32_t EE_BUF = 0x200000, EE_AREA = 0x300000;

std::string root;  // the case's port 0 folder

// The words fill the buffer from offset 0 and the name starts at offset 20, so a call with a name
// has room for five words before the name overwrites them. The buffer starts as zeros, so words
// left out are 0. The answer is word 0 of the same buffer, read as signed because failures are
// negative; out hands back the whole buffer for calls that answer in further words.
int32_t call(uint32_t fno, std::initializer_list<uint32_t> words, const char* name = nullptr,
             std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> b(0xFF00, 0);
    size_t i = 0;
    for (uint32_t w : words) put32(b, 4 * i++, w);
    if (name) std::memcpy(b.data() + 20, name, strlen(name) + 1);
    EXPECT_TRUE(mc_server(fno, b, 64));
    if (out) *out = b;
    return int32_t(get32(b, 0));
}
int32_t open_(const char* name, uint32_t flags, uint32_t port = 0) { return call(2, {port, 0, flags}, name); }
// The request carries an address and a size, so the data must be in EE memory before the call.
// Word 3 is the size and word 6 the address. Word 5 counts lead bytes carried inside the request
// itself, none here.
int32_t write_(int32_t fd, const std::vector<uint8_t>& data) {
    std::memcpy(ee(EE_BUF), data.data(), data.size());
    return call(6, {uint32_t(fd), 0, 0, uint32_t(data.size()), 0, 0, EE_BUF});
}
int32_t read_(int32_t fd, uint32_t size) { return call(5, {uint32_t(fd), 0, 0, size, 0, 0, EE_BUF, 0}); }
// Origin 0 counts from the start of the file, 1 from the current position and 2 from the end. The
// answer is the new position.
int32_t seek_(int32_t fd, int32_t off, uint32_t origin) {
    return call(4, {uint32_t(fd), 0, 0, 0, uint32_t(off), origin});
}
int32_t mkdir_(const char* name) { return open_(name, 0x40); }
// Flag 0x200 creates the file, 0x400 empties one that exists and 2 opens it for writing. The
// result is the open's error or the write's answer; the close's answer is not passed on. Closing
// here frees the slot, so a case can save many files without using up descriptors.
int32_t save(const char* name, const std::vector<uint8_t>& data) {
    const int32_t fd = open_(name, 0x200 | 0x400 | 2);
    if (fd < 0) return fd;
    const int32_t r = write_(fd, data);
    call(3, {uint32_t(fd)});
    return r;
}

// A case that prepares host files must do so before this call, because the card is loaded from the
// host folder here. root has no trailing slash, so card paths such as "/SAVE/x" can be appended
// directly.
void fresh_server(const std::string& dir) {
    fresh_cards(dir);
    root = dir + "/memcard0";
}

// Entries are 64 bytes apart with the name at offset 32. A negative answer skips the loop, so a
// failed listing comes back as an empty one; cases that care about the error code use call
// directly.
std::vector<std::string> listing(const char* pattern, int most = 100) {
    std::vector<std::string> names;
    const int32_t n = call(13, {0, 0, 0, uint32_t(most), EE_AREA}, pattern);
    for (int32_t i = 0; i < n; ++i) names.emplace_back(reinterpret_cast<const char*>(ee(EE_AREA + 64 * i + 32)));
    return names;
}

// Returns all the command prints, joined from pieces of up to 4095 characters. If the command
// cannot be started the result is empty.
std::string run(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    char buf[4096];
    while (f && fgets(buf, sizeof buf, f)) out += buf;
    if (f) pclose(f);
    return out;
}

}  // namespace

TEST(Mcserv, NamesAreFoldedUnderTheCurrentFolder) {
    fresh_server(fresh_folder());
    EXPECT_EQ(mkdir_("/SAVE"), 0);
    EXPECT_EQ(mkdir_("/SAVE"), -4) << "an existing folder";
    // The fifth word is an address for the path of the folder being left; 0 is passed here because
    // nothing reads it.
    EXPECT_EQ(call(12, {0, 0, 0, 0, 0}, "/SAVE"), 0);
    // Paths are resolved from /SAVE, the current folder by now. Surplus ".." steps stop at the
    // root, and the root itself is the empty path, so "/" gives "" while "../z" gives "/z".
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {{"x", "/SAVE/x"}, {"./y", "/SAVE/y"}, {"../z", "/z"}, {"//SAVE//w", "/SAVE/w"},
                 {"../../../../q", "/q"}, {"/", ""}, {"a/./b/../c", "/SAVE/a/c"}};
    for (const Case& c : cases) EXPECT_EQ(mc_guest_path(0, c.name), c.path) << c.name;
    EXPECT_EQ(open_("x", 0x200), 0);
    EXPECT_TRUE(fs::is_regular_file(root + "/SAVE/x"));
    // The path written out is the folder that was current before the call, so leaving /SAVE for
    // the root yields "/SAVE".
    EXPECT_EQ(call(12, {0, 0, 0, 0, EE_AREA}, ".."), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(ee(EE_AREA)), "/SAVE");
    // Even a refused change reports the current folder. The "/" it writes also shows that the ".."
    // above took effect.
    EXPECT_EQ(call(12, {0, 0, 0, 0, EE_AREA}, "NOPE"), -4);
    EXPECT_STREQ(reinterpret_cast<const char*>(ee(EE_AREA)), "/");
    EXPECT_EQ(call(18, {0}, "/SAVE"), 254);
    EXPECT_EQ(call(18, {0}, "/SAVE/x"), -4);
    EXPECT_EQ(call(18, {2}, "/SAVE"), -1);
}

TEST(Mcserv, OpenReadWriteSeek) {
    fresh_server(fresh_folder());
    EXPECT_EQ(open_("/", 1), -5);
    EXPECT_EQ(open_("/NONE", 1), -4);
    EXPECT_EQ(open_("/NODIR/F", 0x200), -4) << "no folder to hold it";
    EXPECT_EQ(open_("/0123456789abcdef0123456789abcdef", 0x200), -4) << "a name longer than 31 bytes";
    EXPECT_EQ(mkdir_("/0123456789abcdef0123456789abcdef"), -4);
    // This file stays open and holds slot 0, so /D/F below gets a different descriptor.
    EXPECT_EQ(open_("/0123456789abcdef0123456789abcde", 0x200), 0) << "31 bytes fit";
    mkdir_("/D");
    EXPECT_EQ(open_("/D", 1), -5);
    const int32_t fd = open_("/D/F", 0x203);
    ASSERT_GE(fd, 0);
    // Seeking past the end of an empty file is allowed and does not write by itself. The gap shows
    // up in the next write as ten zero bytes.
    EXPECT_EQ(seek_(fd, 10, 0), 10);
    std::vector<uint8_t> b(0xFF00, 0);
    // The request is built by hand because it carries lead bytes: word 3 asks for 12 bytes from
    // EE_BUF, word 5 says 4 more come first, and those 4 sit at offset 32 of the request. The
    // answer counts both, 4 + 12 = 16, and the file ends up 10 + 16 = 26 bytes long.
    put32(b, 0, uint32_t(fd)), put32(b, 12, 12), put32(b, 20, 4), put32(b, 24, EE_BUF);
    std::memcpy(b.data() + 32, "LEAD", 4);
    std::memcpy(ee(EE_BUF), "twelve bytes", 12);
    ASSERT_TRUE(mc_server(6, b, 48));
    EXPECT_EQ(get32(b, 0), 16u);
    std::vector<uint8_t> want(10, 0);
    for (char c : std::string("LEADtwelve bytes")) want.push_back(uint8_t(c));
    EXPECT_EQ(file_bytes(root + "/D/F"), want);
    // Six back from the end of a 26-byte file is 20.
    EXPECT_EQ(seek_(fd, -6, 2), 20);
    EXPECT_EQ(seek_(fd, -100, 1), 0) << "a negative position becomes 0";
    // The status area is filled with a non-zero byte first, so the zero word checked after the
    // read must have been written by the server.
    std::memset(ee(EE_AREA), 0x77, 8);
    EXPECT_EQ(call(5, {uint32_t(fd), 0, 0, 100, 0, 0, EE_BUF, EE_AREA}), 26);
    EXPECT_EQ(std::memcmp(ee(EE_BUF), want.data(), 26), 0);
    EXPECT_EQ(get32({ee(EE_AREA), 8}, 0), 0u);
    EXPECT_EQ(read_(fd, 100), 0) << "at the end";
    EXPECT_EQ(call(3, {uint32_t(fd)}), 0);
    // A closed or unknown descriptor gets a different code by call: -1 from close and seek, -5
    // from read and write.
    EXPECT_EQ(call(3, {uint32_t(fd)}), -1);
    EXPECT_EQ(read_(fd, 1), -5);
    EXPECT_EQ(write_(99, {1}), -5);
    EXPECT_EQ(seek_(99, 0, 0), -1);
    const int32_t again = open_("/D/F", 0x401);
    EXPECT_EQ(again, fd) << "the first free slot";
    EXPECT_EQ(file_bytes(root + "/D/F").size(), 0u) << "truncated";
    EXPECT_EQ(open_("/X", 0x200, 2), -1);
}

TEST(Mcserv, ListingsAgreeWithFind) {
    const std::string dir = fresh_folder();
    fresh_server(dir);
    mkdir_("/SAVE");
    mkdir_("/SAVE/SUB");
    for (const char* n : {"/SAVE/b.dat", "/SAVE/A.ico", "/SAVE/a.dat", "/SAVE/SUB/x", "/TOP"}) save(n, {1, 2, 3});
    save("/SAVE/big", std::vector<uint8_t>(3000, 9));
    // The find arguments never yield "." or "..", so the dot entries are given by hand. "?.*"
    // matches ".." (one character, a dot, then nothing) but not ".", which is too short. The root
    // has no dot entries at all.
    struct Case {
        const char* pattern;
        const char* find_args;  // the same names by find, under the host folder
        std::vector<std::string> dots;  // the entries "." and ".." that the pattern matches
    } cases[] = {{"/SAVE/*", "SAVE -mindepth 1 -maxdepth 1", {".", ".."}},
                 {"/*", ". -mindepth 1 -maxdepth 1", {}},
                 {"/SAVE/*.dat", "SAVE -mindepth 1 -maxdepth 1 -name '*.dat'", {}},
                 {"/SAVE/?.*", "SAVE -mindepth 1 -maxdepth 1 -name '?.*'", {".."}},
                 {"/SAVE/SUB/*", "SAVE/SUB -mindepth 1 -maxdepth 1", {".", ".."}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::string> want = c.dots;
        // LC_ALL=C makes sort compare bytes, which is the server's order: capitals before small
        // letters. Root is put in single quotes for the shell, so it must not contain one itself.
        std::string found = run("cd '" + root + "' && LC_ALL=C find " + c.find_args + " -printf '%f\\n' | LC_ALL=C sort");
        for (size_t at = 0; (at = found.find('\n')) != std::string::npos; found.erase(0, at + 1))
            want.push_back(found.substr(0, at));
        EXPECT_EQ(listing(c.pattern), want);
    }
    // Sizes and attributes, and a listing delivered in two calls.
    ASSERT_EQ(call(13, {0, 0, 0, 3, EE_AREA}, "/SAVE/*"), 3);
    // The full listing is ".", "..", "A.ico", "SUB", "a.dat", "b.dat", "big". The first three
    // entries are delivered here, so index 2 is the first real file.
    const uint8_t* e = ee(EE_AREA + 64 * 2);  // "A.ico"
    EXPECT_STREQ(reinterpret_cast<const char*>(e + 32), "A.ico");
    EXPECT_EQ(get32({e, 64}, 16), 3u);
    // The attributes are 16 bits with the low byte first, at offset 20, just after the size word
    // at 16.
    EXPECT_EQ(e[20] | e[21] << 8, 0x8497);
    // The expected bytes include zeros, so they are compared by length and not as a string.
    EXPECT_EQ(std::memcmp(e, "\0\0\0\0\x01\x01\xD6\x07", 8), 0);
    // A third word of 1 continues the previous listing instead of starting over: 7 entries less
    // the 3 delivered leaves 4. Asking again below gives 0, as nothing is left.
    EXPECT_EQ(call(13, {0, 0, 1, 100, EE_AREA}, "/SAVE/*"), 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(ee(EE_AREA + 32)), "SUB");
    EXPECT_EQ(get32({ee(EE_AREA), 64}, 16), 3u) << "a folder: 2 and its one child";
    EXPECT_EQ(ee(EE_AREA)[20] | ee(EE_AREA)[21] << 8, 0x8427);
    EXPECT_EQ(call(13, {0, 0, 1, 100, EE_AREA}, "/SAVE/*"), 0);
    EXPECT_EQ(call(13, {0, 0, 0, 100, EE_AREA}, "/NONE/*"), -4);
    EXPECT_EQ(call(13, {0, 0, 0, 0x80000000u, EE_AREA}, "/SAVE/*"), 0) << "a negative count";
    // The host folder read back gives the same card.
    const auto before = mc.card[0];
    mc.loaded[0] = false;
    mcserv_init();
    ASSERT_EQ(mc.card[0].size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), mc.card[0].begin(),
                           [](const Mc_Node& a, const Mc_Node& b) { return a.path == b.path && a.data == b.data; }));
}

TEST(Mcserv, PatternsMatchLikeTheCardLibrary) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {{"*", "", true},          {"*", "abc", true},     {"a*c", "abbbc", true}, {"a*c", "abcd", false},
                 {"?", "", false},         {"??", "ab", true},     {"*.*", "x.y", true},   {"*.*", "xy", false},
                 {"a*b*c", "aXbYbc", true}, {"A", "a", false},     {"**?", "z", true},     {"*x", "xxxxy", false}};
    for (const Case& c : cases) EXPECT_EQ(mc_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    // A long pattern of stars against a long name ends quickly.
    EXPECT_FALSE(mc_match(std::string(500, '*') + "b", std::string(10000, 'a')));
}

TEST(Mcserv, RenameMovesTheSubtreeAndOpenFilesFollow) {
    fresh_server(fresh_folder());
    mkdir_("/A");
    save("/A/x", {1});
    mkdir_("/B0");
    const int32_t fd = open_("/A/x", 2);
    // The new name is read from offset 32 of a 64-byte entry. No NUL is copied; the cleared area
    // supplies it for names under 32 bytes, while a 32-byte name fills the field and has none.
    auto rename_to = [](const char* from, const char* to, uint32_t flags = 0x10) {
        std::memset(ee(EE_AREA), 0, 64);
        std::memcpy(ee(EE_AREA + 32), to, std::min<size_t>(strlen(to), 32));
        return call(14, {0, 0, flags, 0, EE_AREA}, from);
    };
    // B0 is taken by an existing folder. The others are not usable as a single name: one has a
    // slash, two are dot entries and one is empty.
    struct Bad {
        const char* to;
        int32_t result;
    } bad[] = {{"B0", -5}, {"x/y", -5}, {".", -5}, {"..", -5}, {"", -5}};
    for (const Bad& b : bad) EXPECT_EQ(rename_to("/A", b.to), b.result) << b.to;
    EXPECT_EQ(rename_to("/", "Q"), -5);
    EXPECT_EQ(rename_to("/NONE", "Q"), -4);
    EXPECT_EQ(rename_to("/A", "Q", 0), 0);
    EXPECT_TRUE(fs::exists(root + "/A/x")) << "no flag 0x10: nothing changes";
    // A name without its NUL: 32 bytes, the field's whole width, is too long.
    EXPECT_EQ(rename_to("/A", "0123456789abcdef0123456789abcdef"), -5);
    EXPECT_EQ(rename_to("/A", "B"), 0);
    EXPECT_TRUE(fs::exists(root + "/B/x"));
    EXPECT_FALSE(fs::exists(root + "/A"));
    EXPECT_NE(mc_find(0, "/B/x"), nullptr);
    // The descriptor was opened as /A/x and is still at position 0, so the two bytes replace the
    // single old one. The check on /A/x below makes sure the write did not bring the old path
    // back.
    EXPECT_EQ(write_(fd, {7, 7}), 2) << "the open file follows its folder";
    EXPECT_EQ(file_bytes(root + "/B/x"), (std::vector<uint8_t>{7, 7}));
    EXPECT_FALSE(fs::exists(root + "/A/x"));
}

TEST(Mcserv, DeleteNeedsAnEmptyFolder) {
    fresh_server(fresh_folder());
    mkdir_("/D");
    save("/D/f", {1});
    // Each refusal has its own code: -6 for a folder with something in it, -5 for the root, -4 for
    // a missing name and -1 for a port that does not exist. The same folder can go once its file
    // is deleted.
    EXPECT_EQ(call(15, {0}, "/D"), -6);
    EXPECT_EQ(call(15, {0}, "/"), -5);
    EXPECT_EQ(call(15, {0}, "/none"), -4);
    EXPECT_EQ(call(15, {3}, "/D"), -1);
    EXPECT_EQ(call(15, {0}, "/D/f"), 0);
    EXPECT_FALSE(fs::exists(root + "/D/f"));
    EXPECT_EQ(call(15, {0}, "/D"), 0);
    EXPECT_FALSE(fs::exists(root + "/D"));
}

TEST(Mcserv, AFullCardRefusesWritesUnchanged) {
    fresh_server(fresh_folder());
    std::vector<uint8_t> info;
    EXPECT_EQ(call(1, {0, 0, 0, 1, 1, 1, 0, EE_AREA}), -1) << "the first call";
    EXPECT_EQ(get32({ee(EE_AREA), 148}, 0), 2u);
    EXPECT_EQ(get32({ee(EE_AREA), 148}, 4), 8192u);
    EXPECT_EQ(get32({ee(EE_AREA), 148}, 144), 1u);
    EXPECT_EQ(call(1, {0, 0, 0, 0, 1, 0, 0, EE_AREA}), 0);
    mkdir_("/S");
    // Space is counted in clusters of 1024 bytes. Five bytes short of 8190 clusters still takes
    // all 8190, and /S takes one, so 8192 - 8190 - 1 leaves 1. This much data at EE_BUF runs over
    // EE_AREA as well, so the card's figures are fetched again afterwards.
    ASSERT_EQ(save("/S/big", std::vector<uint8_t>(8190 * 1024 - 5, 1)), 8190 * 1024 - 5);
    call(1, {0, 0, 0, 0, 1, 0, 0, EE_AREA});
    EXPECT_EQ(get32({ee(EE_AREA), 148}, 4), 1u) << "a folder and 8,190 clusters taken";
    const std::vector<uint8_t> host = file_bytes(root + "/S/big");
    const int32_t fd = open_("/S/big", 2);
    seek_(fd, 0, 2);
    EXPECT_EQ(write_(fd, std::vector<uint8_t>(5, 2)), 5) << "the last cluster's rest";
    // With one cluster free, 1025 bytes would need two. The write is refused as a whole; the size
    // check further down confirms that no part of it was kept.
    EXPECT_EQ(write_(fd, std::vector<uint8_t>(1025, 3)), -5);
    // Two such steps take the position beyond what 32 signed bits hold, yet the answer must stay
    // positive. A wrapped position could otherwise turn the next write into one near the start of
    // the file.
    EXPECT_EQ(seek_(fd, 0x7FFFFFFF, 1) > 0, true);
    EXPECT_EQ(seek_(fd, 0x7FFFFFFF, 1) > 0, true);
    EXPECT_EQ(write_(fd, {4}), -5) << "a far seek grows nothing";
    EXPECT_EQ(mc_find(0, "/S/big")->data.size(), 8190u * 1024);
    EXPECT_EQ(save("/S/small", {1}), 1) << "one cluster left";
    // The small file took the last cluster, so even an empty file or a new folder is refused.
    EXPECT_EQ(open_("/S/more", 0x200), -5);
    EXPECT_EQ(mkdir_("/T"), -5);
    call(3, {uint32_t(fd)});
    EXPECT_EQ(file_bytes(root + "/S/big").size(), 8190u * 1024);
}

TEST(Mcserv, HostFailuresLoseNothing) {
    fresh_server(fresh_folder());
    mkdir_("/S");
    // This switch is global, so it has to be cleared again before the case ends or later cases
    // would fail to write.
    host_io_fail = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(save("/S/f", {1, 2, 3}), 3) << "the game is not told";
    mkdir_("/S/G");
    save("/S/G/h", {4});
    EXPECT_EQ(call(15, {0}, "/S/G/h"), 0);
    // Three rounds of retries must not repeat the messages. The three lines expected are for /S/f,
    // /S/G and /S/G/h.
    for (int vb = 0; vb < 3; ++vb) mcraw_flush_all();
    const std::string log = iop_test::captured_log();
    EXPECT_NE(log.find("mcserv: cannot write " + root + "/S/f: Input/output error"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << "each path once:\n" << log;
    EXPECT_FALSE(fs::exists(root + "/S/f"));
    testing::internal::CaptureStderr();
    card_quit();
    const std::string quit = iop_test::captured_log();
    EXPECT_NE(quit.find("mcserv: " + root + "/S/f was not written"), std::string::npos) << quit;
    host_io_fail = false;
    // With the host working again, one flush brings it level with the card. The file deleted while
    // the host was failing must not appear, and nothing may stay pending.
    mcraw_flush_all();
    EXPECT_EQ(file_bytes(root + "/S/f"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(fs::is_directory(root + "/S/G"));
    EXPECT_FALSE(fs::exists(root + "/S/G/h"));
    EXPECT_TRUE(mc_pending[0].empty());
}

TEST(Mcserv, ACardFolderUnderAFileCatchesUpOnceItCan) {
    const std::string dir = fresh_folder();
    // A plain file stands where a parent folder is needed, so the host cannot create anything
    // below it until the file is removed.
    put_file(dir + "/blocker", {1});
    fresh_server(dir + "/blocker/cards");
    testing::internal::CaptureStderr();
    EXPECT_EQ(mkdir_("/S"), 0);
    EXPECT_EQ(save("/S/f", {5}), 1);
    mcraw_flush_all();
    iop_test::captured_log();
    fs::remove(dir + "/blocker");
    mcraw_flush_all();
    EXPECT_EQ(file_bytes(root + "/S/f"), (std::vector<uint8_t>{5}));
}

TEST(Mcserv, TheHostFolderIsReadAsTheCard) {
    const std::string dir = fresh_folder();
    const std::string r0 = dir + "/memcard0";
    put_file(r0 + "/S/data", {1, 2});
    // The name ends in the suffix of a temporary file, and the listing below expects it to be left
    // out of the card.
    put_file(r0 + "/S/data.loomwork-tmp", {9});
    put_file(dir + "/outside", {3});
    fs::create_symlink(dir + "/outside", r0 + "/S/link");
    fs::create_directories(r0 + "/E");
    testing::internal::CaptureStderr();
    fresh_server(dir);
    const std::string log = iop_test::captured_log();
    EXPECT_NE(log.find("is a link; not part of the card"), std::string::npos) << log;
    EXPECT_EQ(listing("/S/*"), (std::vector<std::string>{".", "..", "data"}));
    EXPECT_EQ(listing("/*"), (std::vector<std::string>{"E", "S"}));
    // Writing over the link's name never writes through it.
    testing::internal::CaptureStderr();
    save("/S/link", {4});
    iop_test::captured_log();
    EXPECT_EQ(file_bytes(dir + "/outside"), (std::vector<uint8_t>{3}));
    // Skipping a link does not move the port to a side folder; compare the next case, where an
    // oversized file does.
    EXPECT_TRUE(mc_side[0].empty());
}

TEST(Mcserv, AFileNotReadWholeSendsThePortToASideFolder) {
    // A file the card cannot hold is not read; a later save must not
    // replace or remove it, so the port's writes go to a side folder.
    const std::string dir = fresh_folder();
    const std::string r0 = dir + "/memcard0";
    put_file(r0 + "/S/good", {1, 2});
    // 9 MiB is more than the 8192 clusters of 1024 bytes, 8 MiB, that a card has.
    put_file(r0 + "/S/huge", std::vector<uint8_t>(9 << 20, 7));
    testing::internal::CaptureStderr();
    fresh_server(dir);
    const std::string log = iop_test::captured_log();
    EXPECT_NE(log.find("mcserv: " + r0 + "/S/huge lies beyond what a card holds; not read"), std::string::npos) << log;
    EXPECT_EQ(mc_side[0], ".state-" + std::to_string(core::compat_frames));
    save("/S/good", {9});
    save("/S/huge", {8});
    EXPECT_EQ(file_bytes(r0 + "/S/good"), (std::vector<uint8_t>{1, 2})) << "the real folder is left alone";
    EXPECT_EQ(file_bytes(r0 + "/S/huge").size(), size_t(9 << 20));
    // mc_side is a suffix to the folder's own name, so the side folder lies next to memcard0, not
    // inside it.
    EXPECT_EQ(file_bytes(r0 + mc_side[0] + "/S/good"), (std::vector<uint8_t>{9}));
}

TEST(Mcserv, VersionAndUnservedFunctions) {
    fresh_server(fresh_folder());
    std::vector<uint8_t> b;
    call(254, {}, nullptr, &b);
    EXPECT_EQ(get32(b, 4), 0x20Au);
    EXPECT_EQ(get32(b, 8), 0x20Eu);
    for (uint32_t f : {10u, 16u, 17u, 20u}) EXPECT_EQ(call(f, {}), 0);
    EXPECT_EQ(call(21, {}), 1);
    std::vector<uint8_t> x(0xFF00, 0xAB);
    // mc_server is called directly because call expects every function to be served. An unserved
    // one must return false and leave the buffer as it was.
    EXPECT_FALSE(mc_server(99, x, 64));
    EXPECT_EQ(x, std::vector<uint8_t>(0xFF00, 0xAB));
    // A name without a NUL anywhere in the buffer is cut at the buffer's end.
    EXPECT_TRUE(mc_server(2, x, 0xFF00));
}
