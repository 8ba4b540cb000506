// The rollback buffer's check mode over the file-load service's writers of
// guest memory: the disc server's sector reads into EE and IOP memory and
// the executable loader, whole and by section, each from the service's disc.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/sif/sif_internal.h"
#include "tests/discs/disc_fixture.h"
#include "tests/ps2/iop/sif/sif_fixture.h"
#include "tests/ps2/rollback_writer.h"

namespace {

using rollback_writer::Writer;

void disc_mount() {
    ASSERT_TRUE(ps2::iop::cdvd::disc_volume_open(disc_fixture::disc_path("sif_load.iso"))) << "the sif_load disc";
}

// The server's sector read (fno 1 into EE memory, 13 into IOP memory) of one
// sector of the disc's file of pseudo-random bytes.
void disc_server_read(uint32_t fno, uint32_t dst) {
    disc_mount();
    core::disc::Entry e;
    ASSERT_TRUE(ps2::iop::cdvd::disc_lookup("cdrom0:\\DATA\\BLOCK.BIN;1", 0, e));
    uint8_t buf[20] = {};
    const uint32_t words[3] = {e.lba, 1, dst};
    std::memcpy(buf, words, sizeof words);
    ASSERT_TRUE(ps2::iop::sif::cdvd_server_595(fno, buf, 0));
}

std::vector<uint8_t> overlay() {
    disc_mount();
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(ps2::iop::cdvd::disc_file("cdrom0:\\OVERLAY.ELF;1", bytes, true));
    return bytes;
}

const Writer WRITERS[] = {
    {"disc sectors into EE memory", "ee.ram", 0x0031000C, [] { disc_server_read(1, 0x00310000); }},
    {"disc sectors into IOP memory", "iop.ram", 0x18B00C, [] { disc_server_read(13, 0x18B000); }},
    {"the executable, whole", "ee.ram", 0x00100000,
     [] {
         disc_mount();
         ASSERT_EQ(ps2::iop::sif::loadelf("cdrom0:\\OVERLAY.ELF;1", "all"), 0x00100000u);
     }},
    {"the executable, one section", "ee.ram", 0x00100000,
     [] { ASSERT_TRUE(ps2::iop::sif::load_section(overlay(), ".text")); }},
};

class Sif_Rollback : public testing::TestWithParam<Writer> {};

TEST_P(Sif_Rollback, TheCheckFindsEveryChangedPageReported) {
    sif_test::fresh_sif();
    rollback_writer::check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Each, Sif_Rollback, testing::ValuesIn(WRITERS), rollback_writer::name);

}  // namespace
