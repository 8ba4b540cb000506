// The host servers behind the SIF: the file server's table and timing, the
// file-load service's EE executables against objcopy, the disc servers'
// sectors against dd, the IOP heap server's blocks, and the pad module's
// frames.
#include <gtest/gtest.h>

#include <random>

#include "core/core.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "tests/discs/disc_fixture.h"
#include "tests/ps2/iop/sif/sif_fixture.h"

using namespace ps2::iop;
using namespace ps2::iop::cdvd;
using namespace ps2::iop::loader;
using namespace ps2::iop::sif;
using namespace sif_test;
namespace mem = ps2::mem;

namespace {

// The static is set on the first call, so the path is looked up once and every test shares the
// same string.
const std::string& load_iso() {
    static const std::string iso = disc_fixture::disc_path("sif_load.iso");
    return iso;
}

// The file server bound and its reply record announced.
uint32_t fileio_bound() {
    // Function 255 passes the address of the reply record, EE_RX, which fio reads afterwards. The
    // replies and held commands of this setup are dropped so that a test counts just its own.
    fresh_sif();
    const uint32_t d = bind(0x30000, 0x80000001u);
    call(d, 255, request({EE_RX}), 0, 0);
    sif::sif.replies.clear();
    sif::sif.held.clear();
    return d;
}
// The result is word 4 of the reply record. It is preset to 0x7777, so a call that never writes
// its answer shows up instead of passing on the result of the call before.
int32_t fio(uint32_t d, uint32_t fno, std::vector<uint8_t> req) {
    ee_words(EE_RX, {0, 0, 0, 0, 0x7777});
    call(d, fno, req, 0, 0);
    return int32_t(ee32(EE_RX + 16));
}
// Returns the new descriptor, or a negative error. The open flags travel in the fourth word, with
// the name further on in the request.
int32_t fio_open(uint32_t d, const char* name, uint32_t flags) {
    return fio(d, 0, request({0, 0, 0, flags}, 20, name));
}

std::vector<uint8_t> file_of(const std::string& path) { return disc_fixture::read_bytes_of(path); }

}  // namespace

TEST(FileServer, TableSlotsSeeksAndTheRom) {
    const uint32_t d = fileio_bound();
    // This file keeps descriptor 0 for the whole test, which is why the disc files below get 1, 2
    // and 3. The two failures after it show that the name must match in full and that a failed
    // open uses up no slot.
    EXPECT_EQ(fio_open(d, "rom0:ROMVER", 1), 0);
    EXPECT_EQ(fio_open(d, "rom0:ROMVERX", 1), -2);
    EXPECT_EQ(fio_open(d, "rom0:OTHER", 1), -2);
    ASSERT_TRUE(disc_volume_open(load_iso()));
    EXPECT_EQ(fio_open(d, "cdrom0:\\NOTELF.BIN;1", 2), -2) << "writing is refused";
    EXPECT_EQ(fio_open(d, "cdrom0:\\NOTELF.BIN;1", 1), 1);
    EXPECT_EQ(fio_open(d, "cdrom0:\\NOTELF.BIN;1", 1), 2) << "a second open gets its own descriptor";
    EXPECT_EQ(fio_open(d, "cdrom0:\\DATA\\BLOCK.BIN;1", 1), 3);
    EXPECT_EQ(fio(d, 1, request({0, 0, 0, 3})), 0);
    // The first close freed the slot, so closing it again answers -9, the same as for a descriptor
    // that was never opened.
    EXPECT_EQ(fio(d, 1, request({0, 0, 0, 3})), -9);
    EXPECT_EQ(fio_open(d, "cdrom0:\\DATA\\BLOCK.BIN;1", 1), 3) << "the freed slot is reused";
    // The steps run in order on one descriptor, because whence 1 counts from where the last seek
    // ended. 10 past the end is clamped to 20000, -20 from the start to 0, then 500 forward gives
    // 500 and 600 back is clamped to 0. An unknown whence answers -22.
    struct Seek {
        int32_t offset;
        uint32_t whence;
        int32_t result;
    } seeks[] = {{10, 2, 20000}, {-20, 0, 0}, {500, 1, 500}, {-600, 1, 0}, {19999, 0, 19999}, {0, 3, -22}};
    for (const Seek& s : seeks)
        EXPECT_EQ(fio(d, 4, request({0, 0, 0, 3, uint32_t(s.offset), s.whence})), s.result)
            << s.offset << " " << s.whence;
    EXPECT_EQ(fio(d, 4, request({0, 0, 0, 40, 0, 0})), -9);
    EXPECT_EQ(fio(d, 3, request({0, 0, 0, 3, 0, 4})), -9) << "writes are refused";
    // The ROM file reads its 16 bytes.
    EXPECT_EQ(fio(d, 2, request({0, 0, 0, 0, 0x100000, 100})), 16);
    // The text is 15 characters with its newline, so the 16th byte read is the terminator that
    // ends this string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem::ram_base + 0x100000)), "0230AC20080101\n");
    // The reply record copies the request's identification words.
    ee_words(EE_RX, {0, 0, 0, 0, 0});
    // Called directly, since fio looks at the result alone. The words 0xAB, 0xCD and 0xEF come
    // back at 0, 8 and 12, with the function number 4 between them.
    call(d, 4, request({0xAB, 0xCD, 0xEF, 3, 0, 0}), 0, 0);
    EXPECT_EQ(ee32(EE_RX), 0xABu);
    EXPECT_EQ(ee32(EE_RX + 4), 4u);
    EXPECT_EQ(ee32(EE_RX + 8), 0xCDu);
    EXPECT_EQ(ee32(EE_RX + 12), 0xEFu);
    // Stat: the root in each of its forms, devices and layers.
    struct Stat {
        // Two errors are told apart: -19 when the device part of the name is not accepted, and -2
        // when it is but nothing is found there. cdrom1 falls in the second group, cdrom00 in the
        // first.
        const char* name;
        int32_t result;
        uint32_t mode;
    } stats[] = {{"cdrom0:", 0, 0x116D},          {"cdrom0:\\", 0, 0x116D},   {"cdrom:.", 0, 0x116D},
                 {"cdrom0:\\.", 0, 0x116D},       {"cdrom0:\\DATA", 0, 0x116D}, {"cdrom0:\\NOTELF.BIN;1", 0, 0x2124},
                 {"cdrom00:\\NOTELF.BIN", -19, 0}, {"host0:NOTELF.BIN", -19, 0}, {"NOTELF.BIN", -19, 0},
                 {"cdrom1:\\NOTELF.BIN", -2, 0},  {"cdrom0:\\NONE", -2, 0}};
    for (const Stat& s : stats) {
        // The mode word is cleared before each call, so the mode of the name before cannot satisfy
        // the check.
        ee_words(EE_RX + 24, {0});
        EXPECT_EQ(fio(d, 12, request({0, 0, 0, 0x5151}, 16, s.name)), s.result) << s.name;
        if (s.result == 0) {
            EXPECT_EQ(ee32(EE_RX + 24), s.mode) << s.name;
        }
        // The fourth request word comes back for failures as well as for successes.
        EXPECT_EQ(ee32(EE_RX + 20), 0x5151u) << s.name;
    }
    // The word at 32 holds the file size. It is cleared first because the calls above used the
    // same record.
    ee_words(EE_RX + 32, {0});
    fio(d, 12, request({0, 0, 0, 0}, 16, "cdrom0:\\DATA\\BLOCK.BIN;1"));
    EXPECT_EQ(ee32(EE_RX + 32), 20000u);
    EXPECT_EQ(fio(d, 23, request({0, 0, 0}, 12, "host0:x")), -19);
    // Open disc files can be found again after a saved state is loaded,
    // as long as the disc is there.
    EXPECT_EQ(fileio_check(), "");
    // Descriptor 0 is the ROM file and does not need the disc, so descriptor 1 is the first that
    // cannot reopen. The message names that one alone, though 2 and 3 are open on the disc too.
    const int32_t lba = fileio.files[1].file.lba;
    disc_image_close();
    EXPECT_EQ(fileio_check(), core::fmt("disc file at LBA %d cannot reopen", lba));
}

TEST(FileServer, VersionsComeFromTheResetImage) {
    // Each service reports its own version after a reset. The image on the disc changes the
    // file-load service to 2345 and leaves the file server at 3000, while an image that is not
    // found is logged and both keep 3000.
    struct Case {
        const char* text;
        const char* loadfile;
        const char* fileio;
        const char* log;
    } cases[] = {
        {"rom0:UDNL", "3000", "3000", "sif: IOP reset \"rom0:UDNL\"\n"},
        {"rom0:UDNL cdrom0:\\IOPRP.IMG;1", "2345", "3000", "sif: IOP reset \"rom0:UDNL cdrom0:\\\\IOPRP.IMG;1\"\n"},
        {"rom0:UDNL  cdrom0:\\NONE.IMG;1 more", "3000", "3000",
         "sif: IOP reset \"rom0:UDNL  cdrom0:\\\\NONE.IMG;1 more\"\nsif: IOP reset: no image cdrom0:\\NONE.IMG;1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fresh_sif();
        ASSERT_TRUE(disc_volume_open(load_iso()));
        // The length counts the terminator. The packet is a 24-byte header with the text right
        // behind it, and its first word and the DMA size both give 24 + n.
        const uint32_t n = uint32_t(std::strlen(c.text)) + 1;
        ee_words(EE_PKT, {24 + n, 0, 0x80000003u, 0, 0, 0});
        std::memcpy(mem::ram_base + EE_PKT + 24, c.text, n);
        testing::internal::CaptureStderr();
        sif_dma({{EE_PKT, SIF_CMD_BUF, 24 + n}});
        EXPECT_EQ(iop_test::captured_log(), c.log);
        // The services are bound after the reset, so they answer with the versions it chose. Each
        // answer is four characters with no terminator, hence the explicit length 4 in the
        // comparisons.
        call(bind(0x30000, 0x80000006u), 255, request({0}), 0x100000, 4);
        call(bind(0x30000, 0x80000001u), 255, request({0}), 0x100004, 4);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem::ram_base + 0x100000), 4), c.loadfile);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem::ram_base + 0x100004), 4), c.fileio);
        disc_image_close();
    }
}

// The done command and the RPC end of each kind of call, with their due times.
TEST(FileServer, DiscReadsAreHeldForTheDrive) {
    // A fresh table gives the disc file descriptor 0 and the ROM file descriptor 1, the numbers
    // used in the requests below.
    const uint32_t d = fileio_bound();
    ASSERT_TRUE(disc_volume_open(load_iso()));
    ASSERT_EQ(fio_open(d, "cdrom0:\\DATA\\BLOCK.BIN;1", 1), 0);
    ASSERT_EQ(fio_open(d, "rom0:ROMVER", 1), 1);
    // The order matters, as the reads share one file position: 19990 bytes leave 10 of the 20000,
    // the next read gets those 10 and the third gets 0. The seek in the last case is a disc file
    // call that moves no data, so it is not held.
    struct Case {
        std::vector<uint8_t> req;
        uint32_t fno;
        int32_t result;
        bool held;
    } cases[] = {
        {request({0, 0, 0, 0, 0x100000, 19990}), 2, 19990, true},
        {request({0, 0, 0, 0, 0x100000, 100}), 2, 10, true},
        {request({0, 0, 0, 0, 0x100000, 100}), 2, 0, true},  // at the end: 0, still held
        {request({0, 0, 0, 1, 0x100000, 4}), 2, 4, false},  // the ROM is no drive
        {request({0, 0, 0, 0, 0, 0}), 4, 0, false},
    };
    for (const Case& c : cases) {
        // Both queues are emptied so that each case sees nothing but its own two commands.
        sif::sif.replies.clear();
        sif::sif.held.clear();
        EXPECT_EQ(fio(d, c.fno, c.req), c.result);
        if (c.held) {
            // A held call sends the same two commands in the same order as an immediate one. The
            // first is due 0x48000, or 294912, after T0 and the second 29491 later, a tenth of
            // that again.
            ASSERT_EQ(sif::sif.held.size(), 2u);
            EXPECT_EQ(cid_of(sif::sif.held[0]), 0x80000011u);
            EXPECT_EQ(sif::sif.held[0].due, T0 + 0x48000);
            EXPECT_EQ(cid_of(sif::sif.held[1]), 0x80000008u);
            EXPECT_EQ(sif::sif.held[1].due, T0 + 0x48000 + 29491);
        } else {
            ASSERT_EQ(sif::sif.replies.size(), 2u);
            EXPECT_EQ(cid_of(sif::sif.replies[0]), 0x80000011u);
            EXPECT_EQ(cid_of(sif::sif.replies[1]), 0x80000008u);
            EXPECT_TRUE(sif::sif.held.empty());
        }
    }
    const std::string block = disc_fixture::isoinfo_extract(load_iso(), "/DATA/BLOCK.BIN;1");
    // The ROM read was the last to write to this address, over the disc data of the earlier reads,
    // so its first four characters are still there.
    EXPECT_EQ(std::memcmp(mem::ram_base + 0x100000, "0230", 4), 0);
    // 19000 + 1000 ends exactly at the file's end. The bytes are compared with what isoinfo
    // extracts, which does not go through the code under test.
    fio(d, 4, request({0, 0, 0, 0, 19000, 0}));
    fio(d, 2, request({0, 0, 0, 0, 0x100000, 1000}));
    EXPECT_EQ(std::memcmp(mem::ram_base + 0x100000, block.data() + 19000, 1000), 0);
    disc_image_close();
}

TEST(LoadFile, ExecutablesLoadWholeAndBySectionAsObjcopyWritesThem) {
    fresh_sif();
    ASSERT_TRUE(disc_volume_open(load_iso()));
    const std::string elf = std::string(ZL_BUILD_DIR) + "/guest/overlay.elf";
    const std::string dir = disc_fixture::scratch_dir("LoadFile.Objcopy");
    // Produces the expected memory contents with an outside tool. A raw binary starts at the
    // lowest address it holds, so it can be compared directly with RAM from that address on.
    auto objcopy = [&](const std::string& args, const std::string& out) {
        EXPECT_EQ(disc_fixture::run("mipsel-linux-gnu-objcopy -O binary " + args + " " + elf + " " + out).status, 0);
        return file_of(out);
    };
    const std::vector<uint8_t> whole = objcopy("", dir + "/whole.bin");
    // An empty file from a failed objcopy would make the memcmp below compare nothing and pass.
    ASSERT_GT(whole.size(), 0x400u);
    const uint32_t d = bind(0x30000, 0x80000006u);
    // 0xEE marks memory that no load has touched. The range is larger than the image, so the byte
    // just past it can be checked as well.
    std::memset(mem::ram_base + 0x100000, 0xEE, 0x20000);
    // The path starts at byte 8 and the section text at byte 260. It is left empty for the first
    // call, and later calls write over it in the same request.
    std::vector<uint8_t> req = request({0, 0}, 8, "cdrom0:\\OVERLAY.ELF;1", 280);
    call(d, 1, req, EE_DATA, 16);
    EXPECT_EQ(ee32(EE_DATA), 0u) << "no section text: not loadable";
    std::strcpy(reinterpret_cast<char*>(req.data() + 260), "all");
    testing::internal::CaptureStderr();
    call(d, 1, req, EE_DATA, 16);
    const std::string log = iop_test::captured_log();
    EXPECT_EQ(ee32(EE_DATA), 0x100000u) << log;
    EXPECT_EQ(std::memcmp(mem::ram_base + 0x100000, whole.data(), whole.size()), 0);
    EXPECT_EQ(mem::ram_base[0x100000 + whole.size()], 0xEE) << "memory past the file's bytes is left as it was";
    EXPECT_NE(log.find("sif: load elf cdrom0:\\OVERLAY.ELF;1 all, entry 00100000"), std::string::npos);
    // One section by name: the others stay as they were.
    for (const char* section : {".ovl_data", ".ovl_text"}) {
        SCOPED_TRACE(section);
        // With -j the binary holds one section, so its first byte belongs at that section's
        // address. That address is the fourth column of the objdump listing.
        const std::vector<uint8_t> part = objcopy(std::string("-j ") + section, dir + "/part.bin");
        const std::string addr = disc_fixture::run(std::string("mipsel-linux-gnu-objdump -h ") + elf +
                                                   " | awk '$2 == \"" + section + "\" {print $4}'").out;
        const uint32_t at = uint32_t(std::stoul(addr, nullptr, 16));
        std::memset(mem::ram_base + 0x100000, 0xEE, 0x20000);
        std::strcpy(reinterpret_cast<char*>(req.data() + 260), section);
        call(d, 1, req, EE_DATA, 16);
        // Success and refusal both answer 0 for a named section, so the memory comparison below is
        // what proves the load.
        EXPECT_EQ(ee32(EE_DATA), 0u) << "a section load answers 0";
        EXPECT_EQ(std::memcmp(mem::ram_base + at, part.data(), part.size()), 0);
        // The start of the image is outside both sections, and the byte after the section belongs
        // to nothing that was loaded.
        EXPECT_EQ(mem::ram_base[0x100000], 0xEE);
        EXPECT_EQ(mem::ram_base[at + part.size()], 0xEE);
    }
    // Refusals answer 0 and leave memory alone.
    struct Bad {
        // Every refusal gives the same answer, so the log line is what tells the reasons apart:
        // wrong device, missing file, a file that is no usable executable, or an unknown section.
        const char* path;
        const char* section;
        const char* log;
    } bad[] = {{"host0:OVERLAY.ELF", "all", "sif: load elf host0:OVERLAY.ELF: not on the disc\n"},
               {"cdrom0:\\NONE.ELF;1", "all", "sif: load elf cdrom0:\\NONE.ELF;1: no such file\n"},
               {"cdrom0:\\NOTELF.BIN;1", "all", "sif: load elf cdrom0:\\NOTELF.BIN;1 all: not loadable\n"},
               {"cdrom0:\\SHORT.ELF;1", "all", "sif: load elf cdrom0:\\SHORT.ELF;1 all: not loadable\n"},
               {"cdrom0:\\OVERLAY.ELF;1", ".nothere", "sif: load elf cdrom0:\\OVERLAY.ELF;1 .nothere: not loadable\n"}};
    for (const Bad& b : bad) {
        std::vector<uint8_t> r = request({0, 0}, 8, b.path, 280);
        std::strcpy(reinterpret_cast<char*>(r.data() + 260), b.section);
        std::memset(mem::ram_base + 0x100000, 0xEE, 0x20000);
        // A value other than 0 is put in first, so the 0 read back must have been written by the
        // server.
        ee_words(EE_DATA, {0x5555});
        testing::internal::CaptureStderr();
        call(d, 1, r, EE_DATA, 16);
        EXPECT_EQ(iop_test::captured_log(), b.log);
        EXPECT_EQ(ee32(EE_DATA), 0u);
        EXPECT_EQ(mem::ram_base[0x100000], 0xEE);
    }
    disc_image_close();
}

namespace {

// A small ELF of our own: program headers {type, offset, vaddr, filesz} and
// sections {name, addr, offset, size}, file bytes counting up from 0.
struct Ph {
    // Nothing else of the 32-byte program header is filled in, so the memory size and the flags
    // stay 0.
    uint32_t type, offset, vaddr, filesz;
};
struct Sh {
    const char* name;
    uint32_t addr, offset, size;
};
// The ELF header takes 52 bytes and the program headers follow it. Two of them end at byte 116,
// below the data at 0x80 that the tests use, while a third would run over it. Names go at 0x300
// and must end before the section headers at 0x340.
std::vector<uint8_t> make_elf(std::vector<Ph> phs, std::vector<Sh> shs, uint32_t entry = 0x100000) {
    std::vector<uint8_t> f(0x400);
    // The pattern steps by 13, so 256 neighbouring bytes all differ: offset 0x100 holds 0x01,
    // 0x120 holds 0xA1 and 0xA0 holds 0x21. A byte copied from the wrong offset is therefore
    // noticed.
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 13 + 1);
    std::string strtab(1, '\0');
    std::vector<uint32_t> name_at;
    // Each name's offset is noted before the name is added. The leading zero byte puts the first
    // at 1, and a second one after \".a\" at 4.
    for (const Sh& s : shs) name_at.push_back(uint32_t(strtab.size())), strtab += s.name, strtab += '\0';
    const uint32_t str_off = 0x300, shoff = 0x340, phoff = 52;
    std::memset(f.data(), 0, 52);
    std::memcpy(f.data(), "\x7F" "ELF\x01\x01\x01", 7);
    auto w16 = [&](size_t at, uint16_t v) { std::memcpy(f.data() + at, &v, 2); };
    auto w32 = [&](size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
    w16(16, 2), w16(18, 8), w32(24, entry), w32(28, phoff), w32(32, shoff), w16(40, 52), w16(42, 32);
    // The string table's header is counted along with the caller's sections and comes last, so its
    // index equals their number. The caller's sections start at index 0, with no empty header
    // before them.
    w16(44, uint16_t(phs.size())), w16(46, 40), w16(48, uint16_t(shs.size() + 1)), w16(50, uint16_t(shs.size()));
    for (size_t i = 0; i < phs.size(); ++i) {
        const size_t p = phoff + 32 * i;
        std::memset(f.data() + p, 0, 32);
        w32(p, phs[i].type), w32(p + 4, phs[i].offset), w32(p + 8, phs[i].vaddr), w32(p + 16, phs[i].filesz);
    }
    std::memcpy(f.data() + str_off, strtab.data(), strtab.size());
    // Runs one step past the caller's sections, and that last step writes the string table's
    // header. Section types are left at 0.
    for (size_t i = 0; i <= shs.size(); ++i) {
        const size_t s = shoff + 40 * i;
        std::memset(f.data() + s, 0, 40);
        if (i < shs.size()) w32(s, name_at[i]), w32(s + 12, shs[i].addr), w32(s + 16, shs[i].offset), w32(s + 20, shs[i].size);
        else w32(s + 16, str_off), w32(s + 20, uint32_t(strtab.size()));
    }
    // Cuts the file right behind the section headers: 0x368 bytes with no sections and 0x390 with
    // one. The headers are written before this into 0x400 bytes, which leaves room for three
    // sections and the string table.
    f.resize(shoff + 40 * (shs.size() + 1));
    return f;
}

}  // namespace

TEST(LoadFile, SegmentAndSectionRulesOnCraftedExecutables) {
    fresh_sif();
    // Far beyond any offset in these small files, so it cannot be mistaken for one.
    constexpr uint32_t KEPT = ~0u;
    struct Byte {
        uint32_t addr;
        uint32_t file_offset;  // the file byte expected there, or KEPT
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> elf;
        const char* section;  // nullptr: whole
        bool ok;
        std::vector<Byte> bytes;
    };
    // The first segment fills 0x100000 to 0x10003F and the second 0x100020 to 0x10005F. At
    // 0x100020 they compete with file bytes 0x120 and 0x80, and 0x120 wins as the later one. At
    // 0x100040 only the second applies, giving 0x80 + 0x20 = 0xA0.
    const std::vector<Byte> overlap = {{0x100000, 0x100}, {0x100020, 0x120}, {0x100040, 0xA0}, {0x100060, KEPT}};
    // The limits are approached closely: 0x7FFF0 is 16 bytes below 0x80000, and 0x1FFFFF8 + 0x10
    // ends 8 bytes past 0x2000000.
    const std::vector<Case> cases = {
        {"overlapping segments: the later file bytes win",
         make_elf({{1, 0x100, 0x100000, 0x40}, {1, 0x80, 0x100020, 0x40}}, {}), nullptr, true, overlap},
        {"in file order, whatever the header order",
         make_elf({{1, 0x80, 0x100020, 0x40}, {1, 0x100, 0x100000, 0x40}}, {}), nullptr, true, overlap},
        {"a kernel-segment address loads at its physical address", make_elf({{1, 0x100, 0x80100000, 0x10}}, {}),
         nullptr, true, {{0x100000, 0x100}, {0x100010, KEPT}}},
        {"a scratchpad segment fails the whole load",
         make_elf({{1, 0x100, 0x100000, 0x10}, {1, 0x100, 0x70000000, 0x10}}, {}), nullptr, false, {}},
        {"below 0x80000 fails", make_elf({{1, 0x100, 0x7FFF0, 0x10}}, {}), nullptr, false, {}},
        {"past the end of the file fails", make_elf({{1, 0x3F0, 0x100000, 0x100}}, {}), nullptr, false, {}},
        {"past the end of RAM fails", make_elf({{1, 0x100, 0x1FFFFF8, 0x10}}, {}), nullptr, false, {}},
        {"other types and empty segments are skipped", make_elf({{4, 0x100, 0x10, 0x10}, {1, 0x100, 0x10, 0}}, {}),
         nullptr, true, {{0x100000, KEPT}}},
        {"the first of two sections of one name decides",
         make_elf({}, {{".a", 0x100000, 0x100, 0x10}, {".a", 0x100100, 0x180, 0x10}}), ".a", true,
         {{0x100000, 0x100}, {0x100010, KEPT}, {0x100100, KEPT}}},
        {"and fails when it does not fit, whatever the second holds",
         make_elf({}, {{".a", 0x1000, 0x100, 0x10}, {".a", 0x100100, 0x180, 0x10}}), ".a", false, {}},
        {"a section name is matched exactly", make_elf({}, {{".ab", 0x100000, 0x100, 0x10}}), ".a", false, {}},
        {"a section in the scratchpad fails", make_elf({}, {{".s", 0x70000000, 0x100, 0x10}}), ".s", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(mem::ram_base + 0x100000, 0xEE, 0x1000);
        const bool ok = c.section ? load_section(c.elf, c.section) : load_all(c.elf).ok;
        EXPECT_EQ(ok, c.ok);
        // In the scratchpad case the first segment is valid and would have put 0x01 here. Finding
        // 0xEE means all segments are checked before one is copied.
        if (!c.ok) {
            EXPECT_EQ(mem::ram_base[0x100000], 0xEE) << "nothing written";
        }
        for (const Byte& b : c.bytes)
            EXPECT_EQ(mem::ram_base[b.addr], b.file_offset == KEPT ? 0xEE : c.elf[b.file_offset]) << std::hex << b.addr;
    }
    // The entry point comes from the header and need not be the start of a segment.
    EXPECT_EQ(load_all(make_elf({{1, 0x100, 0x100000, 0x10}}, {}, 0x100008)).entry, 0x100008u);
    // Truncations of a good file are refused at every length below the table ends.
    const std::vector<uint8_t> good = make_elf({{1, 0x100, 0x100000, 0x40}}, {{".a", 0x100000, 0x100, 0x40}});
    for (size_t n = 0; n < good.size(); n += 7) {
        std::span<const uint8_t> cut(good.data(), n);
        EXPECT_FALSE(load_section(cut, ".a")) << n;
        // Loading whole needs no section headers, so refusal is expected only while the ELF header
        // and its one program header, 52 + 32 = 84 bytes, are incomplete.
        if (n < 52 + 32) {
            EXPECT_FALSE(load_all(cut).ok) << n;
        }
    }
}

TEST(LoadFile, ModulesWithoutTheGamesIopModules) {
    fresh_sif();
    ASSERT_TRUE(disc_volume_open(load_iso()));
    const uint32_t d = bind(0x30000, 0x80000006u);
    // A ROM module and a disc file that is no module both answer 2 here, and just the missing file
    // gives an error, -203, with a second log line. The word for function 255 is the text \"3000\"
    // read as a little-endian number.
    struct Case {
        uint32_t fno;
        const char* path;
        uint32_t w0;
        const char* log;
    } cases[] = {{0, "rom0:SIO2MAN", 2, "sif: load module \"rom0:SIO2MAN\"\n"},
                 {0, "cdrom0:\\NOTELF.BIN;1", 2, "sif: load module \"cdrom0:\\\\NOTELF.BIN;1\"\n"},
                 {0, "cdrom0:\\MODULES\\NONE.IRX;1", uint32_t(-203),
                  "sif: load module \"cdrom0:\\\\MODULES\\\\NONE.IRX;1\"\n"
                  "sif: load module \"cdrom0:\\\\MODULES\\\\NONE.IRX;1\": no such file\n"},
                 {6, nullptr, 2, ""},
                 {255, nullptr, 0x30303033, ""}};
    for (const Case& c : cases) {
        ee_words(EE_DATA, {0x5555, 0x5555});
        testing::internal::CaptureStderr();
        call(d, c.fno, request({0x1000, 0}, 8, c.path ? c.path : "", 264), EE_DATA, 8);
        EXPECT_EQ(iop_test::captured_log(), c.log);
        EXPECT_EQ(ee32(EE_DATA), c.w0) << c.fno << " " << (c.path ? c.path : "");
        // Function 255 answers with its version in the first word, so the second is not checked
        // for it.
        if (c.fno != 255) {
            EXPECT_EQ(ee32(EE_DATA + 4), 0u);
        }
    }
    disc_image_close();
}

// The game's own module from the disc: loaded, relocated and started by the
// loader inside the request, then stopped and unloaded by the same service.
TEST(LoadFile, TheGamesModulesLoadFromTheDiscStopAndUnload) {
    fresh_sif();
    ASSERT_TRUE(disc_volume_open(load_iso()));
    const uint32_t d = bind(0x30000, 0x80000006u);
    // Puts a one-character argument string at byte 260, two bytes with its terminator, which is
    // the length given in the stop request.
    auto with_arg = [](std::vector<uint8_t> r, char arg) {
        r[260] = uint8_t(arg);
        r[261] = 0;
        return r;
    };
    // Three start arguments, 7 bytes: the module sees all of them.
    std::vector<uint8_t> load = request({7, 0}, 8, "cdrom0:\\ZMOD.IRX;1", 268);
    // The arguments lie one behind the other, each with its own terminator: \"2\", \"x\" and
    // \"yz\" make 2 + 2 + 3 = 7 bytes. memcpy is needed because strcpy would stop after the first.
    // The module's path comes before them, so it reports argc 4.
    std::memcpy(load.data() + 260, "2\0x\0yz", 7);
    ee_words(EE_DATA, {0x5555, 0x5555});
    ps2::cpu::debug_level = 1;
    testing::internal::CaptureStderr();
    call(d, 0, load, EE_DATA, 8);
    const std::string log = iop_test::captured_log();
    ps2::cpu::debug_level = 0;
    EXPECT_NE(log.find("iop printf: zmod cdrom0:\\ZMOD.IRX;1 argc 4 "), std::string::npos) << log;
    // The first word is the module's id, which the lookups and the stop and unload requests below
    // use. The second is 2 after the start argument \"2\", and 1 after the stop argument \"1\".
    EXPECT_EQ(ee32(EE_DATA), 3u);
    EXPECT_EQ(ee32(EE_DATA + 4), 2u);
    ASSERT_NE(module_find(3), nullptr);
    EXPECT_TRUE(module_find(3)->removable);
    ee_words(EE_DATA, {0x5555, 0x5555});
    call(d, 7, with_arg(request({3, 2}, 8, "", 264), '1'), EE_DATA, 8);
    EXPECT_EQ(ee32(EE_DATA), 3u);
    EXPECT_EQ(ee32(EE_DATA + 4), 1u);
    ee_words(EE_DATA, {0x5555, 0x5555});
    // The unload follows the stop, and afterwards the id no longer finds a module.
    call(d, 8, request({3, 0}, 8, "", 264), EE_DATA, 8);
    EXPECT_EQ(ee32(EE_DATA), 3u);
    EXPECT_EQ(module_find(3), nullptr);
    disc_image_close();
}

TEST(DiscServers, SectorReadsEqualDdOfTheImage) {
    fresh_sif();
    ASSERT_TRUE(disc_volume_open(load_iso()));
    const std::vector<uint8_t> image = file_of(load_iso());
    const uint32_t d = bind(0x30000, 0x80000595u);
    // With a block size of 2048, dd's skip and count are sector numbers just like those in the
    // request.
    auto dd = [&](uint32_t lsn, uint32_t n) {
        const std::string out = disc_fixture::scratch_dir("DiscServers.dd") + "/s.bin";
        disc_fixture::run(core::fmt("dd if=%s of=%s bs=2048 skip=%d count=%d status=none", load_iso(), out, lsn, n));
        return file_of(out);
    };
    // Into EE memory, with the status cleared and the end held 1 ms.
    ee_words(0x40000, {0xFFFFFFFF, 0xFFFFFFFF});
    // Whatever the bind left is dropped, so the one entry expected below belongs to the read.
    sif::sif.held.clear();
    call(d, 1, request({16, 5, 0x100000, 0, 0x40000}), 0, 0);
    const std::vector<uint8_t> want = dd(16, 5);
    ASSERT_EQ(want.size(), 5u * 2048);
    EXPECT_EQ(std::memcmp(mem::ram_base + 0x100000, want.data(), want.size()), 0);
    // The OR is 0 only if both status words were cleared.
    EXPECT_EQ(ee32(0x40000) | ee32(0x40004), 0u);
    ASSERT_EQ(sif::sif.held.size(), 1u);
    EXPECT_EQ(sif::sif.held[0].due, T0 + 0x48000);
    // Into IOP memory: at most 1024 sectors of 2000.
    const uint32_t last = uint32_t(image.size() / 2048);
    std::memset(psx::cpu::ram + 0x100000, 0xEE, 0x100000);
    call(d, 13, request({0, 2000, 0x80000, 0}), 0, 0);
    // 1024 sectors are 0x200000 bytes, but only 0x180000 lie between 0x80000 and the end of the 2
    // MB of IOP RAM, so the comparison stops there, or earlier for a smaller image.
    const size_t n = std::min<size_t>(1024, last) * 2048;
    EXPECT_EQ(std::memcmp(psx::cpu::ram + 0x80000, image.data(), std::min(n, size_t(0x180000))), 0);
    // A data pattern refuses the read; a read past RAM's end is refused whole.
    testing::internal::CaptureStderr();
    std::vector<uint8_t> pat = request({16, 1, 0x100000, 0});
    // Byte 14 is the third byte of the fourth word, which is otherwise zero. The log line below
    // reports its value as the data pattern.
    pat[14] = 3;
    call(d, 1, pat, 0, 0);
    // 0x100000 sectors are 2^31 bytes, far more than is left above 0x1FFF000.
    call(d, 1, request({16, 0x100000, 0x1FFF000, 0}), 0, 0);
    const std::string log = iop_test::captured_log();
    EXPECT_NE(log.find("cdvd: read with data pattern 3\n"), std::string::npos);
    EXPECT_NE(log.find("sif: unhandled rpc 80000595 fno 1"), std::string::npos);
    EXPECT_NE(log.find("cdvd: read of 1048576 sectors into 01fff000 lies outside EE memory"), std::string::npos);
    disc_image_close();
}

TEST(DiscServers, SearchFindsFilesAndQueriesAnswer) {
    fresh_sif();
    ASSERT_TRUE(disc_volume_open(load_iso()));
    const uint32_t d = bind(0x30000, 0x80000597u);
    auto search = [&](const char* name, uint32_t send, uint32_t layer) {
        std::vector<uint8_t> r(300, 0);
        // The name field is 256 bytes with the output address behind it. From 32 that ends at 32 +
        // 256 + 4 = 292, and from 36 at 296, so each shorter request is exactly full.
        const size_t at = send >= 296 ? 36 : 32;
        std::memcpy(r.data() + at, name, std::strlen(name) + 1);
        const uint32_t out = 0x50000;
        std::memcpy(r.data() + at + 256, &out, 4);
        std::memcpy(r.data() + 296, &layer, 4);
        // The request is built at full length and then cut, so the layer word at 296 is sent only
        // in the 300-byte form.
        r.resize(send);
        std::memset(mem::ram_base + out, 0xEE, 40);
        call(d, 0, r, EE_DATA, 4);
        return ee32(EE_DATA);
    };
    for (uint32_t send : {292u, 296u, 300u}) {
        EXPECT_EQ(search("\\DATA\\BLOCK.BIN;1", send, 0), 1u) << send;
        EXPECT_EQ(ee32(0x50004), 20000u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem::ram_base + 0x50008)), "BLOCK.BIN;1");
        // The longer requests get a longer record, which reaches byte 35. The short one leaves
        // that byte as it was.
        EXPECT_EQ(mem::ram_base[0x50000 + 35], send >= 296 ? 0 : 0xEE);
    }
    const std::string listing = disc_fixture::run("isoinfo -l -i " + load_iso()).out;
    // Read now, because each further search fills the record with 0xEE before it asks.
    const uint32_t lsn = ee32(0x50000);
    EXPECT_NE(listing.find(core::fmt("[%7d 00]  BLOCK.BIN;1", lsn)), std::string::npos) << listing;
    testing::internal::CaptureStderr();
    EXPECT_EQ(search("\\NONE.BIN;1", 300, 0), 0u);
    // The same name was found above with layer 0, so the layer alone makes this one fail.
    EXPECT_EQ(search("\\DATA\\BLOCK.BIN;1", 300, 1), 0u) << "a single-layer disc";
    EXPECT_EQ(iop_test::captured_log(),
              "cdvd: search \"\\\\NONE.BIN;1\" not found\ncdvd: search \"\\\\DATA\\\\BLOCK.BIN;1\" not found\n");
    EXPECT_EQ(mem::ram_base[0x50000], 0xEE) << "no record for a miss";
    const uint32_t q = bind(0x30000, 0x80000593u);
    // The reply is a status word followed by eight clock bytes. Comparing them with constants
    // works only with a clock that stands still in the tests.
    call(q, 1, request({0}), EE_DATA, 12);
    EXPECT_EQ(ee32(EE_DATA), 1u);
    EXPECT_EQ(ee32(EE_DATA + 4), 0x12000000u);
    EXPECT_EQ(ee32(EE_DATA + 8), 0x04010101u);
    call(q, 3, request({0}), EE_DATA, 4);
    EXPECT_EQ(ee32(EE_DATA), 18u);
    disc_image_close();
}

TEST(HeapServer, BlocksNeverOverlapAndTheNewestIsTracked) {
    fresh_sif();
    const uint32_t d = bind(0x30000, 0x80000003u);
    auto heap = [&](uint32_t fno, std::initializer_list<uint32_t> w) {
        call(d, fno, request(w), EE_DATA, 4);
        return ee32(EE_DATA);
    };
    // The fixed seed gives the same series of requests in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, uint32_t>> live;
    for (int i = 0; i < 400; ++i) {
        // About one step in three frees a random live block, so later requests also meet gaps
        // between blocks.
        if (!live.empty() && rng() % 3 == 0) {
            const size_t k = rng() % live.size();
            EXPECT_EQ(heap(2, {live[k].first}), 0u);
            live.erase(live.begin() + ptrdiff_t(k));
            continue;
        }
        const uint32_t size = 1 + rng() % 0x9000;
        const uint32_t kind = rng() % 4;
        // Kinds 0 to 2 are placements for function 4, with a wanted address from 0x100000 to
        // 0x17FF00 in steps of 256. Kind 3 stands for function 1 instead, which takes the size
        // alone.
        const uint32_t a = kind == 3 ? heap(1, {size}) : heap(4, {size, kind, uint32_t(0x100000 + (rng() % 0x800) * 256)});
        // 0 means that no block was given. That is allowed here, as the heap may be full or the
        // wanted address taken.
        if (!a) continue;
        EXPECT_GE(a, 0x40000u);
        // The sum is made in 64 bits so that it cannot wrap and slip under the limit.
        EXPECT_LE(uint64_t(a) + size, 0x200000u);
        // Blocks may touch but not overlap: the new one must end at or before an old one, or start
        // at or after its end.
        for (const auto& [b, n] : live) EXPECT_TRUE(a + size <= b || b + n <= a) << std::hex << a << " " << b;
        live.push_back({a, size});
    }
    EXPECT_EQ(heap(4, {0x100, 3, 0}), 0u) << "an unknown placement";
    EXPECT_EQ(heap(1, {0x300000}), 0u) << "too large";
    ::setenv("LW_DEBUG", "1", 1);
    ps2::cpu::debug_level = 1;
    // Frees what the loop left over before the two blocks for the tracking check are taken. This
    // comes before the capture, so its log lines are not compared.
    for (const auto& [b, n] : live) heap(2, {b});
    const uint32_t a = heap(1, {0x100});
    const uint32_t b = heap(1, {0x100});
    EXPECT_EQ(iop_heap_last, b);
    testing::internal::CaptureStderr();
    // Freeing the older block logs a second line saying it is not the newest, and b stays tracked.
    // Freeing b then logs one line and sets the tracked address to 0.
    heap(2, {a});
    heap(2, {b});
    EXPECT_EQ(iop_test::captured_log(),
              core::fmt("iop: rpc 80000003 fno 2 left to the host\nsif: iop heap free %x\nsif: iop heap free %x not "
                        "newest\niop: rpc 80000003 fno 2 left to the host\nsif: iop heap free %x\n",
                        a, a, b));
    EXPECT_EQ(iop_heap_last, 0u);
    // The level is a global, so it is put back for the tests that follow.
    ps2::cpu::debug_level = 0;
    ::unsetenv("LW_DEBUG");
}
