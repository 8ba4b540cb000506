/*
 * Checks that a whole emulated machine can be saved, overwritten, loaded and rewound without
 * losing a byte. machine() builds one process-wide machine of heap, memory areas, registered
 * values and two guest coroutines, and the snapshot and rollback tests share it, so they compare
 * against counts and copies taken at their own start. Guests advance through run_steps(), where
 * co_switch enters a guest and snap_yield hands control back. The watch tests map private memory
 * instead and check which pages are reported as written. Rollback builds on both: a commit keeps
 * the old contents of written pages, and a rewind puts them back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <map>
#include <set>

#include "core/watch_internal.h"
#include "tests/core/test_snap_machine.h"

namespace snaptest {

// These globals are the registered part of the machine. The hook vectors further down are not
// registered, so their logs survive a load and can tell which operations ran.
Dev dev;
Links links;
int64_t flat_only;
int64_t host_only;
core::Coroutine* guests[2];
std::span<uint8_t> spu_ram, ee_ram, iop_hle;
std::vector<int64_t> hook_saves, hook_loads;

// One step of a guest's number sequence, wrapping modulo 2^64. Because it is a pure function, a
// test can predict a guest's next state from a saved one.
uint64_t lcg(uint64_t x) { return x * 6364136223846793005ull + 1442695040888963407ull; }

// Overwrites whole 8-byte words with an xorshift stream and inverts the bytes left over. With n =
// 13, bytes 0 to 7 take one stream word and bytes 8 to 12 are flipped.
void scramble(uint8_t* p, size_t n, uint64_t seed) {
    // The low bit is forced on because an xorshift state of zero stays zero forever.
    uint64_t x = seed | 1;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(p + i, &x, 8);
    }
    // Inversion changes a byte whatever its value, so even a range shorter than eight bytes is
    // altered.
    for (; i < n; i++) p[i] = uint8_t(~p[i]);
}

namespace {

// A guest thread: its running value lives in a local on its own stack, so it
// survives only if the stack does.
void guest_body(void* arg) {
    // The record g lives in the heap while x lives on the stack. The two agree after a load only
    // if heap and stack were restored from the same moment.
    Guest* g = static_cast<Guest*>(arg);
    uint64_t x = g->seed;
    for (;;) {
        // The step continues from x, not from g->state. A load that brought back the heap but not
        // the stack would therefore show up as a wrong next state.
        x = lcg(x);
        g->steps++;
        g->state = x;
        links.fifo.push_back(uint32_t(x));
        // The seeds are 1000 and 1001, so guest 0 writes even keys and guest 1 odd ones. Their
        // first steps use keys 2 and 3, and neither guest overwrites the other's entries.
        links.table[uint32_t(g->steps * 2 + (g->seed & 1))] = uint32_t(x >> 32);
        links.name += char('a' + x % 26);
        links.count++;
        ee_ram[size_t(x % ee_ram.size())] = uint8_t(x);
        // Returns control to whoever switched in. One switch is thus exactly one step, and x must
        // survive on the suspended stack until the next one.
        core::snap_yield();
    }
}

}  // namespace

// Runs once per process however many tests call it, so the machine carries its state from one test
// to the next. The heap has to exist before the emu allocator is used for coroutines and
// containers.
void machine() {
    static bool done = false;
    if (done) return;
    done = true;
    // The heap tests may have made the heap already in this process.
    if (!core::snap_heap.head) core::snap_init(core::SNAP_HEAP_SIZE);
    core::co_set_allocator(core::emu_allocator());
    // The mapping order matters: tests expect spu.ram, ee.ram and iop.hle as areas 0, 1 and 2, and
    // rollback regions are numbered the same way with the heap as region 3.
    spu_ram = core::snap_area_map(0x200000, "spu.ram");
    ee_ram = core::snap_area_map(0x2000000, "ee.ram");
    iop_hle = core::snap_area_map(0x600000, "iop.hle");
    CORE_SNAP_ADD(&dev);
    CORE_SNAP_ADD(&links);
    // The model decides whether a value enters a snapshot in this native build: flat_only is left
    // out, while host_only is kept.
    CORE_SNAP_ADD_MODEL(&flat_only, core::Snap_Model::Flat);
    CORE_SNAP_ADD_MODEL(&host_only, core::Snap_Model::Host);
    CORE_SNAP_ADD_MODEL(&guests, core::Snap_Model::Native);
    // Logs the slot id of each save and load, so tests can check that an operation ran and for
    // which slot.
    core::snap_hooks.push_back(core::Snap_Hook{[](int64_t s) { hook_saves.push_back(s); },
                                               [](int64_t s) { hook_loads.push_back(s); }, nullptr, nullptr});
    links.dev = &dev;
    links.name = "machine";
    for (int i = 0; i < 2; i++) {
        // The Guest record is the coroutine's owned argument block. The seed has to be set before
        // the first switch, because guest_body reads it once, on entry.
        guests[i] = core::co_create_owned(guest_body, sizeof(Guest), core::emu_allocator());
        static_cast<Guest*>(guests[i]->arg)->seed = 1000 + uint64_t(i);
    }
}

}  // namespace snaptest

namespace {

using namespace snaptest;

Guest& guest(int i) { return *static_cast<Guest*>(guests[i]->arg); }

// Each round gives both guests one step, so n rounds add 2n fifo entries: run_steps(5) adds ten.
void run_steps(int n) {
    for (int k = 0; k < n; k++)
        for (core::Coroutine* g : guests) core::co_switch(g);
}

// The stacks first: the owner table and the records that find them are
// scrambled after.
void scramble_everything(uint64_t seed) {
    core::Co_Stack_Part parts[core::CO_STACKS];
    // The list of stack parts is copied to this host stack before anything is overwritten, because
    // the data it is built from is itself about to be scrambled.
    size_t n = core::co_stack_parts(parts);
    for (size_t i = 0; i < n; i++) scramble(parts[i].sp, parts[i].len, seed * 5);
    for (const core::Snap_Range& a : core::snap_areas) scramble(a.start, a.len, seed * 3);
    // snap_values runs parallel to snap_entries. Entries of the Flat model are scrambled too,
    // which later shows that a load leaves them alone.
    for (size_t i = 0; i < core::snap_entries.size(); i++)
        scramble(core::snap_values[i].start, core::snap_values[i].len, seed + i);
    scramble(core::snap_heap.head, size_t(core::snap_heap.tail - core::snap_heap.head), seed * 7);
}

// Saves slot a, moves the machine on, destroys its contents, loads a and saves again as b. Equal
// bytes in a and b show the load was complete; the checks after that confirm that the bytes also
// work as live objects and running guests.
TEST(Snapshot, SaveScrambleLoadGivesBackEveryByteAndResumesEveryGuest) {
    machine();
    run_steps(5);
    for (int i = 0; i < 8; i++) dev.regs[i] = 0x100 + uint32_t(i);
    dev.mode = 3;
    host_only = 77;
    flat_only = 11;
    // The strides are not multiples of the page size, so the marks fall at varying offsets within
    // the pages.
    for (size_t i = 0; i < spu_ram.size(); i += 4093) spu_ram[i] = uint8_t(i);
    for (size_t i = 0; i < iop_hle.size(); i += 811) iop_hle[i] = uint8_t(i >> 3);
    std::vector<void*> blocks;
    // Sizes from one byte to many pages exercise the heap. memset stores only the low byte of the
    // size: 5000 becomes 136 and 70000 becomes 112, matching uint8_t(n) in the check below.
    for (size_t n : {1, 100, 5000, 70000}) {
        blocks.push_back(core::mem_alloc(core::emu_allocator(), n).memory);
        std::memset(blocks.back(), int(n), n);
    }

    core::Snap_Slot a{0, {}};
    core::snap_save(a);
    // These copies use ordinary process containers, out of reach of both the scrambling and the
    // load.
    std::vector<uint32_t> fifo(links.fifo.begin(), links.fifo.end());
    std::map<uint32_t, uint32_t> table(links.table.begin(), links.table.end());
    std::string name(links.name);
    uint64_t state[2] = {guest(0).state, guest(1).state};
    int64_t steps[2] = {guest(0).steps, guest(1).steps};

    // Change the machine through its own paths, then overwrite it wholesale.
    run_steps(40);
    // Allocating and freeing after the save changes the heap's bookkeeping as well as its
    // contents. The freed block must be back, with its bytes, after the load.
    for (int i = 0; i < 30; i++) core::mem_alloc(core::emu_allocator(), 300);
    core::mem_free(core::emu_allocator(), blocks[1]);
    scramble_everything(99);

    // Emptied so that the log holds just the load that follows, whose slot id is 0.
    hook_loads.clear();
    core::snap_load(a);
    // A different id from a's lets the save hook's last entry, 1, be told apart from the first
    // save.
    core::Snap_Slot b{1, {}};
    core::snap_save(b);
    ASSERT_EQ(a.data.size(), b.data.size());
    EXPECT_TRUE(a.data == b.data) << "the machine after the load differs from the one saved";
    EXPECT_EQ(hook_loads, std::vector<int64_t>({0}));
    EXPECT_EQ(hook_saves.back(), 1);

    EXPECT_EQ(dev.mode, 3);
    EXPECT_EQ(dev.regs[7], 0x107u);
    EXPECT_EQ(host_only, 77) << "Host values are kept by memory snapshots";
    // scramble_everything() replaced the 11, and the load does not put it back.
    EXPECT_NE(flat_only, 11) << "Flat values are not part of this runner's snapshots";
    EXPECT_EQ(links.dev, &dev);
    EXPECT_EQ(std::vector<uint32_t>(links.fifo.begin(), links.fifo.end()), fifo);
    EXPECT_TRUE((std::map<uint32_t, uint32_t>(links.table.begin(), links.table.end()) == table));
    EXPECT_EQ(std::string(links.name), name);
    for (size_t i = 0; i < blocks.size(); i++) {
        size_t n = std::vector<size_t>{1, 100, 5000, 70000}[i];
        for (size_t k = 0; k < n; k++) ASSERT_EQ(static_cast<uint8_t*>(blocks[i])[k], uint8_t(n)) << i;
    }

    // Each guest goes on from the step it had made when saved.
    run_steps(1);
    for (int i = 0; i < 2; i++) {
        // A guest that had lost its stack could not reach exactly one step past the saved count.
        EXPECT_EQ(guest(i).steps, steps[i] + 1);
        EXPECT_EQ(guest(i).state, lcg(state[i]));
    }
    EXPECT_EQ(links.fifo.size(), fifo.size() + 2);
}

// Rebuilds the size of a snapshot from its parts: one marker byte, the values that are not Flat,
// 40 MiB of areas, the heap and the coroutine stacks.
TEST(Snapshot, LayoutSkipsFlatValuesAndChecksItsLength) {
    machine();
    core::Snap_Slot s{0, {}};
    core::snap_save(s);
    // The conditional below picks which sum to add to. The check that flat is above zero proves
    // there was something to leave out.
    size_t values = 0, flat = 0;
    for (size_t i = 0; i < core::snap_entries.size(); i++)
        (core::snap_entries[i].model == core::Snap_Model::Flat ? flat : values) += core::snap_values[i].len;
    EXPECT_GT(flat, 0u);
    std::vector<uint8_t> regions;
    core::put_regions(regions);
    EXPECT_EQ(regions.size(), values);
    // These buffers are process vectors, so filling them does not change the emulated heap being
    // measured.
    std::vector<uint8_t> heap, stacks;
    core::put_heap(heap);
    core::co_stacks_put(stacks);
    EXPECT_EQ(s.data.size(), 1 + values + 0x200000 + 0x2000000 + 0x600000 + heap.size() + stacks.size());
    EXPECT_EQ(s.data[0], 0);

    // One byte too many and one too few are caught at different points, hence the two messages.
    // Death tests run the load in a child process, so this process's machine is untouched.
    core::Snap_Slot longer = s;
    longer.data.push_back(0);
    EXPECT_DEATH(core::snap_load(longer), "snapshot: size mismatch");
    core::Snap_Slot shorter = s;
    shorter.data.resize(s.data.size() - 1);
    EXPECT_DEATH(core::snap_load(shorter), "past the end");
}

TEST(Snapshot, AreasAreMappedOnTheirOwnInOrder) {
    machine();
    ASSERT_EQ(core::snap_area_names, (std::vector<std::string>{"spu.ram", "ee.ram", "iop.hle"}));
    const size_t sizes[3] = {0x200000, 0x2000000, 0x600000};
    for (size_t i = 0; i < 3; i++) {
        const core::Snap_Range& a = core::snap_areas[i];
        EXPECT_EQ(a.len, sizes[i]);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a.start) % core::WATCH_PAGE, 0u);
        // An area must end at or before the heap's start, or begin at or after its tail.
        EXPECT_TRUE(a.start + a.len <= core::snap_heap.head || a.start >= core::snap_heap.tail) << "inside the heap";
        // Comparing with the earlier areas alone still covers each pair once.
        for (size_t j = 0; j < i; j++)
            EXPECT_TRUE(a.start + a.len <= core::snap_areas[j].start ||
                        a.start >= core::snap_areas[j].start + core::snap_areas[j].len);
    }
    // The rollback buffer's regions: the areas in order, then the heap.
    ASSERT_EQ(core::rb_region_count(), 4u);
    // Region numbers start at 0, so ee.ram is region 1; the commit test below relies on that
    // number.
    EXPECT_EQ(core::rb_region(1).start, ee_ram.data());
    EXPECT_EQ(core::rb_region(3).start, core::snap_heap.head);
}

TEST(Snapshot, ASlotFromAnotherKindOfBuildIsRefused) {
    machine();
    // The message is matched as a regular expression, so its parentheses are escaped.
    const char* msg = "snapshot: saved by a FLAT \\(wasm\\) build, loaded by a native \\(coroutine\\) one; save states "
                      "do not cross between them";
    // A slot with no marker byte is refused just like one whose marker is 1; native snapshots
    // start with 0.
    core::Snap_Slot empty{0, {}};
    EXPECT_EXIT(core::snap_load(empty), testing::ExitedWithCode(1), msg);
    core::Snap_Slot flat{0, {1, 0, 0}};
    EXPECT_EXIT(core::snap_load(flat), testing::ExitedWithCode(1), msg);
}

// Saves and loads run only on the host stack: a load from a guest coroutine
// would overwrite the stack it runs on.
core::Snap_Slot guest_slot{3, {}};
void save_from_guest(void*) { core::snap_save(guest_slot); }
void load_from_guest(void*) { core::snap_load(guest_slot); }

TEST(Snapshot, OperationsRefuseAGuestStack) {
    machine();
    // Fills the slot from the host stack first, so the load below is refused for the stack it runs
    // on and not for its contents.
    core::snap_save(guest_slot);
    EXPECT_DEATH(core::co_switch(core::co_create(save_from_guest, nullptr, core::emu_allocator())),
                 "snap_save off the host stack");
    EXPECT_DEATH(core::co_switch(core::co_create(load_from_guest, nullptr, core::emu_allocator())),
                 "snap_load off the host stack");
}

TEST(Snapshot, PendingCodesOutsideTheTableRunNothing) {
    machine();
    size_t saves = hook_saves.size();
    // Codes 1 and 2 are the save and load requests used by the host loop below. Zero means nothing
    // is pending, and the others must be cleared without running anything.
    for (int64_t code : {0, 7, -1, 100}) {
        core::snap_pending = code;
        core::snap_pending_run();
        EXPECT_EQ(core::snap_pending, 0);
    }
    EXPECT_EQ(hook_saves.size(), saves);
}

TEST(Snapshot, PreSaveImageIsTheSnapshotWithoutItsMarker) {
    machine();
    core::Snap_Slot s{0, {}};
    core::snap_save(s);
    core::state_pre_save();
    // The sizes must agree before the comparison, since std::equal walks the slot for as long as
    // the image lasts.
    ASSERT_EQ(core::state_pre_image.size() + 1, s.data.size());
    EXPECT_TRUE(std::equal(core::state_pre_image.begin(), core::state_pre_image.end(), s.data.begin() + 1));
    core::state_pre_image.clear();
}

// The host loop: the guest requests an operation inside a step; it runs on
// the host stack at the next yield, never inside the step.
namespace hostloop {
// These variables are not registered, so a load does not rewind them. That is how the guest, whose
// step counter is rewound with its stack, can tell its second pass from its first.
bool in_step = false;
int ops_seen = 0;
bool ops_ok = true;
int loads = 0;
core::Snap_Slot slot{2, {}};

// Step 3 requests a save and step 6 a load. The load brings the stack back to the yield in step 3,
// so the guest sees step 3 again, now with loads at 1 and ops_seen at 2, and exits with 0.
void guest(void*) {
    for (int step = 1;; step++) {
        in_step = true;
        links.count += step;
        if (step == 3 && loads == 0) {
            core::snap_pending_slot = &slot;
            core::snap_pending = 1;
        }
        if (step == 6) {
            core::snap_pending_slot = &slot;
            core::snap_pending = 2;
            // Counted before the yield, because nothing after the yield in step 6 runs once the
            // load has replaced this stack.
            loads++;
        }
        in_step = false;
        // Lives on the stack, so the load restores its old value of 0 while ops_seen stays at 2.
        // The check below is therefore limited to the pass where loads is 0.
        int before = ops_seen;
        core::snap_yield();
        // A requested operation has run, and been cleared, by the time the
        // yield returns.
        if (core::snap_pending != 0 || (step == 3 && loads == 0 && ops_seen != before + 1)) ops_ok = false;
        if (step == 3 && loads == 1) {
            // Back at the yield where the snapshot was taken.
            std::fprintf(stderr, "resumed at step %d after %d operations, ok %d\n", step, ops_seen, int(ops_ok));
            std::_Exit(ops_ok && ops_seen == 2 ? 0 : 1);
        }
        // Ends the child with a different code if the load never took effect, instead of looping
        // forever.
        if (step > 10) std::_Exit(2);
    }
}

// Serves as both save and load hook. The request must still be set when it is called, for slot 2,
// on the host stack and with the guest outside its step.
void note_op(int64_t slot_id) {
    ops_seen++;
    if (slot_id != 2 || in_step || core::co_running() != &core::co_main || core::snap_pending == 0) ops_ok = false;
}
}  // namespace hostloop

// The hook and the coroutine are created inside the tested statement, so they exist only in the
// child process.
TEST(Snapshot, HostLoopRunsPendingOperationsBetweenGuestSteps) {
    machine();
    EXPECT_EXIT(
        {
            core::snap_hooks.push_back(core::Snap_Hook{hostloop::note_op, hostloop::note_op, nullptr, nullptr});
            core::Coroutine* g = core::co_create(hostloop::guest, nullptr, core::emu_allocator());
            core::snap_run(g);
        },
        testing::ExitedWithCode(0), "resumed at step 3 after 2 operations, ok 1");
}

// Write watching, through the kernel's tracking where it is offered and
// through page protection.
struct Watch_Case {
    bool force_protection;
    const char* name;
};
const Watch_Case WATCH_CASES[] = {{false, "default"}, {true, "protection"}};

// The override is on just while the region is mapped, so other regions keep the default. The kind
// is then read back, because the default may be either one.
std::span<uint8_t> watched(size_t size, bool force_protection) {
    core::watch_force_protection(force_protection);
    std::span<uint8_t> r = core::snap_map(size);
    core::watch_force_protection(false);
    if (force_protection) {
        EXPECT_EQ(core::watch_kind(r.data()), core::Watch_Kind::Protection);
    } else {
        std::printf("write watching by %s\n",
                    core::watch_kind(r.data()) == core::Watch_Kind::Kernel ? "the kernel's tracking" : "page protection");
    }
    return r;
}

TEST(Watch, ReportsExactlyTheWrittenPagesAndNothingAfterAReset) {
    for (Watch_Case c : WATCH_CASES) {
        SCOPED_TRACE(c.name);
        std::span<uint8_t> r = watched(1 << 23, c.force_protection);
        size_t pages = r.size() / core::WATCH_PAGE;
        std::mt19937 rng(7);
        for (int round = 0; round < 4; round++) {
            core::watch_reset(r.data(), r.size());
            std::set<uint32_t> want;
            // The last round makes 5000 writes over 2048 pages, so many pages are hit repeatedly
            // and must still be reported once.
            int writes = round == 3 ? 5000 : int(rng() % 600);
            for (int w = 0; w < writes; w++) {
                size_t at = rng() % (r.size() - 8);
                if (w % 5 == 0) {
                    // A write that straddles two pages.
                    at = (at / core::WATCH_PAGE + 1) * core::WATCH_PAGE - 3;
                    // In the region's last page the write would run past the end, so it is
                    // skipped.
                    if (at + 8 > r.size()) continue;
                    uint64_t v = rng();
                    std::memcpy(r.data() + at, &v, 8);
                    want.insert(uint32_t(at / core::WATCH_PAGE));
                    want.insert(uint32_t((at + 7) / core::WATCH_PAGE));
                } else {
                    r[at] = uint8_t(rng() | 1);
                    want.insert(uint32_t(at / core::WATCH_PAGE));
                }
            }
            std::vector<uint32_t> got;
            // Passing true clears the marks as they are reported, so the query after it must come
            // back empty.
            core::watch_get(r.data(), r.size(), true, got);
            EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), want) << "round " << round;
            // Comparing sets hides duplicates; equal sizes rule them out.
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
            got.clear();
            core::watch_get(r.data(), r.size(), false, got);
            EXPECT_TRUE(got.empty()) << "round " << round;
            // Reading pages marks nothing.
            volatile uint8_t sum = 0;
            for (size_t p = 0; p < pages; p += 97) sum = uint8_t(sum + r[p * core::WATCH_PAGE]);
            core::watch_get(r.data(), r.size(), false, got);
            EXPECT_TRUE(got.empty());
        }
        // A sub-range reports its own pages, counted from its start, and a
        // query without reset leaves them reported.
        r[5 * core::WATCH_PAGE] = 1;
        r[9 * core::WATCH_PAGE] = 1;
        std::vector<uint32_t> got;
        core::watch_get(r.data(), r.size(), false, got);
        EXPECT_EQ(got, (std::vector<uint32_t>{5, 9}));
        got.clear();
        // The range covers pages 8 to 11, so page 9 is reported as 1. Its reset must leave page 5
        // marked, as the last query shows.
        core::watch_get(r.data() + 8 * core::WATCH_PAGE, 4 * core::WATCH_PAGE, true, got);
        EXPECT_EQ(got, std::vector<uint32_t>{1});
        got.clear();
        core::watch_get(r.data(), r.size(), false, got);
        EXPECT_EQ(got, std::vector<uint32_t>{5});
    }
}

TEST(Watch, FileReadStraightIntoWatchedMemory) {
    // mkstemp fills in the name in place, so this has to be a writable array; unlink uses the
    // result.
    char path[] = "/tmp/zl_watch_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> content(3 * core::WATCH_PAGE + 100);
    for (size_t i = 0; i < content.size(); i++) content[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    for (Watch_Case c : WATCH_CASES) {
        SCOPED_TRACE(c.name);
        std::span<uint8_t> r = watched(16 * core::WATCH_PAGE, c.force_protection);
        // Starting at byte 50 of page 2, the 12388 bytes end inside page 5, which gives the
        // expected pages 2, 3, 4 and 5.
        uint8_t* dst = r.data() + 2 * core::WATCH_PAGE + 50;
        std::vector<uint32_t> got;
        if (core::watch_kind(r.data()) == core::Watch_Kind::Protection) {
            // The kernel's own store into a closed page fails instead of
            // faulting; the plain read is refused and nothing is marked.
            core::watch_reset(r.data(), r.size());
            ASSERT_EQ(pread(fd, dst, content.size(), 0), -1);
            EXPECT_EQ(errno, EFAULT);
        } else {
            // The kernel's tracking sees its own stores.
            core::watch_reset(r.data(), r.size());
            ASSERT_EQ(pread(fd, dst, content.size(), 0), ssize_t(content.size()));
            core::watch_get(r.data(), r.size(), true, got);
            EXPECT_EQ(got, (std::vector<uint32_t>{2, 3, 4, 5}));
            got.clear();
        }
        core::watch_reset(r.data(), r.size());
        // Clears what the plain read may have left, so the comparison can pass only on bytes from
        // watch_read. The reset that follows drops the marks made by this memset.
        std::memset(dst, 0, content.size());
        core::watch_reset(r.data(), r.size());
        // watch_read is given no offset, so the descriptor goes back to the start for each case;
        // pread had not moved it.
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        ASSERT_EQ(core::watch_read(fd, dst, content.size()), ssize_t(content.size()));
        EXPECT_EQ(std::memcmp(dst, content.data(), content.size()), 0);
        core::watch_get(r.data(), r.size(), true, got);
        EXPECT_EQ(got, (std::vector<uint32_t>{2, 3, 4, 5}));
    }
    close(fd);
    unlink(path);
}

// Rollback commits.
TEST(Rollback, CommitKeepsThePagesAsTheyWereBefore) {
    machine();
    // Closes off earlier writes, so the following commits cover just this test's changes.
    core::rb_commit();
    ee_ram[5 * core::WATCH_PAGE + 9] = 0x5A;
    uint8_t before = ee_ram[5 * core::WATCH_PAGE + 9];
    core::rb_commit();
    ee_ram[5 * core::WATCH_PAGE + 9] = uint8_t(before + 1);
    core::rb_commit();
    // The newest frame holds pages as they were before its commit: 0x5A here, while the shadow
    // holds the committed 0x5B.
    const core::Rb_Frame& f = core::rb_frames[core::rb_index];
    size_t ee_region = 1;
    // A page is keyed by its byte offset in the upper 32 bits and its region in the lower: page 5
    // of region 1 is 0x500000000001.
    auto it = std::find(f.pages.begin(), f.pages.end(), uint64_t(5 * core::WATCH_PAGE) << 32 | ee_region);
    ASSERT_NE(it, f.pages.end());
    size_t k = size_t(it - f.pages.begin());
    EXPECT_EQ(f.page_data[k * core::WATCH_PAGE + 9], before);
    EXPECT_EQ(f.page_data.size(), f.pages.size() * core::WATCH_PAGE);
    EXPECT_EQ(core::rb_shadow(ee_region)[5 * core::WATCH_PAGE + 9], uint8_t(before + 1));

    // Two frames back.
    ee_ram[5 * core::WATCH_PAGE + 9] = 0xEE;
    // Rewinding by one would undo just the uncommitted 0xEE; by two it also undoes the last
    // commit, back to 0x5A.
    core::rb_rewind(2);
    EXPECT_EQ(ee_ram[5 * core::WATCH_PAGE + 9], before);
}

// The check mode: commits pass while the watch reports every write, and the
// commit after a write the watch lost stops the program naming the page.
TEST(Rollback, CheckStopsAtAWriteTheWatchLost) {
    machine();
    core::rb_commit();
    // Other tests of this process may have reset the watch over writes.
    for (size_t r = 0; r < core::rb_region_count(); r++)
        std::memcpy(core::rb_shadow(r), core::rb_region(r).start, core::rb_region(r).len);
    core::rb_check = true;
    int64_t commits = core::rb_checked_commits;
    // The first page, an inner one and the last of the 8192 pages of ee.ram.
    for (size_t page : {0, 7, 8191}) ee_ram[page * core::WATCH_PAGE + 3] ^= 0x11;
    iop_hle[100] ^= 1;
    core::rb_commit();
    core::rb_commit();
    EXPECT_EQ(core::rb_checked_commits, commits + 2);
    ee_ram[9 * core::WATCH_PAGE + 1] ^= 0x22;
    // Resetting the watch makes it forget the write, so the page differs from its shadow without
    // being reported. The page is named by its hexadecimal offset, 9 * 0x1000.
    core::watch_reset(ee_ram.data(), ee_ram.size());
    EXPECT_DEATH(core::rb_commit(), "rollback check: page 9000 of ee.ram changed without a report");
    // The commit died in the child; here the same XOR restores the byte, so memory matches the
    // shadow again before checking is turned off.
    ee_ram[9 * core::WATCH_PAGE + 1] ^= 0x22;
    core::rb_check = false;
}

// Rewinds of 1 to 8 frames against copies kept at each commit: pages written
// in several frames (page 3 in every one) come back as the rewound-to commit
// had them, writes after the last commit are undone, values come back whole.
TEST(Rollback, RewindsOneToEightMatchKeptCopies) {
    machine();
    constexpr size_t SPAN = 64 * core::WATCH_PAGE;
    std::mt19937 rng(51);
    // The mask is never zero, so a single XOR always changes its byte. Page 3 is written in each
    // frame to test pages that several frames hold.
    auto write_frame = [&] {
        for (int k = 0; k < 6; k++)
            ee_ram[(rng() % 64) * core::WATCH_PAGE + rng() % core::WATCH_PAGE] ^= uint8_t(rng() | 1);
        ee_ram[3 * core::WATCH_PAGE + rng() % core::WATCH_PAGE] ^= 0x40;
        spu_ram[rng() % spu_ram.size()] ^= 0x08;
        host_only = int64_t(rng());
    };
    for (int64_t n = 1; n <= core::RB_FRAMES; n++) {
        struct Kept {
            std::vector<uint8_t> ee, spu;
            int64_t value;
        };
        std::vector<Kept> kept;
        // Enough commits to fill the ring, whatever the previous rewind left in it. kept[c] is the
        // machine at commit c.
        for (int c = 0; c < core::RB_FRAMES; c++) {
            write_frame();
            core::rb_commit();
            kept.push_back({{ee_ram.begin(), ee_ram.begin() + SPAN}, {spu_ram.begin(), spu_ram.end()}, host_only});
        }
        ASSERT_EQ(core::rb_held, core::RB_FRAMES);
        int64_t index = core::rb_index;
        write_frame();
        core::rb_rewind(n);
        // With eight frames, a rewind of 1 returns to kept[7], the latest commit, and one of 8 to
        // kept[0].
        const Kept& want = kept[size_t(core::RB_FRAMES - n)];
        EXPECT_EQ(std::memcmp(ee_ram.data(), want.ee.data(), SPAN), 0) << "rewind " << n;
        EXPECT_EQ(std::memcmp(spu_ram.data(), want.spu.data(), spu_ram.size()), 0) << "rewind " << n;
        EXPECT_EQ(host_only, want.value) << "rewind " << n;
        // The commit returned to stays held, so a rewind of 8 leaves one frame and a rewind of 1
        // leaves all eight.
        EXPECT_EQ(core::rb_held, core::RB_FRAMES - n + 1);
        // Adding RB_FRAMES keeps the remainder from going negative: from index 2, a rewind of 5
        // lands on (2 - 4 + 8) % 8 = 6.
        EXPECT_EQ(core::rb_index, (index - (n - 1) + core::RB_FRAMES) % core::RB_FRAMES);
    }
}

TEST(Rollback, LoadEmptiesTheBufferAndTheRingHoldsEight) {
    machine();
    core::Snap_Slot s{0, {}};
    core::rb_commit();
    core::rb_commit();
    EXPECT_GE(core::rb_held, 2);
    core::snap_save(s);
    core::snap_load(s);
    EXPECT_EQ(core::rb_held, 0);
    iop_hle[100] ^= 1;
    run_steps(1);
    core::rb_commit();
    EXPECT_TRUE(core::rb_frames[core::rb_index].pages.empty()) << "nothing to keep with no frame held";
    EXPECT_EQ(core::rb_held, 1);
    int64_t index = core::rb_index;
    core::Rb_Stats before = core::rb_stats();
    for (int i = 0; i < 8; i++) {
        // Each commit gets at least one changed page, which is why the page count must grow by
        // eight or more.
        iop_hle[100] ^= 1;
        core::rb_commit();
    }
    EXPECT_EQ(core::rb_held, 8);
    EXPECT_EQ(core::rb_index, index) << "the ninth commit reuses the oldest frame";
    core::Rb_Stats after = core::rb_stats();
    EXPECT_EQ(after.commits, before.commits + 8);
    EXPECT_GE(after.pages, before.pages + 8);
    EXPECT_GT(after.last_bytes, 0);
    // The longest commit is no shorter than the mean of these eight and no
    // longer than all commits together.
    EXPECT_GE(after.longest, (after.total - before.total) / 8);
    EXPECT_LE(after.longest, after.total);
    EXPECT_GT(after.total, before.total);
    // Commits call the save hooks too, with an id that encodes the ring index.
    EXPECT_EQ(hook_saves.back(), core::SNAP_SLOT_ROLLBACK + core::rb_index);
}

}  // namespace
