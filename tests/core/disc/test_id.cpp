// The disc id against xxhsum over the bytes it names, and the boot
// executable as our reader returns it against rcheevos' own disc hash.
#include <gtest/gtest.h>
#include <rcheevos/rc_consoles.h>
#include <rcheevos/rc_hash.h>

#include "core/disc/disc.h"
#include "tests/discs/disc_fixture.h"

using namespace core::disc;
using namespace disc_fixture;

namespace {

// Little-endian in four bytes: the cast to char keeps only the low byte of each shift, so 0x1234
// becomes 34 12 00 00. Bits above the 32nd are dropped.
std::string le32(size_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = char(v >> (8 * i));
    return s;
}

// xxhsum -H3 of a file: "XXH3 (path) = 0123456789abcdef".
std::string xxh3_of(const std::string& path) {
    Run_Output r = run("xxhsum -H3 " + shell_quote(path));
    EXPECT_EQ(r.status, 0) << "xxhsum is required (scripts/setup.sh installs xxhash)";
    // Searched from the end because the path is printed too and may itself hold "= ". The 16 hex
    // digits follow the last match; output without a match gives an empty string, which the
    // caller's length check catches.
    size_t eq = r.out.rfind("= ");
    return eq == std::string::npos ? "" : r.out.substr(eq + 2, 16);
}

std::string disc_id_of(const std::string& path) {
    Disc disc;
    EXPECT_TRUE(open(path, disc)) << path;
    std::string out;
    bool ok = id(disc, out);
    close(disc);
    return ok ? out : "<none>";
}

}  // namespace

TEST(DiscId, MatchesXxhsumInEveryForm) {
    std::string dir = scratch_dir("DiscId.MatchesXxhsumInEveryForm");
    struct Case {
        const char* disc;
        const char* cnf;   // isoinfo path of SYSTEM.CNF, or empty
        const char* boot;  // isoinfo path of the boot file
        const char* serial;
    } cases[] = {
        {"tree", "/SYSTEM.CNF;1", "/ABCD_123.45;1", "ABCD-12345"},
        {"noserial", "/SYSTEM.CNF;1", "/MAIN.ELF;1", ""},
        {"ps1", "/SYSTEM.CNF;1", "/SLUS_123.45;1", "SLUS-12345"},
        {"psx", "", "/psx.exe;1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disc);
        std::string iso = disc_path(std::string(c.disc) + ".iso");
        std::vector<uint8_t> image = read_bytes_of(iso);
        // The hashed bytes start with the whole primary volume descriptor, sector 16 at byte
        // 32768.
        std::string buf(reinterpret_cast<const char*>(&image[16 * 2048]), 2048);
        // A disc without SYSTEM.CNF (psx) gives an empty text here, yet its length still goes in
        // as four zero bytes.
        std::string cnf = *c.cnf ? isoinfo_extract(iso, c.cnf) : "";
        std::string boot = isoinfo_extract(iso, c.boot);
        ASSERT_FALSE(boot.empty());
        // The lengths fix where one file ends and the next begins, so moving a byte from the end
        // of SYSTEM.CNF to the start of the boot file changes the hash.
        buf += le32(cnf.size()) + cnf + le32(boot.size()) + boot;
        write_text_to(dir + "/hashed.bin", buf);
        std::string hash = xxh3_of(dir + "/hashed.bin");
        ASSERT_EQ(hash.size(), 16u);
        std::string want = *c.serial ? std::string(c.serial) + "." + hash : hash;
        // The expected id is computed once from the ISO; the other image forms must give the same
        // one, since only user data is hashed.
        for (const std::string& form : disc_forms(c.disc)) EXPECT_EQ(disc_id_of(form), want) << form;
    }
    EXPECT_EQ(disc_id_of(disc_path("noboot.iso")), "<none>") << "boot file missing";
    EXPECT_EQ(disc_id_of(disc_path("bigcnf.iso")), "<none>") << "SYSTEM.CNF over its limit";
}

TEST(DiscId, ChangesOnlyWithTheHashedBytes) {
    std::string dir = scratch_dir("DiscId.ChangesOnlyWithTheHashedBytes");
    std::string iso = disc_path("tree.iso");
    std::string base = disc_id_of(iso);
    Disc disc;
    ASSERT_TRUE(open(iso, disc));
    Entry boot, cnf, big;
    ASSERT_TRUE(find(disc, "ABCD_123.45", 0, boot));
    ASSERT_TRUE(find(disc, "SYSTEM.CNF", 0, cnf));
    ASSERT_TRUE(find(disc, "DATA/BIG.BIN", 0, big));
    close(disc);
    // Each offset is the sector times 2048 plus a position inside it, which holds only for the
    // plain ISO and not for raw frames.
    struct Case {
        const char* what;
        size_t at;
        bool changes;
    } cases[] = {
        {"boot executable", size_t(boot.lba) * 2048 + 100, true},
        {"SYSTEM.CNF (VER line)", size_t(cnf.lba) * 2048 + 33, true},
        {"primary volume descriptor (volume set name)", 16 * 2048 + 190, true},
        {"another file", size_t(big.lba) * 2048 + 5000, false},
    };
    std::vector<uint8_t> good = read_bytes_of(iso);
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        // Flipping one bit keeps the image's size and layout, so only the content at that spot can
        // alter the id.
        b[c.at] ^= 0x01;
        write_bytes_to(dir + "/x.iso", b.data(), b.size());
        std::string got = disc_id_of(dir + "/x.iso");
        // The first 11 characters are the serial and its dot. They must survive each flip, so that
        // a changed id means a changed hash and not a lost serial.
        ASSERT_EQ(got.substr(0, 11), "ABCD-12345.") << c.what;
        EXPECT_EQ(got != base, c.changes) << c.what;
    }
}

// rcheevos hashes a PS2 disc as the MD5 of the boot file's name followed by
// the executable's bytes; ours, read through our reader, must give the same.
TEST(DiscId, RcheevosHashOfTheBootExecutable) {
    std::string dir = scratch_dir("DiscId.RcheevosHashOfTheBootExecutable");
    // rcheevos reads disc images through a registered reader, so this has to come before
    // rc_hash_generate_from_file.
    rc_hash_init_default_cdreader();
    for (const std::string& form : disc_forms("tree")) {
        SCOPED_TRACE(form);
        Disc disc;
        ASSERT_TRUE(open(form, disc));
        System_Cnf cnf;
        ASSERT_TRUE(system_cnf(disc, cnf));
        std::vector<uint8_t> exe;
        ASSERT_TRUE(read_file(disc, cnf.path, exe));
        close(disc);
        // cnf.path is the name without device prefix and version, "ABCD_123.45" on this disc, and
        // that form goes in front of the executable's bytes.
        std::string bytes = cnf.path + std::string(exe.begin(), exe.end());
        write_text_to(dir + "/named.bin", bytes);
        Run_Output md5 = run("md5sum " + shell_quote(dir + "/named.bin"));
        ASSERT_EQ(md5.status, 0);
        // 32 hex digits and the closing NUL.
        char hash[33] = {};
        ASSERT_TRUE(rc_hash_generate_from_file(hash, RC_CONSOLE_PLAYSTATION_2, form.c_str()));
        EXPECT_EQ(std::string(hash), md5.out.substr(0, 32));
    }
}
