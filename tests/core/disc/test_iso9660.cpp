// The ISO 9660 side of the reader checked against isoinfo on the builder's
// discs, in all three image forms, plus lookups, SYSTEM.CNF, the media rule,
// dual-layer images and damaged directories.
#include <gtest/gtest.h>

#include <cstring>

#include "core/disc/disc.h"
#include "core/disc/disc_internal.h"
#include "tests/discs/disc_fixture.h"

using namespace core::disc;
using namespace disc_fixture;

namespace {

struct Listed {
    std::string name;
    uint32_t lba;
    uint32_t size;
    bool dir;
};
// The path is kept as isoinfo prints it, with a slash at both ends, so that path + name is a
// complete path without further joining.
struct Listed_Dir {
    std::string path;
    std::vector<Listed> entries;
};

// isoinfo -l: "Directory listing of /X/" headings, then one line per record:
// "----------   0    0    0     1300000 Jan  1 2010 [     68 00]  BIG.BIN;1 "
std::vector<Listed_Dir> isoinfo_listing(const std::string& iso) {
    Run_Output r = run("isoinfo -l -i " + shell_quote(iso));
    EXPECT_EQ(r.status, 0) << "isoinfo is required (scripts/setup.sh installs genisoimage)";
    std::vector<Listed_Dir> dirs;
    size_t pos = 0;
    while (pos < r.out.size()) {
        // A last line without a newline runs to the end of the text, and pos is then set to the
        // end so that the loop finishes.
        size_t lf = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        pos = lf == std::string::npos ? r.out.size() : lf + 1;
        const std::string head = "Directory listing of ";
        // rfind with position 0 can match only at the start of the line, so this is a test for the
        // prefix.
        if (line.rfind(head, 0) == 0) {
            dirs.push_back({line.substr(head.size()), {}});
            continue;
        }
        // Records are known by their bracketed column. Other lines, and those before the first
        // heading, have no place in a listing and are passed over.
        size_t lb = line.find('['), rb = line.find(']');
        if (dirs.empty() || lb == std::string::npos || rb == std::string::npos) continue;
        Listed e;
        unsigned flags = 0;
        // The sector is decimal and the flags are hex: "[     68 00]" gives lba 68 and flags 0.
        sscanf(line.c_str() + lb + 1, "%u %x", &e.lba, &flags);
        // The text before the bracket opens with the ten characters of the mode column. After
        // those, three numbers are skipped and the fourth is the size, 1300000 in the sample line
        // above.
        std::string before = line.substr(0, lb);
        // The size is the last number before the date.
        sscanf(before.c_str() + 10, "%*d %*d %*d %u", &e.size);
        // Bit 1 of an ISO 9660 file flags byte marks a directory.
        e.dir = (flags & 2) != 0;
        // Steps over the bracket and the two spaces after it. Names are padded at the end, and
        // that padding is taken off next.
        e.name = line.substr(rb + 3);
        while (!e.name.empty() && e.name.back() == ' ') e.name.pop_back();
        // list_entry leaves these two out, and the entry counts are compared later, so they must
        // not be counted here either.
        if (e.name == "." || e.name == "..") continue;
        dirs.back().entries.push_back(e);
    }
    return dirs;
}

// Without a semicolon find gives npos, and substr then returns the whole name.
std::string strip_version(std::string n) { return n.substr(0, n.find(';')); }

}  // namespace

TEST(Iso9660, EveryFormListsAndReadsWhatIsoinfoReports) {
    std::string iso = disc_path("tree.iso");
    std::vector<Listed_Dir> dirs = isoinfo_listing(iso);
    // Guards against an empty parse: if isoinfo's output changed its layout, the loops below would
    // have nothing to compare and would pass.
    ASSERT_GE(dirs.size(), 4u);
    // Every file's bytes as isoinfo extracts them.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const Listed_Dir& d : dirs)
        for (const Listed& e : d.entries)
            if (!e.dir) {
                std::string x = isoinfo_extract(iso, d.path + e.name);
                // Checks isoinfo against itself, listing against extraction, so that a misread
                // size column shows up here and is not blamed on the reader.
                ASSERT_EQ(x.size(), e.size) << d.path << e.name;
                files.push_back({d.path + strip_version(e.name), std::vector<uint8_t>(x.begin(), x.end())});
            }
    ASSERT_GE(files.size(), 7u);
    // The expected values come from the ISO alone, yet they hold for the raw forms too, because
    // sector numbers count user data sectors in each form.
    for (const std::string& form : disc_forms("tree")) {
        SCOPED_TRACE(form);
        Disc disc;
        ASSERT_TRUE(open(form, disc));
        EXPECT_NE(disc.volume_size, 0u);
        EXPECT_EQ(disc.layer1_start, 0u);
        EXPECT_FALSE(disc.dvd);
        for (const Listed_Dir& d : dirs) {
            Entry dir;
            // These paths end in a slash, and the first is the root's, so find() must take both
            // for directories.
            ASSERT_TRUE(find(disc, d.path, 0, dir)) << d.path;
            std::vector<Entry> list;
            ASSERT_TRUE(list_entry(disc, dir, list)) << d.path;
            ASSERT_EQ(list.size(), d.entries.size()) << d.path;
            for (size_t i = 0; i < list.size(); i++) {
                // Entries are compared by position, so the reader has to keep the order in which
                // isoinfo lists the records.
                EXPECT_EQ(list[i].name, strip_version(d.entries[i].name));
                EXPECT_EQ(list[i].lba, d.entries[i].lba);
                EXPECT_EQ(list[i].size, d.entries[i].size);
                EXPECT_EQ(list[i].dir, d.entries[i].dir);
            }
        }
        for (const auto& [path, bytes] : files) {
            std::vector<uint8_t> got;
            ASSERT_TRUE(read_file(disc, path, got)) << path;
            EXPECT_TRUE(got == bytes) << path;
        }
        close(disc);
        // close() must empty the file list, as a Disc is opened again after close in other tests.
        EXPECT_TRUE(disc.files.empty());
    }
}

TEST(Iso9660, LookupForms) {
    Disc disc;
    ASSERT_TRUE(open(disc_path("tree.iso"), disc));
    Entry want;
    ASSERT_TRUE(find(disc, "ABCD_123.45", 0, want));
    // Four spellings of one file: the device prefix may be missing or different, either slash
    // works, case does not matter, and a version, a trailing dot or a "." component is dropped.
    for (const char* p : {"cdrom0:\\ABCD_123.45;1", "/abcd_123.45", "cdrom0:ABCD_123.45.", "host0:/./ABCD_123.45"}) {
        Entry e;
        ASSERT_TRUE(find(disc, p, 0, e)) << p;
        EXPECT_EQ(e.lba, want.lba) << p;
        // The entry carries the name as the disc spells it, not as the caller typed it.
        EXPECT_EQ(e.name, "ABCD_123.45") << p;
    }
    Entry e;
    EXPECT_TRUE(find(disc, "data/sub/MIXED.DAT", 0, e));
    EXPECT_EQ(e.name, "Mixed.Dat");
    EXPECT_TRUE(find(disc, "DATA/./Sub\\Deep/leaf.txt;1", 0, e));
    EXPECT_EQ(e.size, 5u);
    // With no component left after the prefix the path means the root itself, which has no name of
    // its own.
    for (const char* p : {"", "cdrom0:", "cdrom0:\\"}) {
        ASSERT_TRUE(find(disc, p, 0, e)) << p;
        EXPECT_TRUE(e.dir);
        EXPECT_EQ(e.lba, disc.root.lba);
        EXPECT_TRUE(e.name.empty());
    }
    // A file used as a folder, a "..", a missing name and a missing folder. The ".." is refused
    // even though DATA/.. would lead back to an existing file.
    for (const char* p : {"SYSTEM.CNF/X", "DATA/../ABCD_123.45", "NOPE", "DATA/NOPE/leaf.txt"})
        EXPECT_FALSE(find(disc, p, 0, e)) << p;
    // The name exists on layer 0, so asking for another layer must fail and not fall back to the
    // first.
    EXPECT_FALSE(find(disc, "ABCD_123.45", 1, e)) << "single-layer disc";
    EXPECT_FALSE(find(disc, "ABCD_123.45", 2, e));
    // An empty file reads as zero bytes.
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(read_file(disc, "DATA/EMPTY.BIN", bytes));
    EXPECT_TRUE(bytes.empty());
    // Reading a directory as a file fails, which keeps it apart from the empty file above: that
    // succeeds with no bytes.
    EXPECT_FALSE(read_file(disc, "DATA", bytes));
    close(disc);
}

// Only the first prefix up to a colon goes, so "x:y:/A.." keeps "y:" as a component. Trailing dots
// are trimmed, making "A.." into "A", but a component that is ".." once its version is removed
// makes the whole path fail. Empty components vanish, so "///" is the root.
TEST(Iso9660, SplitPath) {
    struct Case {
        const char* path;
        bool ok;
        std::vector<std::string> parts;
    } cases[] = {
        {"cdrom0:\\ABCD_123.45;1", true, {"ABCD_123.45"}},
        {"A/./B", true, {"A", "B"}},
        {"A/../B", false, {}},
        {"A;1/B;2", true, {"A", "B"}},
        {"..;1", false, {}},
        {"x:y:/A..", true, {"y:", "A"}},
        {"", true, {}},
        {"///", true, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> parts;
        EXPECT_EQ(split_path(c.path, parts), c.ok) << c.path;
        // Compared for refused paths too: they must leave the list empty, even after a good first
        // component as in "A/../B".
        EXPECT_EQ(parts, c.parts) << c.path;
    }
    std::string deep;
    // 32 components are the most a path may have. The trailing slash adds none, so this string
    // sits exactly on the limit and one more name passes it.
    for (int i = 0; i < 32; i++) deep += "D/";
    std::vector<std::string> parts;
    EXPECT_TRUE(split_path(deep, parts));
    EXPECT_FALSE(split_path(deep + "F", parts)) << "33 components";
}

TEST(SystemCnf, Table) {
    // BOOT2 wins over BOOT in either order, and of two BOOT2 lines the last counts. boot is the
    // value as written up to the first blank, while path is cleaned by the path rules and keeps
    // the blank, as "PROG ELF" shows. The serial comes from the file's name alone and stays empty
    // when the name has another shape, which is no error.
    struct Case {
        const char* text;
        bool ok;
        const char* path;
        const char* boot;
        bool ps2;
        const char* serial;
        const char* vmode;
    } cases[] = {
        {"BOOT2 = cdrom0:\\ABCD_123.45;1\r\nVMODE = NTSC\r\n", true, "ABCD_123.45", "cdrom0:\\ABCD_123.45;1", true,
         "ABCD-12345", "NTSC"},
        {"boot2=cdrom0:\\ABCD_123.45;1\nvmode=PAL", true, "ABCD_123.45", "cdrom0:\\ABCD_123.45;1", true,
         "ABCD-12345", "PAL"},
        {"  BOOT2\t=\t cdrom0:\\DIR\\abcd_123.45;1  \n", true, "DIR/abcd_123.45", "cdrom0:\\DIR\\abcd_123.45;1", true,
         "ABCD-12345", ""},
        {"BOOT2 = cdrom0:\\ABCD_123.45;1\nBOOT = cdrom:\\SLUS_999.99;1\n", true, "ABCD_123.45",
         "cdrom0:\\ABCD_123.45;1", true, "ABCD-12345", ""},
        {"BOOT = cdrom:\\SLUS_999.99;1\nBOOT2 = cdrom0:\\ABCD_123.45;1\n", true, "ABCD_123.45",
         "cdrom0:\\ABCD_123.45;1", true, "ABCD-12345", ""},
        {"BOOT = cdrom:\\SLUS_999.99;1\r\n", true, "SLUS_999.99", "cdrom:\\SLUS_999.99;1", false, "SLUS-99999", ""},
        {"BOOT2 = cdrom0:\\A_1.2;1\nBOOT2 = cdrom0:\\WXYZ_000.01;1\n", true, "WXYZ_000.01", "cdrom0:\\WXYZ_000.01;1",
         true, "WXYZ-00001", ""},
        {"BOOT2 = cdrom0:\\ABCD_12X.45;1", true, "ABCD_12X.45", "cdrom0:\\ABCD_12X.45;1", true, "", ""},
        {"BOOT2 = cdrom0:\\ABC1_123.45;1", true, "ABC1_123.45", "cdrom0:\\ABC1_123.45;1", true, "", ""},
        {"BOOT2 = cdrom0:\\MAIN.ELF;1", true, "MAIN.ELF", "cdrom0:\\MAIN.ELF;1", true, "", ""},
        {"BOOT2 = cdrom0:\\PROG ELF", true, "PROG ELF", "cdrom0:\\PROG", true, "", ""},
        {"VMODE = NTSC\n", false, "", "", false, "", ""},
        {"BOOT2 =\n", false, "", "", false, "", ""},
        {"BOOT2 = cdrom0:\\..\\X", false, "", "", false, "", ""},
        {"BOOT2 cdrom0:\\ABCD_123.45;1", false, "", "", false, "", ""},
        {"", false, "", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        System_Cnf cnf;
        ASSERT_EQ(parse_system_cnf(c.text, cnf), c.ok);
        // Checked on failure as well: a refused text must leave path, boot and serial empty and
        // ps2 false, so a caller never sees a half-filled result.
        EXPECT_EQ(cnf.path, c.path);
        EXPECT_EQ(cnf.boot, c.boot);
        EXPECT_EQ(cnf.ps2, c.ps2);
        EXPECT_EQ(cnf.serial, c.serial);
        // On failure vmode is left open. The text with only a VMODE line lists an empty value, but
        // the parser is not held to it.
        if (c.ok) {
            EXPECT_EQ(cnf.vmode, c.vmode);
        }
    }
}

TEST(SystemCnf, OnDiscs) {
    // The same parser reached through the disc. In the failing rows the image itself opens; only
    // the lookup or reading of SYSTEM.CNF gives no result, and path stays empty.
    struct Case {
        const char* disc;
        bool ok;
        const char* path;
        bool ps2;
    } cases[] = {
        {"tree.iso", true, "ABCD_123.45", true},   {"tree-mode2.cue", true, "ABCD_123.45", true},
        {"ps1.iso", true, "SLUS_123.45", false},   {"psx.iso", false, "", false},
        {"bigcnf.iso", false, "", false},          {"dircnf.iso", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disc);
        Disc disc;
        ASSERT_TRUE(open(disc_path(c.disc), disc));
        System_Cnf cnf;
        EXPECT_EQ(system_cnf(disc, cnf), c.ok);
        EXPECT_EQ(cnf.path, c.path);
        EXPECT_EQ(cnf.ps2, c.ps2);
        // The remaining fields are compared on one disc only, since the table above already covers
        // them without a disc.
        if (std::string(c.disc) == "tree.iso") {
            EXPECT_EQ(cnf.serial, "ABCD-12345");
            EXPECT_EQ(cnf.vmode, "NTSC");
            EXPECT_EQ(cnf.boot, "cdrom0:\\ABCD_123.45;1");
        }
        close(disc);
    }
}

// The whole name must fit: four letters, an underscore, three digits, a dot and two digits.
// Letters are raised to capitals and the digits joined, so abcd_123.45 gives ABCD-12345. A sixth
// digit or a different separator gives an empty string.
TEST(Iso9660, Serial) {
    EXPECT_EQ(serial("ABCD_123.45"), "ABCD-12345");
    EXPECT_EQ(serial("abcd_123.45"), "ABCD-12345");
    EXPECT_EQ(serial("ABCD_12X.45"), "");
    EXPECT_EQ(serial("ABCD-123.45"), "");
    EXPECT_EQ(serial("ABCD_123.456"), "");
    EXPECT_EQ(serial("AB@D_123.45"), "");
}

TEST(Iso9660, MediaType) {
    // wide.iso counts as a DVD, but the same disc in raw frames does not: 2352-byte frames exist
    // only on CDs, so the form of the image overrides the contents.
    struct Case {
        const char* disc;
        bool dvd;
    } cases[] = {{"tree.iso", false}, {"tree-mode1.cue", false}, {"wide.iso", true}, {"wide-mode1.cue", false},
                 {"wide-mode2.bin", false}};
    for (const Case& c : cases) {
        Disc disc;
        ASSERT_TRUE(open(disc_path(c.disc), disc)) << c.disc;
        EXPECT_EQ(disc.dvd, c.dvd) << c.disc;
        close(disc);
    }
    std::string dir = scratch_dir("Iso9660.MediaType");
    std::vector<uint8_t> iso = read_bytes_of(disc_path("tree.iso"));
    // A UDF descriptor among sectors 16-31 makes a DVD.
    std::vector<uint8_t> udf = iso;
    // The identifier starts at byte 1, after the descriptor's type byte. Exactly five bytes are
    // copied, leaving out the literal's NUL.
    std::memcpy(&udf[17 * 2048 + 1], "NSR02", 5);
    write_bytes_to(dir + "/udf.iso", udf.data(), udf.size());
    // More sectors than 99 minutes of CD make a DVD (a sparse file).
    write_bytes_to(dir + "/long.iso", iso.data(), iso.size());
    // The pair of files tests the limit from both sides: CD_SECTORS_MAX sectors are still a CD,
    // one more is a DVD. Growing a file this way fills it with zeros, so the volume at its start
    // stays as it was.
    std::filesystem::resize_file(dir + "/long.iso", uint64_t(CD_SECTORS_MAX + 1) * 2048);
    write_bytes_to(dir + "/cdlong.iso", iso.data(), iso.size());
    std::filesystem::resize_file(dir + "/cdlong.iso", uint64_t(CD_SECTORS_MAX) * 2048);
    for (auto [file, dvd] : {std::pair{"udf.iso", true}, {"long.iso", true}, {"cdlong.iso", false}}) {
        Disc disc;
        ASSERT_TRUE(open(dir + "/" + file, disc)) << file;
        // The volume must still be found in each file, so that the media type is judged on a
        // readable disc and not on a failed one.
        EXPECT_NE(disc.volume_size, 0u) << file;
        EXPECT_EQ(disc.dvd, dvd) << file;
        close(disc);
    }
    // The two grown files are long, so the folder is removed here and not left for later.
    std::filesystem::remove_all(dir);

    Disc disc;
    ASSERT_TRUE(open(disc_path("wide.iso"), disc));
    // Makes sure the root directory really spans more than one sector; otherwise the lookup below
    // would prove nothing about crossing from one to the next.
    EXPECT_GT(disc.root.size, 2048u);
    Entry e;
    EXPECT_TRUE(find(disc, "A_RATHER_LONG_FILE_NAME_70.BIN", 0, e)) << "lookups across the root's sectors";
    EXPECT_EQ(e.size, 70u);
    close(disc);
}

namespace {

// Offset in an ISO image of the directory record naming `name` in the
// directory at sector `dir_lba`.
size_t record_offset(const std::vector<uint8_t>& iso, uint32_t dir_lba, const std::string& name) {
    size_t base = size_t(dir_lba) * 2048;
    // Each record starts with its own length, which leads to the next one, and a length of zero
    // ends the list. Only the directory's first sector is searched, enough for the small
    // directories used here.
    for (size_t off = 0; off < 2048 && iso[base + off] != 0; off += iso[base + off]) {
        // In a directory record byte 32 holds the length of the name and the name starts at byte
        // 33. It still carries its version, which is cut off before comparing.
        std::string n(reinterpret_cast<const char*>(&iso[base + off + 33]), iso[base + off + 32]);
        if (n.substr(0, n.find(';')) == name) return base + off;
    }
    // ADD_FAILURE does not stop the test. The caller goes on with offset 0 and pokes the first
    // bytes of the image, but the test is already marked as failed.
    ADD_FAILURE() << "no record " << name;
    return 0;
}

// Directory records store each number twice, little-endian first and then big-endian. This changes
// only the first copy, so the damage below works because the reader goes by that one. The caller
// must leave four bytes of room at the offset.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

TEST(Iso9660, DualLayer) {
    std::string dir = scratch_dir("Iso9660.DualLayer");
    std::vector<uint8_t> l0 = read_bytes_of(disc_path("tree.iso"));
    std::vector<uint8_t> l1 = read_bytes_of(disc_path("psx.iso"));
    std::vector<uint8_t> both = l0;
    // The second volume has to begin right where the first one ends. This is why the first image
    // must hold exactly volume_size sectors, which is asserted after opening.
    both.insert(both.end(), l1.begin(), l1.end());
    write_bytes_to(dir + "/dual.iso", both.data(), both.size());
    Disc disc;
    ASSERT_TRUE(open(dir + "/dual.iso", disc));
    uint32_t l0_sectors = uint32_t(l0.size() / 2048);
    ASSERT_EQ(disc.volume_size, l0_sectors) << "builder images hold exactly their volume";
    EXPECT_EQ(disc.layer1_start, l0_sectors);
    EXPECT_EQ(disc.layer1_size, uint32_t(l1.size() / 2048));
    EXPECT_TRUE(disc.root1.layer1);
    Entry e0, e1;
    EXPECT_TRUE(find(disc, "ABCD_123.45", 0, e0));
    EXPECT_FALSE(find(disc, "ABCD_123.45", 1, e1));
    ASSERT_TRUE(find(disc, "PSX.EXE", 1, e1));
    EXPECT_TRUE(e1.layer1);
    EXPECT_FALSE(find(disc, "PSX.EXE", 0, e0));
    std::vector<uint8_t> got(e1.size);
    // Numbers stored in the second volume count from its own start, but e1.lba already has that
    // start added, so it can go to read_bytes like any other sector.
    ASSERT_EQ(read_bytes(disc, e1.lba, 0, got), int64_t(e1.size));
    EXPECT_TRUE(std::string(got.begin(), got.end()) == isoinfo_extract(disc_path("psx.iso"), "/psx.exe;1"));
    // Layer 1 is reached only through its own root.
    Layer_Bounds b1 = layer_bounds(disc, true), b0 = layer_bounds(disc, false);
    // The two layers meet at the same sector: layer 0 ends where layer 1 has its base, so an
    // extent of one cannot reach into the other.
    EXPECT_EQ(b1.base, l0_sectors);
    EXPECT_EQ(b0.end, l0_sectors);
    close(disc);

    // The second descriptor's root whose "." record points elsewhere is no layer.
    uint8_t* pvd1 = &both[size_t(l0_sectors + 16) * 2048];
    // The root's record sits at byte 156 of the descriptor, with its sector number at offset 2.
    // Only the low 16 bits are read, which is enough while the root lies below sector 65536.
    uint32_t root1 = uint32_t(pvd1[156 + 2]) | uint32_t(pvd1[156 + 3]) << 8;
    // The first record of a directory is "." and must name the directory itself. Its stored number
    // counts from the layer's start, so root1 + 1 points one sector too far while the descriptor
    // stays intact.
    put32(both, size_t(l0_sectors + root1) * 2048 + 2, root1 + 1);
    write_bytes_to(dir + "/dual.iso", both.data(), both.size());
    ASSERT_TRUE(open(dir + "/dual.iso", disc));
    // The image still opens as a single-layer disc: a second descriptor that does not hold up is
    // ignored and does not fail the first layer.
    EXPECT_EQ(disc.layer1_start, 0u);
    EXPECT_FALSE(find(disc, "PSX.EXE", 1, e1));
    close(disc);
}

TEST(Iso9660, DamagedDirectories) {
    std::string dir = scratch_dir("Iso9660.DamagedDirectories");
    Disc disc;
    ASSERT_TRUE(open(disc_path("tree.iso"), disc));
    Entry data;
    ASSERT_TRUE(find(disc, "DATA", 0, data));
    // The sectors are noted from an undamaged open, since the damage functions need to know where
    // the root and DATA directories lie.
    uint32_t root_lba = disc.root.lba;
    close(disc);
    std::vector<uint8_t> good = read_bytes_of(disc_path("tree.iso"));

    using Damage = void (*)(std::vector<uint8_t>&, uint32_t root, uint32_t data);
    // The lost path is in most rows a healthy neighbour of the damaged record: one bad record
    // makes the whole directory unusable, while its parent still works. For the size 0xFFFFFFFF,
    // rounding up by adding 2047 in 32 bits would wrap to 2046 and give 0 sectors, so a bounds
    // check on that sum would pass. In the last row DATA lists the root again; the lookup ends
    // because it takes one step per component of the path.
    struct Case {
        const char* what;
        Damage damage;
        const char* lost;  // a path that no longer resolves
        const char* kept;  // a path that still does
    } cases[] = {
        {"extent far outside the image",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t d) { put32(b, record_offset(b, d, "BIG.BIN") + 2, 0xFFFFFFF0); },
         "DATA/EMPTY.BIN", "ABCD_123.45"},
        {"size overflowing 32-bit sector sums",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t d) { put32(b, record_offset(b, d, "BIG.BIN") + 10, 0xFFFFFFFF); },
         "DATA/Sub/Mixed.Dat", "ABCD_123.45"},
        {"byte after the end-of-records zero",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t d) { b[size_t(d) * 2048 + 2047] = 1; }, "DATA/EMPTY.BIN",
         "readme.txt"},
        {"record length below the minimum",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t d) { b[record_offset(b, d, "BIG.BIN")] = 20; },
         "DATA/EMPTY.BIN", "ABCD_123.45"},
        {"name longer than its record",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t d) { b[record_offset(b, d, "BIG.BIN") + 32] = 200; },
         "DATA/EMPTY.BIN", "ABCD_123.45"},
        {"directory pointing back at its parent",
         [](std::vector<uint8_t>& b, uint32_t r, uint32_t) { put32(b, record_offset(b, r, "DATA") + 2, r); },
         "DATA/EMPTY.BIN", "DATA/DATA/DATA/DATA/ABCD_123.45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good image, so damage does not add up from one to the next.
        std::vector<uint8_t> bad = good;
        c.damage(bad, root_lba, data.lba);
        write_bytes_to(dir + "/bad.iso", bad.data(), bad.size());
        ASSERT_TRUE(open(dir + "/bad.iso", disc));
        Entry e;
        EXPECT_FALSE(find(disc, c.lost, 0, e));
        EXPECT_TRUE(find(disc, c.kept, 0, e));
        std::vector<uint8_t> bytes;
        // Damage inside or at DATA must not disturb the files of the root directory.
        EXPECT_TRUE(read_file(disc, "SYSTEM.CNF", bytes));
        close(disc);
    }
}

TEST(Iso9660, VolumeProblems) {
    std::string dir = scratch_dir("Iso9660.VolumeProblems");
    std::vector<uint8_t> good = read_bytes_of(disc_path("tree.iso"));
    // Keeping 18 sectors leaves the descriptor in sector 16 but not the directory it points to.
    // The single-byte changes hit the first letter of "CD001", the descriptor's type, where 255
    // ends the list, and the flags of the root record at byte 156 + 25, which then no longer say
    // directory.
    struct Case {
        const char* what;
        size_t keep;                 // bytes kept of the image
        size_t poke_at;              // byte set to poke_value (0 = none)
        uint8_t poke_value;
    } cases[] = {
        {"cut inside the root directory's sector", 18 * 2048, 0, 0},
        {"cut before the descriptors", 8 * 2048, 0, 0},
        {"descriptor without CD001", good.size(), 16 * 2048 + 1, 'X'},
        {"terminator first", good.size(), 16 * 2048, 255},
        {"root record not a directory", good.size(), 16 * 2048 + 156 + 25, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad(good.begin(), good.begin() + c.keep);
        if (c.poke_at) bad[c.poke_at] = c.poke_value;
        write_bytes_to(dir + "/bad.iso", bad.data(), bad.size());
        Disc disc;
        ASSERT_TRUE(open(dir + "/bad.iso", disc)) << "a disc without a volume still opens";
        EXPECT_EQ(disc.volume_size, 0u);
        Entry e;
        // The empty path otherwise means the root and needs no name lookup, so its failure shows
        // that there is no root at all.
        EXPECT_FALSE(find(disc, "", 0, e));
        std::vector<Entry> list;
        // disc.root exists as a field even without a volume, and listing it must fail and not read
        // from whatever sector it holds.
        EXPECT_FALSE(list_entry(disc, disc.root, list));
        System_Cnf cnf;
        EXPECT_FALSE(system_cnf(disc, cnf));
        close(disc);
    }
}

TEST(Iso9660, NamesCompareByCaseFolding) {
    // Folding works on whole characters of UTF-8 and not on bytes, and it does not strip accents:
    // É matches é but not E. Bytes that are no valid UTF-8 match only themselves, and folding goes
    // on after them, so "\xff" "A" equals "\xff" "a". The literals are split because a hex escape
    // would otherwise swallow a following letter such as C.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"SYSTEM.CNF", "system.cnf", true},   {"\xc3\x89" "COLE", "\xc3\xa9" "cole", true},      // ÉCOLE école
        {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf", true},                                         // ΣΟ σο
        {"\xcf\x82", "\xce\xa3", true},                                                         // ς Σ
        {"\xd0\x94\xd0\x9e\xd0\x9c", "\xd0\xb4\xd0\xbe\xd0\xbc", true},                         // ДОМ дом
        {"\xc5\xbf", "S", true},                                                                // ſ S
        {"\xef\xbc\xa1", "\xef\xbd\x81", true},                                                 // Ａ ａ
        {"\xe2\x84\xaa", "K", true},                                                            // Kelvin sign
        {"\xff" "A", "\xff" "a", true},       {"\xff", "\xfe", false},
        {"\xc3", "\xc3", true},               {"\xc3\x89", "E", false},
        {"abc", "ab", false},                 {"", "", true},
        {"A_1", "a-1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(equal_nocase(c.a, c.b), c.same) << c.a << " ~ " << c.b;
}
