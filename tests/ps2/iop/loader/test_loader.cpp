// The module loader with the project's own IOP modules: loading with
// relocation and linking, start results, stop and unload codes, imports that
// wait for their library, StartModule from an IOP thread, the rollback of a
// failed load and the memory of failed images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include <xxhash.h>

#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/ps2/iop/loader/irx_fixture.h"
#include "tests/ps2/iop/loader/loader_fixture.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;
using namespace ps2::iop::loader;
using namespace ps2::iop::sound;
using namespace iop_test;

void put32v(uint32_t at, uint32_t v) { iop_wr32(at, v); }

// A machine image holds the registered values and the areas, then the
// snapshot heap: a used block whole, a free one by its header only.
struct Heap_Piece {
    size_t at;  // in the image
    uint64_t size;
    bool free;
};
std::map<uint64_t, Heap_Piece> heap_pieces(const std::vector<uint8_t>& image) {
    size_t at = 0;
    for (size_t i = 0; i < core::snap_entries.size(); i++)
        if (core::snap_entries[i].model != core::Snap_Model::Flat) at += core::snap_values[i].len;
    for (const core::Snap_Range& a : core::snap_areas) at += a.len;
    std::map<uint64_t, Heap_Piece> pieces;
    const uint64_t total = uint64_t(core::snap_heap.tail - core::snap_heap.head);
    for (uint64_t off = 0; off < total;) {
        core::Heap_Block h;
        std::memcpy(&h, image.data() + at, sizeof h);
        pieces[off] = Heap_Piece{at, h.size, h.free};
        at += h.free ? sizeof h : h.size;
        off += h.size;
    }
    return pieces;
}

// The whole machine as the save-state path takes it: every registered
// value, the areas, the snapshot heap's used blocks and the live coroutine
// stacks, in image order. The storage of the failed-image memory is blanked
// past its block headers: a record that a failure adds gets blocks holding
// whatever bytes the heap had there, which depend on what the request
// allocated and freed meanwhile. The records' values are compared apart.
std::vector<uint8_t> machine_image() {
    core::state_pre_save();
    std::vector<uint8_t> image = core::state_pre_image;
    const std::map<uint64_t, Heap_Piece> pieces = heap_pieces(image);
    auto blank = [&](const void* data) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        if (p < core::snap_heap.head || p >= core::snap_heap.tail) return;  // none, or a short key kept in its record
        auto it = pieces.find(uint64_t(p - core::HEAP_ALIGN - core::snap_heap.head));
        if (it == pieces.end() || it->second.free) {
            ADD_FAILURE() << "no heap block holds " << data;
            return;
        }
        std::memset(image.data() + it->second.at + sizeof(core::Heap_Block), 0,
                    it->second.size - sizeof(core::Heap_Block));
    };
    blank(iop_loader.failed_paths.data());
    for (const Failed_Path& f : iop_loader.failed_paths) blank(f.key.data());
    return image;
}
uint64_t image_hash(const std::vector<uint8_t>& image) { return XXH3_64bits(image.data(), image.size()); }

using Failure_Record = std::tuple<std::string, int, bool, bool>;
std::vector<Failure_Record> failure_records() {
    std::vector<Failure_Record> out;
    for (const Failed_Path& f : iop_loader.failed_paths) out.emplace_back(std::string(f.key), f.fails, f.retry, f.told);
    return out;
}

// Where two machine images differ: the registry entries and areas by name,
// the heap's blocks by offset (with their allocation site when the census
// keeps one).
std::string image_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::string out;
    size_t at = 0;
    auto fixed = [&](const std::string& name, size_t len) {
        for (size_t i = 0; i < len; i++)
            if (a[at + i] != b[at + i]) {
                out += core::fmt("  %s differs first at +%#x (of %#x)\n", name, i, len);
                break;
            }
        at += len;
    };
    for (size_t i = 0; i < core::snap_entries.size(); i++)
        if (core::snap_entries[i].model != core::Snap_Model::Flat)
            fixed(core::snap_entries[i].name, core::snap_values[i].len);
    for (size_t i = 0; i < core::snap_areas.size(); i++) fixed(core::snap_area_names[i], core::snap_areas[i].len);
    const std::map<uint64_t, Heap_Piece> pa = heap_pieces(a), pb = heap_pieces(b);
    auto site = [](uint64_t off) {
        auto it = core::heap_sites.find(core::snap_heap.head + off + core::HEAP_ALIGN);
        return it == core::heap_sites.end() ? std::string()
                                            : core::fmt(" %s:%d %s", it->second.file, it->second.line, it->second.proc);
    };
    auto used = [](const std::map<uint64_t, Heap_Piece>& p, uint64_t off) {
        auto it = p.find(off);
        return it != p.end() && !it->second.free ? &it->second : nullptr;
    };
    for (const auto& [off, piece] : pa) {
        if (piece.free) continue;
        const Heap_Piece* other = used(pb, off);
        if (!other)
            out += core::fmt("  heap block +%#x (%#x bytes) only in the first%s\n", off, piece.size, site(off));
        else if (other->size != piece.size || std::memcmp(a.data() + piece.at, b.data() + other->at, piece.size) != 0)
            out += core::fmt("  heap block +%#x (%#x bytes) differs%s\n", off, piece.size, site(off));
    }
    for (const auto& [off, piece] : pb)
        if (!piece.free && !used(pa, off))
            out += core::fmt("  heap block +%#x (%#x bytes) only in the second%s\n", off, piece.size, site(off));
    return out;
}

// What any request legitimately changes, whether it fails or not, taken from
// the state after it.
struct Request_Marks {
    cpu::Cpu core;  // the clock ran on, and no thread runs now: the registers hold what ran last
    // Ids of threads and objects are never handed out twice, so a failed
    // load's ids stay used; the ready queue's sequence numbers move on.
    int32_t next_thid, next_semid, next_evfid, next_mbxid, next_fplid;
    int64_t head, tail;
    // The outcome of the last start run and of the last scheduling pass,
    // which the next of each sets anew.
    bool start_done, budget;
    int32_t start_result;
    std::vector<uint8_t> ram;
};
Request_Marks marks_now() {
    Request_Marks m{cpu::state, iop_sched.next_thid, iop_sched.next_semid, iop_sched.next_evfid,
                    iop_sched.next_mbxid, iop_sched.next_fplid, iop_sched.head, iop_sched.tail,
                    iop_sched.start_done, iop_sched.budget, iop_sched.start_result, {}};
    m.ram.assign(cpu::ram, cpu::ram + cpu::RAM_SIZE);
    return m;
}
// Puts the marks into the state from before the request. IOP memory counts
// only where no block held it before: what a failed start left there (its
// image, stack and arguments) is free memory again, and nothing reads it.
void marks_apply(const Request_Marks& m, const std::vector<Sys_Block>& blocks_before) {
    cpu::state = m.core;
    iop_sched.next_thid = m.next_thid, iop_sched.next_semid = m.next_semid, iop_sched.next_evfid = m.next_evfid;
    iop_sched.next_mbxid = m.next_mbxid, iop_sched.next_fplid = m.next_fplid;
    iop_sched.head = m.head, iop_sched.tail = m.tail;
    iop_sched.start_done = m.start_done, iop_sched.budget = m.budget, iop_sched.start_result = m.start_result;
    uint32_t from = SYS_FLOOR;
    auto free_copy = [&](uint32_t to) { std::memcpy(cpu::ram + from, m.ram.data() + from, to - from); };
    for (const Sys_Block& b : blocks_before) {
        free_copy(uint32_t(b.addr));
        from = uint32_t(b.addr + b.size);
    }
    free_copy(cpu::RAM_SIZE);
}

// Runs a request that must leave the machine as it was. The state from
// before it gets the request's marks and whatever expect adds (the failure's
// record), and its image must equal the image after the request.
//
// The once-per-address notes of the dispatcher and of the IOP's unmapped
// accesses keep what they logged, and a rollback must not forget it (the
// line would be logged again). They are filled first with what the request
// will note: it runs once from the same state, which is then loaded again.
template <class Request, class Expect>
void expect_machine_kept(Request&& request, Expect&& expect) {
    core::Snap_Slot before{1, {}}, after{2, {}};
    core::snap_save(before);
    request();
    std::vector<uint32_t> interpreted, accessed;
    for (const auto& [a, seen] : cpu::dispatch.reported) interpreted.push_back(a);
    for (const auto& [a, seen] : iop_io_seen) accessed.push_back(a);
    core::snap_load(before);
    for (uint32_t a : interpreted) cpu::dispatch.reported[a] = true;
    for (uint32_t a : accessed) iop_io_seen[a] = true;
    const std::vector<Sys_Block> blocks(sys_blocks.begin(), sys_blocks.end());
    core::snap_save(before);
    request();
    const std::vector<uint8_t> got = machine_image();
    const std::vector<Failure_Record> records = failure_records();
    const Request_Marks marks = marks_now();
    core::snap_save(after);
    core::snap_load(before);
    marks_apply(marks, blocks);
    expect();
    const std::vector<uint8_t> want = machine_image();
    EXPECT_EQ(image_hash(got), image_hash(want)) << "after the request against the expected state:\n"
                                                 << image_diff(got, want);
    EXPECT_EQ(records, failure_records());
    core::snap_load(after);
}

// The failed-image memory keys an image by its path and its hash.
std::string failure_key(const std::string& path, const std::vector<uint8_t>& image) {
    return core::fmt("%s#%016x", path, XXH3_64bits(image.data(), image.size()));
}
Failed_Path* failure_of(const std::string& path, const std::vector<uint8_t>& image) {
    const std::string key = failure_key(path, image);
    for (Failed_Path& f : iop_loader.failed_paths)
        if (std::string_view(f.key) == key) return &f;
    return nullptr;
}

TEST(IopLoader, LoadRelocatesLinksAndStarts) {
    fresh_loader();
    ps2::cpu::debug_level = 1;
    testing::internal::CaptureStderr();
    const int64_t r = load_fixture("zmod", "0");
    const std::string log = testing::internal::GetCapturedStderr();
    ps2::cpu::debug_level = 0;
    EXPECT_EQ(low(r), 3);
    EXPECT_EQ(high(r), 0);
    ASSERT_EQ(iop_loader.modules.size(), 1u);
    const Iop_Module& m = iop_loader.modules[0];
    EXPECT_EQ(uint32_t(m.base), FIXTURE_BASE);
    EXPECT_TRUE(m.started);
    EXPECT_FALSE(m.removable);
    const std::vector<uint8_t> want = fixture_bytes("zmod.atbase.bin");
    EXPECT_EQ(std::memcmp(cpu::ram + FIXTURE_BASE, want.data(), want.size()), 0);
    // Every import is of a served library: six host stubs, the words left as they were.
    EXPECT_EQ(iop_loader.stubs.size(), 6u);
    for (const auto& [addr, s] : iop_loader.stubs) {
        EXPECT_FALSE(s.pending);
        EXPECT_EQ(iop_rd32(uint32_t(addr)), 0x03E00008u);
        EXPECT_EQ(iop_rd32(uint32_t(addr) + 4), 0x24000000u | uint32_t(s.fno));
    }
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
        int32_t stop_low, stop_high;
        int32_t unload;  // 0: the module's id
        bool stays;
    };
    const Case cases[] = {
        {"1", nullptr, 0, 0, -202, false},  // dropped at once; the id no longer exists
        {"0", "1", -211, 0, -211, true},    // resident, not removable
        {"2", "1", 0, 1, 0, true},          // removable, the stop accepted
        {"2", "2", -209, 2, -210, true},    // the module refused to stop
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + std::string("/") + (c.stop ? c.stop : "-"));
        fresh_loader();
        const int64_t r = load_fixture("zmod", c.start);
        EXPECT_EQ(low(r), 3);
        EXPECT_EQ(high(r), c.start[0] - '0');
        EXPECT_EQ(iop_loader.modules.size(), c.stays ? 1u : 0u);
        if (!c.stays) { EXPECT_EQ(sys_blocks.size(), 1u); }
        if (c.stop) {
            const int64_t s = module_stop(3, args_of(c.stop));
            EXPECT_EQ(low(s), c.stop_low ? c.stop_low : 3);
            EXPECT_EQ(high(s), c.stop_high);
        }
        EXPECT_EQ(module_unload(3), c.unload ? c.unload : 3);
        if (!c.unload) {
            EXPECT_TRUE(iop_loader.modules.empty());
            EXPECT_EQ(sys_blocks.size(), 1u);
        }
    }
    fresh_loader();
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


TEST(IopLoader, PendingImportsLinkWhenTheirLibraryRegisters) {
    fresh_loader();
    const int32_t user = buffer_load_zuser();
    ASSERT_EQ(user, 3);
    const Iop_Module zuser = *module_find(user);
    EXPECT_FALSE(zuser.started);
    ASSERT_EQ(iop_loader.pending.size(), 3u);
    const uint32_t stub_triple = uint32_t(iop_loader.pending[0].stub);
    for (const Iop_Import& i : iop_loader.pending) EXPECT_TRUE(iop_loader.stubs.at(i.stub).pending);

    const int64_t r = load_fixture("zmod", "L0");
    ASSERT_EQ(low(r), 4);
    ASSERT_EQ(iop_loader.libs.size(), 1u);
    const Iop_Lib lib = iop_loader.libs[0];
    EXPECT_EQ(lib.count, 4);
    EXPECT_EQ(lib.owner, 4);
    // Functions 2 and 3 are now jumps into zmod; function 9 lies beyond the table and stays pending.
    for (uint32_t k = 0; k < 2; k++) {
        const uint32_t stub = stub_triple + 8 * k;
        const uint32_t target = iop_rd32(uint32_t(lib.table) + 20 + 4 * (2 + k));
        EXPECT_EQ(iop_rd32(stub), 0x08000000u | (target >> 2));
        EXPECT_EQ(iop_rd32(stub + 4), 0u);
        EXPECT_EQ(iop_loader.stubs.count(int32_t(stub)), 0u);
    }
    ASSERT_EQ(iop_loader.pending.size(), 1u);
    EXPECT_EQ(iop_loader.pending[0].fno, 9);

    // StartModule from an IOP thread runs zuser's entry through the links: 3 * 5 + 4 * 4.
    start_thread(start_module_caller(user), 20);
    run_slices(8);
    EXPECT_EQ(iop_rd32(0x1000), 31u);
    EXPECT_EQ(iop_rd32(0x1004), uint32_t(user));
    EXPECT_TRUE(module_find(user)->started);
    EXPECT_EQ(iop_loader.depth, 0);
    // A second start of the same module is refused.
    start_thread(start_module_caller(user), 20);
    run_slices(4);
    EXPECT_EQ(int32_t(iop_rd32(0x1004)), -206);
}

// A request whose log holds the text; the log is returned for more checks.
template <class Request>
std::string logged(Request&& request) {
    testing::internal::CaptureStderr();
    request();
    return captured_log();
}

// Every failing EE load, the first time and again after something changed:
// the whole machine image after it equals the one before it, but for the
// request's marks and the image's failure record.
TEST(IopLoader, FailedLoadsLeaveTheMachineAsItWas) {
    const std::vector<uint8_t> good = fixture_bytes("zmod.irx");
    const Section_At rel = section_of_type(good, 9);
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        std::string arg;
        const char* log;
        bool zuser = false;  // zuser is loaded first, waiting for zmod's library
    };
    std::vector<Case> cases;
    std::vector<uint8_t> b = good;
    put32(b, rel.offset + 4, 3);
    cases.push_back({"unknown relocation type", b, "", "failed: relocation Type 0x3"});
    b = good;
    put32(b, rel.offset, 0x7FFF0);
    cases.push_back({"relocation outside the image", b, "", "failed: relocation Bounds 0x7fff0"});
    b = good;
    put32(b, 104, 0x200001);
    cases.push_back({"module larger than IOP RAM", b, "", "failed: memory size 0x200001"});
    cases.push_back({"import of a library no module registered", fixture_bytes("zuser.irx"), "x",
                     "iop: load of \"zuser\" failed: start called what the HLE lacks\n"});
    cases.push_back({"library, semaphore and a call the host lacks", good, "F",
                     "iop: load of \"zmod\" failed: start called what the HLE lacks\n", true});
    cases.push_back(
        {"start waits for ever", good, "B", "iop: load of \"zmod\" failed: start waits with no thread ready\n"});
    cases.push_back({"start spins", good, "S", "iop: load of \"zmod\" failed: start ran out of its budget\n"});
    const std::string path = "host0:m.irx";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_loader();
        if (c.zuser) { ASSERT_EQ(buffer_load_zuser(), 3); }
        // An older failure: a library that the failed request registered does not let it be tried again.
        failed_add("host0:older.irx#0000000000000000", "older");
        const int32_t next_id = iop_loader.next_id;
        auto request = [&] { EXPECT_EQ(iop_load(c.image, path, args_of(c.arg)), -1); };
        std::string first, second;
        expect_machine_kept([&] { first = logged(request); },
                            [&] {
                                Failed_Path f{};
                                f.key = core::Emu_String(failure_key(path, c.image));
                                f.fails = 1;
                                iop_loader.failed_paths.push_back(std::move(f));
                            });
        EXPECT_NE(first.find(c.log), std::string::npos) << first;
        failed_paths_retry();
        expect_machine_kept([&] { second = logged(request); },
                            [&] {
                                Failed_Path* f = failure_of(path, c.image);
                                ASSERT_NE(f, nullptr);
                                f->fails += 1;
                                f->retry = false;
                            });
        EXPECT_NE(second.find(c.log), std::string::npos) << second;
        ASSERT_NE(failure_of(path, c.image), nullptr);
        EXPECT_EQ(failure_of(path, c.image)->fails, 2);
        EXPECT_EQ(iop_loader.next_id, next_id);
        EXPECT_TRUE(iop_sched.threads.empty());
        EXPECT_TRUE(iop_sched.semas.empty());
        EXPECT_TRUE(iop_loader.libs.empty());
        EXPECT_EQ(iop_loader.modules.size(), c.zuser ? 1u : 0u);
        if (c.zuser) {
            // zmod's library linked zuser's pending import, then went: the import waits again in its old words.
            ASSERT_EQ(iop_loader.pending.size(), 3u);
            const uint32_t stub = uint32_t(iop_loader.pending[0].stub);
            EXPECT_TRUE(iop_loader.stubs.at(int32_t(stub)).pending);
            EXPECT_EQ(iop_rd32(stub), 0x03E00008u);
            EXPECT_EQ(iop_rd32(stub + 4), 0x24000002u);
        }
    }
}

// A request that never placed a module, a start that asked to be unloaded,
// and a stop that never returned leave no failure record; the machine is as
// before but for the marks (and the used module id of the unloaded one).
TEST(IopLoader, RequestsWithoutAModuleLeftLeaveTheMachineAsItWas) {
    const std::vector<uint8_t> good = fixture_bytes("zmod.irx");
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + 0x400);
    fresh_loader();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        std::string log;
        expect_machine_kept([&] { log = logged([&] { EXPECT_EQ(iop_load(truncated, "host0:bad.irx", {}), -1); }); },
                            [] {});
        EXPECT_NE(log.find("iop: \"host0:bad.irx\" is no IRX\n"), std::string::npos) << log;
    }

    fresh_loader();
    // The first run grows the stub table's buckets, which a hash table keeps
    // once grown; the second leaves everything as it was.
    EXPECT_EQ(load_fixture("zmod", "1"), 3 | int64_t(1) << 32);
    int64_t r = 0;
    expect_machine_kept([&] { r = load_fixture("zmod", "1"); }, [] { iop_loader.next_id += 1; });
    EXPECT_EQ(r, 4 | int64_t(1) << 32);
    EXPECT_TRUE(iop_loader.modules.empty());

    fresh_loader();
    ASSERT_EQ(load_fixture("zmod", "2"), 3 | int64_t(2) << 32);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        std::string log;
        expect_machine_kept([&] { log = logged([&] { EXPECT_EQ(low(module_stop(3, args_of("B"))), -1); }); }, [] {});
        EXPECT_NE(log.find("iop: load of \"zmod\" failed: start waits with no thread ready\n"), std::string::npos)
            << log;
    }
    EXPECT_TRUE(iop_loader.failed_paths.empty());
    ASSERT_EQ(iop_loader.modules.size(), 1u);
    EXPECT_FALSE(iop_loader.modules[0].stopped);
    EXPECT_EQ(module_stop(3, args_of("1")), 3 | int64_t(1) << 32);
}

TEST(IopLoader, AFailedImageIsTriedThreeTimes) {
    fresh_loader();
    // An export table of one function, registered between the tries so that the image may be tried again.
    auto register_other = [](uint32_t at, char tag) {
        const uint32_t words[] = {0x41C00000, 0, 0x0101, 0x00007878u | uint32_t(uint8_t(tag)) << 16, 0, at, 0};
        std::memcpy(cpu::ram + at, words, sizeof words);
        EXPECT_EQ(lib_register(at), 0);
    };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(load_fixture("zmod", "F"), -1);
        register_other(0x1C0000 + 0x100 * uint32_t(i), char('a' + i));
    }
    const std::string log = captured_log();
    size_t failed = 0;
    for (size_t at = 0; (at = log.find("failed: start called", at)) != std::string::npos; at++) failed++;
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(log.find("failed before"), std::string::npos) << log;
    // The refusals change nothing but the note that the first was logged.
    const std::vector<uint8_t> zmod = fixture_bytes("zmod.irx");
    std::string fourth, fifth;
    auto refused = [] { EXPECT_EQ(load_fixture("zmod", "F"), -1); };
    expect_machine_kept([&] { fourth = logged(refused); }, [&] {
        Failed_Path* f = failure_of("host0:zmod.irx", zmod);
        ASSERT_NE(f, nullptr);
        f->told = true;
    });
    expect_machine_kept([&] { fifth = logged(refused); }, [] {});
    EXPECT_EQ(fourth, "iop: \"zmod\" failed before, not run again\n");
    EXPECT_EQ(fifth, "");
    // The same image under another path is another entry.
    EXPECT_EQ(low(iop_load(zmod, "host0:other.irx", args_of("0"))), 3);
}

TEST(IopLoader, BytesThatAreNoModuleAreNotLoadedFromIopMemory) {
    fresh_loader();
    std::memset(cpu::ram + ZUSER_AT, 0x5A, 256);
    EXPECT_EQ(module_buffer_load(ZUSER_AT), -201);
}

TEST(IopLoader, ServedModulesAreNotLoaded) {
    fresh_iop();
    Irx_Spec s;
    s.seg = {0x41C00000, 0, 0x0101, 0x326F6973, 0x006E616D, 0, 0};  // exports "sio2man"
    s.text_size = 28;
    s.name = "mine";
    EXPECT_FALSE(irx_hle_check(make_irx(s)));
    s.seg = {0};
    s.text_size = 4;
    s.name = " SifCmd ";
    EXPECT_FALSE(irx_hle_check(make_irx(s)));
    s.name = "mine";
    EXPECT_TRUE(irx_hle_check(make_irx(s)));
    EXPECT_FALSE(irx_hle_check(fixture_bytes("zmod.atbase.elf")));
}

}  // namespace

namespace {

TEST(IopLoader, AStartModuleThatCallsAPendingImportIsDropped) {
    fresh_loader();
    const int32_t user = buffer_load_zuser();
    ASSERT_EQ(user, 3);
    // An argument makes zuser call its import beyond the library's table, which no module registered.
    constexpr uint32_t STUB = 0x3000;
    hle_host_stub(STUB, "modload", 8);
    put32v(0x1100, 0x00000078);  // "x"
    const uint32_t code[] = {
        0x27BDFFE0, 0xAFBF001C, 0x34081000, 0xAFA80010, 0x34040000u | uint32_t(user), 0x34050000, 0x34060002,
        0x34071100, 0x0C000000u | (STUB >> 2), 0x00000000, 0xAC021004, 0x8FBF001C, 0x03E00008, 0x27BD0020,
    };
    const uint32_t base = uint32_t(module_find(user)->base);
    const size_t blocks = sys_blocks.size();
    start_thread(place_code(code), 20);
    testing::internal::CaptureStderr();
    run_slices(8);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("iop: call to zmodlib fno 9, which no module registered\n"), std::string::npos) << log;
    EXPECT_NE(log.find("iop: start of \"zuser\" failed: start called what the HLE lacks\n"), std::string::npos) << log;
    EXPECT_EQ(int32_t(iop_rd32(0x1004)), -1);
    EXPECT_EQ(module_find(user), nullptr);
    EXPECT_TRUE(iop_loader.pending.empty());
    // zuser's memory, its argument block and its start stack are gone; the caller's stack stays.
    EXPECT_FALSE(block_find(sys_blocks, base));
    EXPECT_EQ(sys_blocks.size(), blocks);
}

TEST(IopLoader, HostCallsCheckVersionsAndNames) {
    fresh_loader();
    struct Case {
        const char* name;
        int16_t version;
        bool pending;
        uint32_t fno;
        const char* log;
    };
    const Case cases[] = {
        {"thbase", 0x0201, false, 20, "iop: call to thbase version 201 fno 20, a major version the HLE does not serve\n"},
        {"sio2man", 0x0101, false, 4, "iop: call to sio2man version 101 fno 4, a major version the HLE does not serve\n"},
        {"SIFCMD", 0x0101, false, 4, "iop: SIFCMD fno 4 not implemented\n"},
        {"excepman", 0x0101, false, 4, "iop: excepman fno 4 not implemented\n"},
        {"zlib", 0, true, 7, "iop: call to zlib fno 7, which no module registered\n"},
    };
    for (const Case& c : cases) {
        Hle_Stub s{};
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
    fresh_loader();
    EXPECT_EQ(low(load_fixture("zmod", "0")), 3);
    const std::vector<uint8_t> image = fixture_bytes("zmod.irx");
    EXPECT_EQ(low(iop_load(image, "host0:again.irx", args_of("0"))), 4);
    auto regs = [](uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
        cpu::state.r[4] = int32_t(a0), cpu::state.r[5] = int32_t(a1), cpu::state.r[6] = int32_t(a2),
        cpu::state.r[7] = int32_t(a3);
    };
    regs(0x1100, 0, 0x1200, 0);
    EXPECT_EQ(modload_fn(16), TH_SERVED | 0);  // capacity 0: no id, still the count
    EXPECT_EQ(iop_rd32(0x1200), 2u);
    regs(0x1100, 1, 0x1200, 0);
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
    EXPECT_EQ(iop_rd32(heap), b2 - 8);
    EXPECT_EQ(iop_rd32(b2 - 8), b1 - 8);
    EXPECT_EQ(iop_rd32(b2 - 4), heap);
    regs(heap, b1 + 4, 0, 0);
    EXPECT_EQ(heaplib_fn(7), TH_SERVED | uint32_t(-1));
    regs(heap, b1, 0, 0);
    EXPECT_EQ(heaplib_fn(7), TH_SERVED | 0);
    EXPECT_EQ(iop_rd32(b2 - 8), 0u);
    const size_t blocks = sys_blocks.size();
    regs(heap, 0, 0, 0);
    EXPECT_EQ(heaplib_fn(5), TH_SERVED | 0);
    EXPECT_EQ(sys_blocks.size(), blocks - 2);
    EXPECT_EQ(heaplib_fn(5), TH_SERVED | uint32_t(-1));
}

}  // namespace

namespace {

// The image comparisons above see only registered state: everything the
// loader, the kernel and a rollback keep is in the registry.
TEST(IopLoader, TheStateARollbackKeepsIsRegistered) {
    fresh_loader();
    const void* kept[] = {&iop_loader, &sys_blocks, &iop_sched, &iop_timr, &iop_vbl, &iop_wake_ee,
                          &iop_sd,     &cpu::state, &cpu::cop0, &cpu::dispatch.reported, &iop_io_seen};
    for (const void* p : kept) {
        bool found = false;
        for (size_t i = 0; i < core::snap_entries.size(); i++)
            found |= core::snap_values[i].start == p && core::snap_entries[i].model != core::Snap_Model::Flat;
        EXPECT_TRUE(found) << p;
    }
    // IOP RAM is an area tracked by the core's page marks.
    bool ram = false;
    for (size_t i = 0; i < core::snap_areas.size(); i++)
        ram |= core::snap_areas[i].start == cpu::ram && core::snap_areas[i].len == cpu::RAM_SIZE &&
               core::snap_area_marks[i].get != nullptr;
    EXPECT_TRUE(ram) << "IOP RAM is not a marked area";
}

}  // namespace
