// Module lifetimes beyond one load: imports linked to a library that is
// already there, libraries matched by major version and removed with their
// module, loads from free IOP memory, the memory of failed images loaded
// from IOP memory, start results of IOP-requested starts, starts nested up
// to the limit of eight, and the stop request's argument count and codes.
#include <gtest/gtest.h>

#include <cstring>

#include "ps2/iop/loader/loader.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/ps2/iop/loader/irx_fixture.h"
#include "tests/ps2/iop/loader/loader_fixture.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;
using namespace ps2::iop::loader;
using namespace iop_test;

// An export table named zmodlib of the version with four functions.
void zmodlib_table(uint32_t at, uint32_t version) {
    const uint32_t words[] = {0x41C00000, 0, version, 0x646F6D7A, 0x0062696C, at + 0x40, at + 0x44, at + 0x48,
                              at + 0x4C, 0};
    std::memcpy(cpu::ram + at, words, sizeof words);
}

TEST(IopModules, ImportsLinkToALibraryRegisteredBeforeTheLoad) {
    fresh_loader();
    ASSERT_EQ(low(load_fixture("zmod", "L0")), 3);
    ASSERT_EQ(iop_loader.libs.size(), 1u);
    const Iop_Lib lib = iop_loader.libs[0];
    const int32_t user = buffer_load_zuser();
    ASSERT_EQ(user, 4);
    // Functions 2 and 3 are jumps into zmod at once; 9 lies past its table:
    // its stub is marked as waiting, and no later library is looked for.
    EXPECT_TRUE(iop_loader.pending.empty());
    uint32_t missing = 0;
    for (const auto& [addr, stub] : iop_loader.stubs)
        if (stub.pending) {
            missing = uint32_t(addr);
            EXPECT_EQ(stub.fno, 9);
        }
    ASSERT_NE(missing, 0u);
    const uint32_t first = missing - 16;
    for (uint32_t k = 0; k < 2; k++) {
        const uint32_t stub = first + 8 * k;
        const uint32_t target = iop_rd32(uint32_t(lib.table) + 20 + 4 * (2 + k));
        EXPECT_EQ(iop_rd32(stub), 0x08000000u | (target >> 2));
        EXPECT_EQ(iop_loader.stubs.count(int32_t(stub)), 0u);
    }
    start_thread(start_module_caller(user), 20);
    run_slices(8);
    EXPECT_EQ(iop_rd32(0x1000), 31u);  // zuser's start through the links: 3 * 5 + 4 * 4
}

TEST(IopModules, LibrariesMatchByMajorVersion) {
    fresh_loader();
    // zuser imports zmodlib 0x0105: a registered major 2 does not serve it.
    zmodlib_table(0x1C0000, 0x0201);
    EXPECT_EQ(lib_register(0x1C0000), 0);
    ASSERT_EQ(buffer_load_zuser(), 3);
    EXPECT_EQ(iop_loader.pending.size(), 3u);
    // Nor does a major 3 registered later; a second major 2 is refused.
    zmodlib_table(0x1C0100, 0x0301);
    EXPECT_EQ(lib_register(0x1C0100), 0);
    EXPECT_EQ(iop_loader.pending.size(), 3u);
    zmodlib_table(0x1C0200, 0x0202);
    EXPECT_EQ(lib_register(0x1C0200), -1);
    // zmod's own major 1 registers beside them and takes the imports it has.
    ASSERT_EQ(low(load_fixture("zmod", "L0")), 4);
    EXPECT_EQ(iop_loader.libs.size(), 3u);
    ASSERT_EQ(iop_loader.pending.size(), 1u);
    EXPECT_EQ(iop_loader.pending[0].fno, 9);
}

TEST(IopModules, ADroppedOrUnloadedModuleTakesItsLibrariesAlong) {
    fresh_loader();
    const int64_t once = load_fixture("zmod", "L1");  // registers, then asks not to stay
    EXPECT_EQ(low(once), 3);
    EXPECT_EQ(high(once), 1);
    EXPECT_TRUE(iop_loader.modules.empty());
    EXPECT_TRUE(iop_loader.libs.empty());
    ASSERT_EQ(low(load_fixture("zmod", "L2")), 4);
    EXPECT_EQ(iop_loader.libs.size(), 1u);
    EXPECT_EQ(low(module_stop(4, args_of("1"))), 4);
    EXPECT_EQ(iop_loader.libs.size(), 1u);
    EXPECT_EQ(module_unload(4), 4);
    EXPECT_TRUE(iop_loader.libs.empty());
}

// A module image handed over from memory that is not allocated lies where
// the module is placed; it is relocated all the same.
TEST(IopModules, BufferLoadFromFreeMemoryIsRelocated) {
    fresh_loader();
    const std::vector<uint8_t> image = fixture_bytes("zuser.irx");
    const std::vector<uint8_t> want = fixture_bytes("zuser.atbase.bin");
    const int32_t away = buffer_load(image);
    ASSERT_EQ(uint32_t(module_find(away)->base), FIXTURE_BASE);
    ASSERT_EQ(std::memcmp(cpu::ram + FIXTURE_BASE, want.data(), want.size()), 0);
    ASSERT_EQ(module_unload(away), away);
    const int32_t id = buffer_load(image, FIXTURE_BASE);
    ASSERT_GE(id, 3);
    EXPECT_EQ(uint32_t(module_find(id)->base), FIXTURE_BASE);
    EXPECT_EQ(std::memcmp(cpu::ram + FIXTURE_BASE, want.data(), want.size()), 0);
}

TEST(IopModules, AFailedImageFromIopMemoryIsNotTriedAgain) {
    fresh_loader();
    Irx_Spec s;
    s.seg = {0x100, 0};
    s.text_size = 8;
    s.rels = {{{0, 3}}};  // a relocation type the loader does not know
    const std::vector<uint8_t> image = make_irx(s);
    const size_t blocks = sys_blocks.size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(buffer_load(image), -1);
    EXPECT_EQ(buffer_load(image), -1);
    const std::string log = captured_log();
    const std::string failed = "iop: load of \"tiny\" failed: relocation Type 0x3\n";
    const size_t at = log.find(failed);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at + failed.size()), "iop: \"tiny\" failed before, not run again\n");
    EXPECT_EQ(sys_blocks.size(), blocks);
    EXPECT_EQ(iop_loader.next_id, 3);
}

TEST(IopModules, StartModuleResultsDecideWhetherTheModuleStays) {
    struct Case {
        uint16_t ret;
        bool stays, removable;
    };
    const Case cases[] = {{0, true, false}, {1, false, false}, {2, true, true}, {6, true, true}, {3, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ret);
        fresh_loader();
        const int32_t id = buffer_load(calling_module("ret", {}, 0x1100, c.ret));
        ASSERT_EQ(id, 3);
        start_thread(start_module_caller(id), 20);
        run_slices(8);
        EXPECT_EQ(iop_rd32(0x1000), c.ret);
        EXPECT_EQ(iop_rd32(0x1004), uint32_t(id));
        const Iop_Module* m = module_find(id);
        ASSERT_EQ(m != nullptr, c.stays);
        if (m) {
            EXPECT_EQ(m->removable, c.removable);
        }
    }
}

// The start thread notes its id and sleeps; a thread of the test then
// terminates it: the EE's start ended without returning, and fails.
TEST(IopModules, AnEeStartThreadEndedBeforeItReturnsFails) {
    fresh_loader();
    constexpr uint32_t TERMINATE = 0x3100;
    hle_host_stub(TERMINATE, "thbase", 10);
    const uint32_t code[] = {
        0x27BDFFE0, 0xAFBF001C, 0x8C041100, 0x0C000000u | (TERMINATE >> 2), 0x00000000,
        0xAC021104, 0x8FBF001C, 0x03E00008, 0x27BD0020,
    };
    start_thread(place_code(code), 20);
    iop_wr32(0x1104, 0x55);
    const std::vector<uint8_t> image = calling_module("ended", {{"thbase", 20, 0}, {"thbase", 24, 0}}, 0x1100, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(iop_load(image, "host0:ended.irx", {}), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(iop_rd32(0x1104), 0u);  // TerminateThread served
    EXPECT_NE(log.find("iop: load of \"ended\" failed: start called what the HLE lacks\n"), std::string::npos) << log;
    EXPECT_TRUE(iop_loader.modules.empty());
}

// Modules whose starts each start the next, from a thread of the test: the
// eighth start under way refuses a ninth, sleeps, and holds all eight; the
// EE's load and stop are then refused too.
TEST(IopModules, StartsNestUpToEight) {
    fresh_loader();
    ASSERT_EQ(low(load_fixture("zmod", "2")), 3);
    for (int32_t k = 0; k < 9; k++) {
        const int32_t id = 4 + k;
        std::vector<Host_Call> calls = {{"modload", 8, uint32_t(id + 1)}};
        if (k == 7) calls.push_back({"thbase", 24, 0});
        const uint32_t at = ZUSER_AT + 0x1000 * uint32_t(k);
        ASSERT_EQ(buffer_load(calling_module("chain" + std::to_string(k), calls, 0x1100 + 8 * uint32_t(k), 0), at),
                  id);
    }
    start_thread(start_module_caller(4), 20);
    testing::internal::CaptureStderr();
    run_slices(40);
    EXPECT_EQ(load_fixture("zmod", "0"), -1);
    EXPECT_EQ(low(module_stop(3, args_of("1"))), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(iop_loader.depth, LOAD_DEPTH);
    EXPECT_EQ(iop_rd32(0x1100 + 8 * 7), 0xFFFFFFFFu);  // the eighth's StartModule was not served
    for (int32_t id = 4; id <= 12; id++) {
        const Iop_Module* m = module_find(id);
        ASSERT_NE(m, nullptr) << id;
        EXPECT_EQ(m->started, id < 12) << id;
    }
    EXPECT_NE(log.find("iop: StartModule of 12: 8 starts under way\n"), std::string::npos) << log;
    EXPECT_NE(log.find("iop: load of \"zmod\" refused: 8 starts under way\n"), std::string::npos) << log;
    EXPECT_NE(log.find("iop: stop of \"zmod\" refused: 8 starts under way\n"), std::string::npos) << log;
}

TEST(IopModules, StopRequestsSeeANegativeCountAndAStoppedModuleAnswers208) {
    fresh_loader();
    ASSERT_EQ(low(load_fixture("zmod", "2")), 3);
    // zmod returns its first argument's digit to a stop; an L would have it
    // register its library at a start, which returns 0.
    const int64_t refused = module_stop(3, args_of("L"));
    EXPECT_EQ(low(refused), -209);
    EXPECT_EQ(high(refused), 'L' - '0');
    EXPECT_EQ(low(module_stop(3, args_of("1"))), 3);
    const int64_t again = module_stop(3, args_of("1"));
    EXPECT_EQ(low(again), -208);
    EXPECT_EQ(high(again), 0);
}

TEST(IopModules, EmptyStartArgumentsAreSkipped) {
    fresh_iop();
    const uint8_t args[] = {'a', 0, 0, 'b', 'c', 0, 0};
    const uint32_t block = argv_build("p", args);
    ASSERT_NE(block, 0u);
    ASSERT_EQ(iop_rd32(block), 3u);
    const char* const want[] = {"p", "a", "bc"};
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(iop_cstring(iop_rd32(block + 4 + 4 * i)), want[i]) << i;
    EXPECT_EQ(iop_rd32(block + 16), 0u);
}

}  // namespace
