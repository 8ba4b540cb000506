// The module loader with the project's own IOP modules: loading with
// relocation and linking, start results, stop and unload codes, imports that
// wait for their library, StartModule from an IOP thread, the rollback of a
// failed load and the memory of failed images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "ps2/cpu/cpu_calls.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/ps2/iop/irx_fixture.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;
using namespace iop_test;

constexpr uint32_t ZUSER_AT = 0x180000;  // where the zuser image lies for loads from IOP memory

// Argument strings reach the loader as bytes, each ended by a zero. An empty string still gives
// one zero byte, which is an empty argument, unlike the {} that some tests pass for no argument at
// all.
std::vector<uint8_t> args_of(std::string_view a) {
    std::vector<uint8_t> v(a.begin(), a.end());
    v.push_back(0);
    return v;
}

// A fresh IOP whose first free low address is the fixtures' second link address.
void fresh() {
    fresh_iop();
    code_reset();
    cpu::state.cycles = 0;
    // Takes the low memory from SYS_FLOOR up to FIXTURE_BASE, so that the next low allocation
    // starts at FIXTURE_BASE, the address zmod.atbase.bin is compared at. This block is never
    // freed by the tests, so one entry in sys_blocks is what remains once no module is left.
    ASSERT_EQ(sys_alloc(uint32_t(Sys_Alloc::Low), FIXTURE_BASE - SYS_FLOOR, 0), SYS_FLOOR);
}

// The result packs two 32-bit values: the module's id or a negative code in the low half and the
// start result in the high half. A module with id 3 whose start returned 2 gives
// 0x0000000200000003. A failed load gives -1 across all 64 bits.
int64_t load(const std::string& mod, std::string_view arg) {
    const std::vector<uint8_t> image = fixture_bytes(mod + ".irx");
    return iop_load(image, "host0:" + mod + ".irx", args_of(arg));
}
// Going through uint32_t cuts the start result off first, so a code such as -202 keeps its sign
// whatever the high half holds.
int32_t low(int64_t r) { return int32_t(uint32_t(r)); }
int32_t high(int64_t r) { return int32_t(uint32_t(uint64_t(r) >> 32)); }

void put32v(uint32_t at, uint32_t v) { iop_wr32(at, v); }

// Only the raw file is copied to ZUSER_AT, with no allocation behind it; the loader is given just
// the address. The module is loaded and linked but not started, and the return value is its id, 3
// on a fresh IOP, or a negative code.
int32_t buffer_load_zuser() {
    const std::vector<uint8_t> image = fixture_bytes("zuser.irx");
    std::memcpy(cpu::ram + ZUSER_AT, image.data(), image.size());
    return module_buffer_load(ZUSER_AT);
}

// Hashes what a load can change: memory blocks, threads, semaphores, timers, interrupt and vblank
// handlers, libraries, imports, stubs and modules with their memory. CPU registers, the clock and
// RAM outside the modules are left out, so a load that was rolled back compares equal although it
// used up cycles. State added to the loader that a rollback must restore belongs here too.
uint64_t state_hash() {
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&](const void* p, size_t n) {
        for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001B3ull;
    };
    // Fields are mixed one at a time as 32-bit values instead of hashing whole structs, whose
    // padding bytes could differ between equal states.
    auto mix32 = [&](uint32_t v) { mix(&v, 4); };
    for (const Sys_Block& b : sys_blocks) mix32(uint32_t(b.addr)), mix32(uint32_t(b.size)), mix32(uint32_t(b.owner));
    for (const Iop_Thread& t : iop_sched.threads) mix32(uint32_t(t.id)), mix32(uint32_t(t.status)), mix32(t.stack);
    for (const Iop_Sema& s : iop_sched.semas) mix32(uint32_t(s.id)), mix32(uint32_t(s.count));
    for (const Iop_Timer& t : iop_timr.t) mix32(t.handler), mix32(t.arg), mix32(t.mode);
    for (const Iop_Intr& l : iop_timr.lines) mix32(l.handler), mix32(l.arg);
    mix32(uint32_t(iop_timr.nalarm));
    mix32(uint32_t(iop_vbl.n));
    // Only the first n handlers count; what an earlier entry left beyond n is not state.
    for (int32_t i = 0; i < iop_vbl.n; i++) mix32(iop_vbl.h[i].handler), mix32(iop_vbl.h[i].arg);
    for (const Iop_Lib& l : iop_loader.libs)
        mix(l.name, 8), mix32(uint32_t(l.version)), mix32(uint32_t(l.table)), mix32(uint32_t(l.count)),
            mix32(uint32_t(l.owner));
    for (const Iop_Import& i : iop_loader.pending)
        mix(i.name, 8), mix32(uint32_t(i.version)), mix32(uint32_t(i.stub)), mix32(uint32_t(i.fno));
    // Copied into a map sorted by address, so the hash depends on the stubs themselves and not on
    // the order in which the loader's table yields them.
    const std::map<int32_t, Hle_Stub> stubs(iop_loader.stubs.begin(), iop_loader.stubs.end());
    for (const auto& [a, s] : stubs)
        mix32(uint32_t(a)), mix(s.name, 8), mix32(uint32_t(s.fno)), mix32(s.pending), mix32(uint32_t(s.version));
    for (const Iop_Module& m : iop_loader.modules) {
        mix32(uint32_t(m.id)), mix32(uint32_t(m.base)), mix32(uint32_t(m.size)), mix32(uint32_t(m.argv));
        mix32(m.started), mix32(m.removable), mix32(m.stopped), mix(m.name, 32);
        // The memory includes the import stubs, so a stub of another module that a failed load
        // turned into a jump and did not restore changes the hash. The base is used directly as an
        // offset into RAM.
        mix(cpu::ram + m.base, size_t(m.size));
    }
    mix32(uint32_t(iop_loader.next_id)), mix32(uint32_t(iop_loader.depth)), mix32(uint32_t(iop_loader.loading));
    return h;
}

TEST(IopLoader, LoadRelocatesLinksAndStarts) {
    fresh();
    // The level is global, so it goes back to 0 before the first check: a failed ASSERT returns
    // from the test and would otherwise leave it raised for the tests that follow.
    ps2::cpu::debug_level = 1;
    testing::internal::CaptureStderr();
    const int64_t r = load("zmod", "0");
    const std::string log = testing::internal::GetCapturedStderr();
    ps2::cpu::debug_level = 0;
    EXPECT_EQ(low(r), 3);
    EXPECT_EQ(high(r), 0);
    ASSERT_EQ(iop_loader.modules.size(), 1u);
    const Iop_Module& m = iop_loader.modules[0];
    EXPECT_EQ(uint32_t(m.base), FIXTURE_BASE);
    EXPECT_TRUE(m.started);
    EXPECT_FALSE(m.removable);
    // The reference image is linked at FIXTURE_BASE, so a byte-for-byte match shows that the
    // relocations were applied correctly. It holds only because fresh() makes the module land at
    // that address.
    const std::vector<uint8_t> want = fixture_bytes("zmod.atbase.bin");
    EXPECT_EQ(std::memcmp(cpu::ram + FIXTURE_BASE, want.data(), want.size()), 0);
    // Every import is of a served library: six host stubs, the words left as they were.
    EXPECT_EQ(iop_loader.stubs.size(), 6u);
    // A host stub is two words: jr ra, then in its delay slot an addiu to register zero whose
    // immediate is the function number. For function 4 the second word is 0x24000004.
    for (const auto& [addr, s] : iop_loader.stubs) {
        EXPECT_FALSE(s.pending);
        EXPECT_EQ(iop_rd32(uint32_t(addr)), 0x03E00008u);
        EXPECT_EQ(iop_rd32(uint32_t(addr) + 4), 0x24000000u | uint32_t(s.fno));
    }
    // The argument count is 2 because the path given to iop_load comes first and the "0" follows
    // it.
    EXPECT_NE(log.find("iop printf: zmod host0:zmod.irx argc 2 beta 14\n"), std::string::npos) << log;
    EXPECT_NE(log.find("iop: \"zmod\" at 47f00 id 3 start 0\n"), std::string::npos) << log;
    // Only the module's own memory stays allocated: its start thread and its stack are gone.
    EXPECT_TRUE(iop_sched.threads.empty());
    EXPECT_EQ(iop_loader.depth, 0);
}

TEST(IopLoader, StartResultsStopAndUnloadCodes) {
    struct Case {
        const char* start;
        const char* stop;  // nullptr: no stop request
        // A stop_low of 0 stands for success, where the low half is the module's id, 3.
        int32_t stop_low, stop_high;
        int32_t unload;  // 0: the module's id
        bool stays;
    };
    // The start string is also the expected start result: zmod given "2" returns 2, checked as
    // c.start[0] - '0'. The result decides whether the module is dropped, stays for good or may be
    // removed.
    const Case cases[] = {
        {"1", nullptr, 0, 0, -202, false},  // dropped at once; the id no longer exists
        {"0", "1", -211, 0, -211, true},    // resident, not removable
        {"2", "1", 0, 1, 0, true},          // removable, the stop accepted
        {"2", "2", -209, 2, -210, true},    // the module refused to stop
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + std::string("/") + (c.stop ? c.stop : "-"));
        fresh();
        const int64_t r = load("zmod", c.start);
        EXPECT_EQ(low(r), 3);
        EXPECT_EQ(high(r), c.start[0] - '0');
        EXPECT_EQ(iop_loader.modules.size(), c.stays ? 1u : 0u);
        // The remaining block is the one fresh() allocated, so the dropped module's memory, start
        // thread stack and arguments have been released.
        if (!c.stays) { EXPECT_EQ(sys_blocks.size(), 1u); }
        if (c.stop) {
            const int64_t s = module_stop(3, args_of(c.stop));
            EXPECT_EQ(low(s), c.stop_low ? c.stop_low : 3);
            EXPECT_EQ(high(s), c.stop_high);
        }
        // The unload comes after the stop because a removable module must have accepted its stop
        // first: with stop argument "2" it refuses with -209, and the unload then fails with -210.
        EXPECT_EQ(module_unload(3), c.unload ? c.unload : 3);
        if (!c.unload) {
            EXPECT_TRUE(iop_loader.modules.empty());
            EXPECT_EQ(sys_blocks.size(), 1u);
        }
    }
    fresh();
    // Id 2 is answered on a fresh IOP although the module list has no entry for it: the stop gives
    // id 2 with result 1, and the unload gives the id back. Id 9 names nothing and gives -202.
    EXPECT_EQ(module_stop(2, {}), int64_t(2) | int64_t(1) << 32);
    EXPECT_EQ(low(module_stop(9, {})), -202);
    EXPECT_EQ(module_unload(2), 2);
    EXPECT_EQ(module_unload(9), -202);
    // Loaded from IOP memory and never started: no stop, unloaded at once.
    const int32_t id = buffer_load_zuser();
    EXPECT_EQ(id, 3);
    EXPECT_EQ(low(module_stop(id, {})), -207);
    EXPECT_EQ(module_unload(id), id);
}

// Guest code that calls StartModule(id, 0, 0, 0, result at 0x1000) through a
// host stub bound to modload function 8 and stores its v0 at 0x1004.
uint32_t start_module_caller(int32_t id) {
    constexpr uint32_t STUB = 0x3000;
    hle_host_stub(STUB, "modload", 8);
    // The fifth argument, the result address 0x1000, goes on the stack at sp + 16, above the space
    // kept for the four register arguments. The id is the immediate of an ori and must fit in 16
    // bits. The jal reaches STUB by its word address, 0x3000 >> 2 = 0xC00, and the last word frees
    // the stack frame in the delay slot of jr ra.
    const uint32_t code[] = {
        0x27BDFFE0, 0xAFBF001C, 0x34081000, 0xAFA80010, 0x34040000u | uint32_t(id), 0x34050000, 0x34060000,
        0x34070000, 0x0C000000u | (STUB >> 2), 0x00000000, 0xAC021004, 0x8FBF001C, 0x03E00008, 0x27BD0020,
    };
    return place_code(code);
}

TEST(IopLoader, PendingImportsLinkWhenTheirLibraryRegisters) {
    fresh();
    const int32_t user = buffer_load_zuser();
    ASSERT_EQ(user, 3);
    const Iop_Module zuser = *module_find(user);
    EXPECT_FALSE(zuser.started);
    // The three are functions 2, 3 and 9 of the library that zmod registers later. Their stubs lie
    // one after another, 8 bytes each, so the address of the first gives the others.
    ASSERT_EQ(iop_loader.pending.size(), 3u);
    const uint32_t stub_triple = uint32_t(iop_loader.pending[0].stub);
    for (const Iop_Import& i : iop_loader.pending) EXPECT_TRUE(iop_loader.stubs.at(i.stub).pending);

    // With this argument zmod registers its library while it starts, and that registration links
    // the imports zuser has been waiting with.
    const int64_t r = load("zmod", "L0");
    ASSERT_EQ(low(r), 4);
    ASSERT_EQ(iop_loader.libs.size(), 1u);
    const Iop_Lib lib = iop_loader.libs[0];
    EXPECT_EQ(lib.count, 4);
    EXPECT_EQ(lib.owner, 4);
    // Functions 2 and 3 are now jumps into zmod; function 9 lies beyond the table and stays pending.
    for (uint32_t k = 0; k < 2; k++) {
        const uint32_t stub = stub_triple + 8 * k;
        // An export table starts with 20 bytes of header, then one word per function. Function 2
        // is at offset 28 and function 3 at offset 32; a count of 4 means that function 3 is the
        // last.
        const uint32_t target = iop_rd32(uint32_t(lib.table) + 20 + 4 * (2 + k));
        // A linked stub is a j instruction to the function with a nop in the delay slot. It also
        // leaves the stub table, since calls now go straight to guest code and no longer to the
        // host.
        EXPECT_EQ(iop_rd32(stub), 0x08000000u | (target >> 2));
        EXPECT_EQ(iop_rd32(stub + 4), 0u);
        EXPECT_EQ(iop_loader.stubs.count(int32_t(stub)), 0u);
    }
    ASSERT_EQ(iop_loader.pending.size(), 1u);
    EXPECT_EQ(iop_loader.pending[0].fno, 9);

    // StartModule from an IOP thread runs zuser's entry through the links: 3 * 5 + 4 * 4.
    start_thread(start_module_caller(user), 20);
    // Each pass lets the IOP run one slice further from its current clock. The bound of eight
    // passes makes a start that hangs fail the checks below instead of hanging the test.
    for (int i = 0; i < 8 && !iop_sched.threads.empty(); i++) th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, true);
    EXPECT_EQ(iop_rd32(0x1000), 31u);
    EXPECT_EQ(iop_rd32(0x1004), uint32_t(user));
    EXPECT_TRUE(module_find(user)->started);
    EXPECT_EQ(iop_loader.depth, 0);
    // A second start of the same module is refused.
    start_thread(start_module_caller(user), 20);
    for (int i = 0; i < 4 && !iop_sched.threads.empty(); i++) th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, true);
    // The second call overwrites the word at 0x1004, which held the id 3 from the first one, with
    // the refusal code.
    EXPECT_EQ(int32_t(iop_rd32(0x1004)), -206);
}

TEST(IopLoader, FailedLoadLeavesTheIopAsItWas) {
    fresh();
    // zuser is loaded first so that there are pending imports which the failing zmod could leave
    // linked to memory that is released again.
    ASSERT_EQ(buffer_load_zuser(), 3);
    const uint32_t stub = uint32_t(iop_loader.pending[0].stub);
    const uint64_t before = state_hash();
    testing::internal::CaptureStderr();
    const int64_t r = load("zmod", "F");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_NE(log.find("iop: load of \"zmod\" failed: start called what the HLE lacks\n"), std::string::npos) << log;
    EXPECT_EQ(state_hash(), before);
    // The stub is again the host stub of function 2, as its second word shows, and not a jump into
    // the memory zmod had.
    EXPECT_EQ(iop_rd32(stub), 0x03E00008u);
    EXPECT_EQ(iop_rd32(stub + 4), 0x24000002u);
    EXPECT_TRUE(iop_loader.libs.empty());
    EXPECT_TRUE(iop_sched.semas.empty());
    // zuser took id 3; the failed load gave its id 4 back, so the next module gets it.
    EXPECT_EQ(iop_loader.next_id, 4);
}

TEST(IopLoader, StartsThatNeverEndAreRolledBack) {
    struct Case {
        const char* arg;
        const char* error;
    };
    const Case cases[] = {
        {"B", "start waits with no thread ready"},
        {"S", "start ran out of its budget"},
    };
    // "B" ends up waiting with no thread able to wake it, while "S" keeps running until its cycles
    // are used up. Both must undo the load completely, the unfinished start thread included.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        fresh();
        const uint64_t before = state_hash();
        testing::internal::CaptureStderr();
        EXPECT_EQ(load("zmod", c.arg), -1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("iop: load of \"zmod\" failed: ") + c.error + "\n"), std::string::npos) << log;
        EXPECT_EQ(state_hash(), before);
        EXPECT_TRUE(iop_sched.threads.empty());
    }
}

TEST(IopLoader, AFailedImageIsTriedThreeTimes) {
    fresh();
    // An export table of one function, registered between the tries so that the image may be tried again.
    auto register_other = [](uint32_t at, char tag) {
        const uint32_t words[] = {0x41C00000, 0, 0x0101, 0x00007878u | uint32_t(uint8_t(tag)) << 16, 0, at, 0};
        std::memcpy(cpu::ram + at, words, sizeof words);
        EXPECT_EQ(lib_register(at), 0);
    };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(load("zmod", "F"), -1);
        register_other(0x1C0000 + 0x100 * uint32_t(i), char('a' + i));
    }
    // Three failures are the limit: these two loads return -1 without running zmod, even though a
    // library was registered after the third try. The refusal is logged for one of them only,
    // hence one refused line for two calls.
    EXPECT_EQ(load("zmod", "F"), -1);
    EXPECT_EQ(load("zmod", "F"), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    size_t failed = 0, refused = 0;
    for (size_t at = 0; (at = log.find("failed: start called", at)) != std::string::npos; at++) failed++;
    for (size_t at = 0; (at = log.find("iop: \"zmod\" failed before, not run again\n", at)) != std::string::npos; at++)
        refused++;
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(refused, 1u);
    // The same image under another path is another entry.
    const std::vector<uint8_t> image = fixture_bytes("zmod.irx");
    // The new path makes this a first try although the bytes are the same. The id is 3 because
    // none of the failed loads kept one.
    EXPECT_EQ(low(iop_load(image, "host0:other.irx", args_of("0"))), 3);
}

TEST(IopLoader, BadImagesFailCleanly) {
    const std::vector<uint8_t> good = fixture_bytes("zmod.irx");
    // Section type 9 is an ELF REL table. Each entry has 8 bytes: the offset to patch, then a word
    // with the relocation type in its low byte. The cases below damage the first entry.
    const Section_At rel = section_of_type(good, 9);
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        const char* log;
    };
    std::vector<Case> cases;
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 0x400), "is no IRX"});
    std::vector<uint8_t> b = good;
    put32(b, rel.offset + 4, 3);
    cases.push_back({"unknown relocation type", b, "failed: relocation Type 0x3"});
    // Starts again from the good image, so that each case has exactly one fault and the logged
    // message can come from nothing else.
    b = good;
    put32(b, rel.offset, 0x7FFF0);
    cases.push_back({"relocation outside the image", b, "failed: relocation Bounds 0x7fff0"});
    b = good;
    // Byte 104 is the memory size of the second program header: 52 bytes of ELF header, 32 of the
    // first program header and 20 into the next. 0x200001 is one byte more than the 2 MB of IOP
    // RAM.
    put32(b, 104, 0x200001);
    cases.push_back({"module larger than IOP RAM", b, "failed: memory size 0x200001"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const uint64_t before = state_hash();
        testing::internal::CaptureStderr();
        EXPECT_EQ(iop_load(c.image, "host0:bad.irx", {}), -1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(state_hash(), before);
    }
    // Bytes that are no module image at all, loaded from IOP memory.
    fresh();
    std::memset(cpu::ram + ZUSER_AT, 0x5A, 256);
    EXPECT_EQ(module_buffer_load(ZUSER_AT), -201);
}

TEST(IopLoader, ServedModulesAreNotLoaded) {
    fresh_iop();
    Irx_Spec s;
    // The text is nothing but an export table of seven words, 28 bytes. The module's own name is
    // harmless here, so the exported library name alone causes the refusal.
    s.seg = {0x41C00000, 0, 0x0101, 0x326F6973, 0x006E616D, 0, 0};  // exports "sio2man"
    s.text_size = 28;
    s.name = "mine";
    EXPECT_FALSE(irx_hle_check(make_irx(s)));
    s.seg = {0};
    s.text_size = 4;
    // Here the export table is gone and the module name decides; it matches in spite of its mixed
    // case and the blanks around it.
    s.name = " SifCmd ";
    EXPECT_FALSE(irx_hle_check(make_irx(s)));
    s.name = "mine";
    EXPECT_TRUE(irx_hle_check(make_irx(s)));
    EXPECT_FALSE(irx_hle_check(fixture_bytes("zmod.atbase.elf")));
}

}  // namespace

namespace {

TEST(IopLoader, AStartModuleThatCallsAPendingImportIsDropped) {
    fresh();
    const int32_t user = buffer_load_zuser();
    ASSERT_EQ(user, 3);
    // An argument makes zuser call its import beyond the library's table, which no module registered.
    constexpr uint32_t STUB = 0x3000;
    hle_host_stub(STUB, "modload", 8);
    // The word is the letter and its zero in memory order, two bytes in all, which is the argument
    // length 2 that the guest code passes with the address 0x1100.
    put32v(0x1100, 0x00000078);  // "x"
    const uint32_t code[] = {
        0x27BDFFE0, 0xAFBF001C, 0x34081000, 0xAFA80010, 0x34040000u | uint32_t(user), 0x34050000, 0x34060002,
        0x34071100, 0x0C000000u | (STUB >> 2), 0x00000000, 0xAC021004, 0x8FBF001C, 0x03E00008, 0x27BD0020,
    };
    const uint32_t base = uint32_t(module_find(user)->base);
    // Counted while zuser is loaded and before the caller's thread exists. By the end zuser's
    // block has gone and the caller's stack has come, so the count is the same.
    const size_t blocks = sys_blocks.size();
    start_thread(place_code(code), 20);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8 && !iop_sched.threads.empty(); i++) th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, true);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("iop: call to zmodlib fno 9, which no module registered\n"), std::string::npos) << log;
    EXPECT_NE(log.find("iop: start of \"zuser\" failed: start called what the HLE lacks\n"), std::string::npos) << log;
    // The failure comes back to the calling thread as an ordinary return value: the caller goes on
    // running and stores it.
    EXPECT_EQ(int32_t(iop_rd32(0x1004)), -1);
    EXPECT_EQ(module_find(user), nullptr);
    EXPECT_TRUE(iop_loader.pending.empty());
    // zuser's memory, its argument block and its start stack are gone; the caller's stack stays.
    EXPECT_FALSE(block_find(sys_blocks, base));
    EXPECT_EQ(sys_blocks.size(), blocks);
}

TEST(IopLoader, HostCallsCheckVersionsAndNames) {
    fresh();
    struct Case {
        const char* name;
        int16_t version;
        bool pending;
        uint32_t fno;
        const char* log;
    };
    // The version is major in the high byte and minor in the low one, logged in hex. The major
    // version is checked before the function number, and a pending import is reported as
    // unregistered.
    const Case cases[] = {
        {"thbase", 0x0201, false, 20, "iop: call to thbase version 201 fno 20, a major version the HLE does not serve\n"},
        {"sio2man", 0x0101, false, 4, "iop: call to sio2man version 101 fno 4, a major version the HLE does not serve\n"},
        {"SIFCMD", 0x0101, false, 4, "iop: SIFCMD fno 4 not implemented\n"},
        {"excepman", 0x0101, false, 4, "iop: excepman fno 4 not implemented\n"},
        {"zlib", 0, true, 7, "iop: call to zlib fno 7, which no module registered\n"},
    };
    for (const Case& c : cases) {
        Hle_Stub s{};
        // The name field is 8 bytes, padded with the zeros of s{}. "excepman" fills it completely,
        // so a name need not end in a zero.
        std::memcpy(s.name, c.name, std::strlen(c.name));
        s.fno = int32_t(c.fno);
        s.version = c.version;
        s.pending = c.pending;
        testing::internal::CaptureStderr();
        hle_call(0x3000, s);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(cpu::state.r[2], -1) << c.name;
    }
    // Served: sysclib strlen through the library table.
    Hle_Stub s{};
    std::memcpy(s.name, "sysclib", 7);
    s.fno = 27;
    s.version = 0x0104;
    std::memcpy(cpu::ram + 0x1100, "four", 5);
    cpu::state.r[4] = 0x1100;
    hle_call(0x3000, s);
    EXPECT_EQ(cpu::state.r[2], 4);
}

TEST(IopLoader, ModuleListsAndTheHeapLibrary) {
    fresh();
    EXPECT_EQ(low(load("zmod", "0")), 3);
    const std::vector<uint8_t> image = fixture_bytes("zmod.irx");
    EXPECT_EQ(low(iop_load(image, "host0:again.irx", args_of("0"))), 4);
    // Sets a0 to a3 as a guest caller would, which lets the library functions be called directly
    // without guest code or a stub. The registers keep their values between calls, so one setting
    // can serve several calls.
    auto regs = [](uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
        cpu::state.r[4] = int32_t(a0), cpu::state.r[5] = int32_t(a1), cpu::state.r[6] = int32_t(a2),
        cpu::state.r[7] = int32_t(a3);
    };
    regs(0x1100, 0, 0x1200, 0);
    EXPECT_EQ(modload_fn(16), TH_SERVED | 0);  // capacity 0: no id, still the count
    EXPECT_EQ(iop_rd32(0x1200), 2u);
    regs(0x1100, 1, 0x1200, 0);
    // With room for one id the list starts with the module loaded first, 3, and the total written
    // to 0x1200 is still 2.
    EXPECT_EQ(modload_fn(16), TH_SERVED | 1);
    EXPECT_EQ(iop_rd32(0x1100), 3u);
    std::memcpy(cpu::ram + 0x1300, "zmod", 5);
    regs(0x1300, 0, 0, 0);
    EXPECT_EQ(modload_fn(22), TH_SERVED | 4);  // the most recently loaded of the two
    std::memcpy(cpu::ram + 0x1300, "none", 5);
    EXPECT_EQ(modload_fn(22), TH_SERVED | uint32_t(-202));
    regs(0, 0, 0, 0);
    EXPECT_EQ(modload_fn(22), TH_SERVED | uint32_t(-202));
    std::memcpy(cpu::ram + 0x1300, "zmod", 5);
    regs(0x1300, 0x1100, 8, 0x1200);
    EXPECT_EQ(modload_fn(18), TH_SERVED | 2);
    EXPECT_EQ(iop_rd32(0x1104), 4u);
    // heaplib: a heap, two blocks, a free of something that is no block, then of both, then the heap.
    const uint32_t heap = uint32_t(heaplib_fn(4));
    ASSERT_NE(heap, 0u);
    regs(heap, 16, 0, 0);
    const uint32_t b1 = uint32_t(heaplib_fn(6));
    const uint32_t b2 = uint32_t(heaplib_fn(6));
    // Each block has an 8-byte header before it: a link to the block allocated before it, then the
    // heap it belongs to. The heap's first word points to the newest header, so the list runs from
    // b2 to b1.
    EXPECT_EQ(iop_rd32(heap), b2 - 8);
    EXPECT_EQ(iop_rd32(b2 - 8), b1 - 8);
    EXPECT_EQ(iop_rd32(b2 - 4), heap);
    regs(heap, b1 + 4, 0, 0);
    EXPECT_EQ(heaplib_fn(7), TH_SERVED | uint32_t(-1));
    regs(heap, b1, 0, 0);
    EXPECT_EQ(heaplib_fn(7), TH_SERVED | 0);
    // Freeing b1 unlinks it from the middle of the walk: b2 pointed to its header and now ends the
    // list.
    EXPECT_EQ(iop_rd32(b2 - 8), 0u);
    const size_t blocks = sys_blocks.size();
    regs(heap, 0, 0, 0);
    EXPECT_EQ(heaplib_fn(5), TH_SERVED | 0);
    // Two blocks go: the heap itself and b2, which was still allocated and is released along with
    // it. Deleting the same heap again gives -1.
    EXPECT_EQ(sys_blocks.size(), blocks - 2);
    EXPECT_EQ(heaplib_fn(5), TH_SERVED | uint32_t(-1));
}

}  // namespace
