// wasm32 native code run by the JS host in Node.js against the interpreter:
// a guest program is emitted whole into a wasm32 native.bin, the host
// instantiates its module and runs functions from states this test writes,
// and each end state (the Cpu record, the RAM window, the scratchpad) must
// equal the interpreter's from the same state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "harness.h"
#include "ps2/cpu/cpu_arith.h"
#include "ps2/interp/interp.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/vu/vu.h"
#include "recomp/native/native.h"
#include "enc.h"
#include "fuzz_wasm.h"
#include "random_code.h"
#include "random_flow.h"
#include "shapes_check.h"
#include "straight_line.h"
#include "trap_check.h"
#include "tests/ps2/guest_run.h"
#include "tests/ps2/vu/vu_state.h"

namespace cpu = ps2::cpu;
using namespace recomp::native;

namespace wasm_run {

struct Case {
    std::string name;
    uint32_t entry;
    cpu::Cpu init;
    std::string options;  // the host's case options: "page=N", "watch"
};

struct Result {
    harness::Outcome got;
    std::string line;  // the host's line: exits, counters, error, runtime calls
    bool trapped = false;
    cpu::Cpu trap_record{};  // the record at the first cpu.trap, when trapped
};

void write(const std::string& path, const void* data, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), std::streamsize(n));
}

std::string shell(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// Emits every function into one wasm32 native.bin.
std::vector<uint8_t> build(const std::vector<recomp::mips::Func*>& funcs, const recomp::mips::U32_Set& labels,
                           recomp::r5900::Tally& tally, std::string* stats = nullptr) {
    Asm a;
    recomp::r5900::native_state(a, wasm32);
    const std::unordered_map<uint32_t, Label> none;
    std::vector<Blob_Entry> entries;
    for (const recomp::mips::Func* f : funcs)
        for (uint64_t r : recomp::r5900::native_func(a, *f, recomp::r5900::interior_entries(labels, *f), 1, tally, none))
            entries.push_back(Blob_Entry{uint32_t(r), uint32_t(r >> 32)});
    std::vector<uint8_t> file = make_blob(a, entries, {}, {}, {});
    if (stats)
        *stats = core::fmt("%v functions, %v of %v branches dispatched", a.wasm.stat_funcs, a.wasm.stat_dispatched,
                           a.wasm.stat_branches);
    return file;
}

// The runtime procedures that the host hands back to this process: each
// call comes with the machine state the wasm code sees (the Cpu record, the
// RAM window, the scratchpad, the VU block), runs here on the runtime's own
// code, and goes back with the state it leaves. The memory routines stay
// the host's: I/O and the code pages belong to devices this test does not
// copy.
using Bridged = uint32_t (*)(const uint32_t* args);
const std::map<std::string, Bridged>& bridged() {
    static const std::map<std::string, Bridged> procs = {
        {"ps2.exec_op", [](const uint32_t* x) { ps2::interp::exec_op(x[0], x[1], x[2]); return 0u; }},
        {"vu.macro", [](const uint32_t* x) { ps2::vu::vu0_macro(x[0]); return 0u; }},
        {"vu.ctrl_read", [](const uint32_t* x) { return ps2::vu::vu0_ctrl_read(x[0]); }},
        {"vu.ctrl_write", [](const uint32_t* x) { ps2::vu::vu0_ctrl_write(x[0], x[1]); return 0u; }},
        {"ps2.bc_cond", [](const uint32_t* x) { return ps2::interp::cop_cond(x[0]) ? 1u : 0u; }},
        {"cpu.fpu_slow", [](const uint32_t* x) {
             return std::bit_cast<uint32_t>(
                 cpu::fpu_slow(cpu::Fpu_Op(x[2]), std::bit_cast<float>(x[0]), std::bit_cast<float>(x[1])));
         }},
        {"cpu.pmaddw", [](const uint32_t* x) { cpu::pmaddw(x[0], x[1], x[2]); return 0u; }},
        {"cpu.pmsubw", [](const uint32_t* x) { cpu::pmsubw(x[0], x[1], x[2]); return 0u; }},
        {"cpu.pmultw", [](const uint32_t* x) { cpu::pmultw(x[0], x[1], x[2]); return 0u; }},
        {"cpu.pmadduw", [](const uint32_t* x) { cpu::pmadduw(x[0], x[1], x[2]); return 0u; }},
        {"cpu.pmultuw", [](const uint32_t* x) { cpu::pmultuw(x[0], x[1], x[2]); return 0u; }},
        {"cpu.pmaddh", [](const uint32_t* x) { cpu::pmaddh(x[0], x[1], x[2]); return 0u; }},
        {"cpu.pmsubh", [](const uint32_t* x) { cpu::pmsubh(x[0], x[1], x[2]); return 0u; }},
        {"cpu.phmsbh", [](const uint32_t* x) { cpu::phmsbh(x[0], x[1], x[2]); return 0u; }},
        {"cpu.pmulth", [](const uint32_t* x) { cpu::pmulth(x[0], x[1], x[2]); return 0u; }},
        {"cpu.pdivbw", [](const uint32_t* x) { cpu::pdivbw(x[0], x[1]); return 0u; }},
        {"cpu.pmfhl", [](const uint32_t* x) { cpu::pmfhl(x[0], x[1]); return 0u; }},
    };
    return procs;
}

// The guest code at a pc where no function of the module starts (an
// interpreted callee, a jump to an address no block starts at, an event
// taken where no block starts), interpreted in this process: each entry of
// the module holds a stand-in in the function table, and the interpreter,
// reaching one by a branch or jump of the code it was started on, stops
// there, so that the host runs that entry's wasm code next. Otherwise it
// runs to the return address it was given.
namespace interp_bridge {

constexpr size_t STAND_INS = 2048;  // entries past these are interpreted through
std::vector<uint32_t> entry_of;     // stand-in k's entry
bool stopped = false;
uint32_t stop_pc = 0;
uint64_t stops = 0;  // runs that stopped at an entry, not at the return address
bool sysv_before = false;

void reached(size_t k) {
    const uint32_t at = entry_of[k];
    if (cpu::interp_top == nullptr) {
        if (!stopped) stops++;
        stopped = true;
        stop_pc = at;
        return;
    }
    // Inside a call that the interpreted code made: the host can resume
    // only at the level it handed over, so the callee (or the rest of it,
    // after a jump) runs here to its return, interpreted.
    cpu::fn_table_enable(false);
    if (cpu::interp_top->target == at)
        ps2::interp::interp_call(at);
    else
        ps2::interp::interp_jump(at);
    cpu::fn_table_enable(true);
}

template <size_t K>
ZL_MS_ABI void stand_in() {
    reached(K);
}
template <size_t... K>
constexpr std::array<cpu::Native_Fn, sizeof...(K)> stand_ins_of(std::index_sequence<K...>) {
    return {&stand_in<K>...};
}
constexpr std::array<cpu::Native_Fn, STAND_INS> stand_ins = stand_ins_of(std::make_index_sequence<STAND_INS>());

void install(const std::vector<uint8_t>& file, uint32_t lo, uint32_t hi) {
    const blob_test::Parsed p = blob_test::parse(file);
    // The stand-ins follow the Windows convention.
    sysv_before = cpu::native_sysv;
    cpu::native_sysv = false;
    cpu::text_range(lo, hi);
    cpu::fn_table_enable(true);
    entry_of.clear();
    for (const blob_test::Parsed::Entry& e : p.entries)
        if (e.address >= lo && e.address < hi && (e.address & 3) == 0 && entry_of.size() < STAND_INS &&
            !cpu::fn_get(e.address)) {
            cpu::fn_set(e.address, stand_ins[entry_of.size()]);
            entry_of.push_back(e.address);
        }
}

void remove() {
    cpu::native_sysv = sysv_before;
    cpu::text_range(0, 0);
    entry_of.clear();
}

// Wrong code can hand over a pc from which the guest never comes back (the
// interpreter has no budget): past this the test process stops.
constexpr unsigned INTERPRET_SECONDS = 60;

void on_alarm(int) {
    const char text[] = "wasm run: the bridge's interpreter ran past its time limit\n";
    (void)!::write(2, text, sizeof text - 1);
    _exit(1);
}

// Interprets from pc as code whose return goes to ret with sp; the pc it
// stopped at.
uint32_t interpret(uint32_t pc, uint32_t ret, uint32_t sp) {
    struct sigaction sa {}, old {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old);
    alarm(INTERPRET_SECONDS);
    stopped = false;
    cpu::Interp_Run run{ret, sp, 0, true, false};
    ps2::interp::interp_loop(pc, nullptr, &run, pc);
    alarm(0);
    sigaction(SIGALRM, &old, nullptr);
    return stopped ? stop_pc : ret;
}

}  // namespace interp_bridge

// Reads n bytes; false at the end of the pipe or once the deadline passed.
bool read_all(int fd, void* to, size_t n, std::chrono::steady_clock::time_point deadline) {
    auto* p = static_cast<uint8_t*>(to);
    while (n > 0) {
        using namespace std::chrono;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) == 0) return false;
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got, n -= size_t(got);
    }
    return true;
}

bool write_all(int fd, const void* from, size_t n) {
    auto* p = static_cast<const uint8_t*>(from);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put, n -= size_t(put);
    }
    return true;
}

// The state block of a bridged call, in the host's order.
void state_out(std::vector<uint8_t>& b, uint32_t lo, uint32_t hi) {
    b.clear();
    const auto* c = reinterpret_cast<const uint8_t*>(&cpu::state);
    b.insert(b.end(), c, c + sizeof(cpu::Cpu));
    b.insert(b.end(), ps2::mem::ram_base + lo, ps2::mem::ram_base + hi);
    b.insert(b.end(), ps2::mem::spr, ps2::mem::spr + ps2::mem::SPR_SIZE);
    const std::vector<uint8_t> vu = vu_state::bytes();
    b.insert(b.end(), vu.begin(), vu.end());
}

void state_in(const std::vector<uint8_t>& b, uint32_t lo, uint32_t hi) {
    std::memcpy(&cpu::state, b.data(), sizeof(cpu::Cpu));
    size_t at = sizeof(cpu::Cpu);
    std::memcpy(ps2::mem::ram_base + lo, b.data() + at, hi - lo);
    at += hi - lo;
    std::memcpy(ps2::mem::spr, b.data() + at, ps2::mem::SPR_SIZE);
    at += ps2::mem::SPR_SIZE;
    vu_state::set(std::vector<uint8_t>(b.begin() + long(at), b.end()));
}

// Runs the host on dir with the bridge on two pipes and serves its calls
// until it exits; its output is the result.
constexpr int HOST_SECONDS = 240;
std::string run_host(const std::string& dir, uint32_t lo, uint32_t hi, int* status) {
    constexpr const char* INTERPRET = "interpret";  // the host's name for interpreting guest code
    int req[2], rep[2];
    if (pipe(req) != 0) return "pipe failed";
    if (pipe(rep) != 0) {
        close(req[0]), close(req[1]);
        return "pipe failed";
    }
    // The host keeps the ends it uses; this side's ends close at its exec.
    fcntl(req[0], F_SETFD, FD_CLOEXEC);
    fcntl(rep[1], F_SETFD, FD_CLOEXEC);
    const std::string host = std::string(ZL_SOURCE_DIR) + "/tests/recomp/native/wasm_host.js";
    const std::string fds = core::fmt("bridge=%d,%d", req[1], rep[0]), out_path = dir + "/out.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char* argv[] = {"node", host.c_str(), "run", dir.c_str(), fds.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "node", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(req[1]);
    close(rep[0]);
    std::string trouble;
    if (spawned == 0) {
        // A host that dies mid-call must not take this process along.
        void (*old)(int) = std::signal(SIGPIPE, SIG_IGN);
        const size_t state_bytes = sizeof(cpu::Cpu) + (hi - lo) + ps2::mem::SPR_SIZE + vu_state::bytes().size();
        std::vector<uint8_t> state(state_bytes);
        // Wrong code may loop for ever inside one wasm function.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HOST_SECONDS);
        uint32_t head[5];  // name length, three arguments, state bytes
        while (read_all(req[0], head, sizeof head, deadline)) {
            std::string name(head[0] <= 64 ? head[0] : 0, '\0');
            if (head[0] > 64 || head[4] != state_bytes || !read_all(req[0], name.data(), name.size(), deadline) ||
                !read_all(req[0], state.data(), state.size(), deadline)) {
                trouble = "a bad bridge request";
                break;
            }
            auto it = bridged().find(name);
            if (it == bridged().end() && name != INTERPRET) {
                trouble = "a bridge request for " + name;
                break;
            }
            state_in(state, lo, hi);
            const uint32_t result = it != bridged().end() ? it->second(head + 1)
                                                          : interp_bridge::interpret(head[1], head[2], head[3]);
            state_out(state, lo, hi);
            if (!write_all(rep[1], &result, 4) || !write_all(rep[1], state.data(), state.size())) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            trouble = core::fmt("the host ran past %d s", HOST_SECONDS);
        }
        close(rep[1]);
        close(req[0]);
        std::signal(SIGPIPE, old);
        waitpid(pid, status, 0);
    } else {
        close(req[0]);
        close(rep[1]);
        *status = -1;
    }
    std::ifstream f(out_path);
    std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return trouble.empty() ? out : trouble + "\n" + out;
}

// Runs the cases in one Node process; the RAM window [lo, hi), the
// scratchpad and the VU block hold what they hold now, as the harness
// snapshot keeps them.
std::vector<Result> run(const std::vector<uint8_t>& file, const std::vector<Case>& cases, uint32_t text_lo,
                        uint32_t text_hi, uint32_t lo, uint32_t hi) {
    const std::string dir = harness::temp_dir("wasm_run");
    write(dir + "/native.bin", file.data(), file.size());
    std::string names;
    for (const auto& [name, fn] : bridged()) names += name + "\n";
    write(dir + "/bridge.txt", names.data(), names.size());

    std::string sigs = "{";
    for (const Import_Proc& p : IMPORT_PROCS)
        sigs += core::fmt("%s\"%s\": [%d, %d]", sigs.size() > 1 ? ", " : "", std::string(p.name).c_str(), int(p.args),
                          int(p.result));
    sigs += "}";
    write(dir + "/sigs.json", sigs.data(), sigs.size());
    write(dir + "/ram.bin", ps2::mem::ram_base + lo, hi - lo);
    write(dir + "/spr.bin", ps2::mem::spr, ps2::mem::SPR_SIZE);
    const std::vector<uint8_t> vu = vu_state::bytes();
    write(dir + "/vu.bin", vu.data(), vu.size());
    std::string list = core::fmt("text %d %d %d %d\n", text_lo, text_hi, lo, hi - lo);
    for (size_t k = 0; k < cases.size(); k++) {
        write(dir + "/" + std::to_string(k) + ".cpu", &cases[k].init, sizeof(cpu::Cpu));
        list += core::fmt("%d %d %s\n", int(k), cases[k].entry, cases[k].options.c_str());
    }
    write(dir + "/cases.txt", list.data(), list.size());
    int status = 0;
    interp_bridge::install(file, text_lo, text_hi);
    const std::string out = run_host(dir, lo, hi, &status);
    interp_bridge::remove();
    std::vector<Result> results(cases.size());
    EXPECT_EQ(status, 0) << out;
    std::istringstream lines(out);
    for (size_t k = 0; k < cases.size(); k++) {
        std::getline(lines, results[k].line);
        std::ifstream f(dir + "/" + std::to_string(k) + ".out", std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t spr_at = sizeof(cpu::Cpu) + (hi - lo), vu_at = spr_at + ps2::mem::SPR_SIZE;
        if (b.size() != vu_at + vu.size()) {
            ADD_FAILURE() << "case " << k << ": no end state\n" << out;
            continue;
        }
        std::memcpy(&results[k].got.cpu, b.data(), sizeof(cpu::Cpu));
        results[k].got.ram.assign(b.begin() + sizeof(cpu::Cpu), b.begin() + long(spr_at));
        results[k].got.spr.assign(b.begin() + long(spr_at), b.begin() + long(vu_at));
        results[k].got.vf.assign(b.begin() + long(vu_at), b.end());
        std::ifstream t(dir + "/" + std::to_string(k) + ".trap", std::ios::binary);
        results[k].trapped = t.read(reinterpret_cast<char*>(&results[k].trap_record), sizeof(cpu::Cpu)).good();
    }
    std::filesystem::remove_all(dir);
    return results;
}

// The field of a host line, "name value".
std::string field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + " ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// A load or store based on the register that random code points at I/O:
// the host has no devices.
bool reaches_io(uint32_t word) {
    const uint32_t primary = word >> 26;
    const bool memory = primary >= 26 && primary != 28 && primary != 47;
    return memory && (word >> 21 & 31) == random_code::IO_BASE_REG;
}

uint32_t insn_without_io(random_code::Gen& g) {
    for (;;)
        if (const uint32_t w = random_code::random_insn(g); !reaches_io(w)) return w;
}

// The mirrors that the stubs fold; the others are the runtime's.
void fold_mirror(random_code::Gen& g, cpu::Cpu& c) {
    c.r.slot[cpu::gpr_slot[random_code::MIRROR_BASE_REG]].d[0] =
        (g.below(2) ? 0x20000000 : 0x30000000) | random_code::RAM_BASE;
}

// A folder of a test's files, gone when the test ends, also when an
// assertion ends it early.
struct Temp_Dir {
    std::string path;
    ~Temp_Dir() { std::filesystem::remove_all(path); }
};

// The VU state as a test found it, back when the test ends: the tests
// that fill it at random leave nothing for the next one.
struct Vu_Kept {
    std::vector<uint8_t> bytes = vu_state::bytes();
    ~Vu_Kept() { vu_state::set(bytes); }
};

// VU0's register file (vf0 stays constant), VI registers and control
// cells, and VU1's CMSAR, at random.
void random_vu0(random_code::Gen& g) {
    namespace vu = ps2::vu;
    for (int n = 1; n < 32; n++)
        for (uint32_t& w : vu::vu0.vf[n].u) w = uint32_t(g.value());
    for (uint16_t& v : vu::vu0.vi) v = uint16_t(g.value());
    vu::vu0.vi[0] = 0;
    for (uint32_t* cell : {&vu::vu0.r, &vu::vu0.status, &vu::vu0.clip, &vu::vu0.mac, &vu::vu0.fbrst, &vu::vu0.tpc,
                           &vu::vu0.cmsar, &vu::vu1.cmsar})
        *cell = uint32_t(g.value());
    vu::vu0.r &= 0x7FFFFF;
    vu::vu0.q = float(int32_t(g.value() & 0xFFFF)) / 7.0f;
    vu::vu0.i = float(int32_t(g.value() & 0xFFFF)) / 3.0f;
}

// Runs the placed function at F from a fresh state (ra, sp set, no event
// due) in Node and by the interpreter; returns the host's line and the
// interpreter's outcome after checking that both end in the same state.
std::pair<std::string, harness::Outcome> run_from_entry(const std::vector<uint8_t>& file, uint32_t f, size_t words,
                                                        const std::vector<std::pair<uint32_t, uint64_t>>& regs = {}) {
    harness::snapshot(0x00100000, 0x00101000);
    Case c{"f", f, {}, ""};
    c.init.next_event = ~0ull;
    for (const auto& [n, v] : regs) c.init.r.slot[cpu::gpr_slot[n]].d[0] = v;
    c.init.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
    c.init.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
    const std::vector<Result> got = run(file, {c}, f, f + 4 * uint32_t(words), 0x00100000, 0x00101000);
    const harness::Outcome want = harness::run(f, c.init, false);
    harness::Outcome o = got[0].got;
    o.gs = want.gs;
    EXPECT_EQ(field(got[0].line, "error"), "-") << got[0].line;
    EXPECT_EQ(harness::compare(o, want), "") << got[0].line;
    return {got[0].line, want};
}

}  // namespace wasm_run

TEST(Wasm_Run, native_shapes_functions_match_the_interpreter) {
    harness::machine_reset();
    const guest_run::Program prog = guest_run::load(guest_run::guest_path("native_shapes"));
    ASSERT_EQ(prog.error, "");
    recomp::mips::Image image = recomp::mips::image_from_bytes("native_shapes", prog.file);
    recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
    recomp::r5900::Tally tally;
    std::string stats;
    const std::vector<uint8_t> file = wasm_run::build(d.funcs, d.labels, tally, &stats);
    const uint32_t stack_top = guest_run::symbol(prog, "_stack_top");
    const cpu::Cpu entry = shapes_check::program_entry(prog);

    std::vector<wasm_run::Case> cases;
    for (const char* name : {"t_arith", "t_wide", "t_switch", "t_calls", "t_recursion", "t_memory", "t_loop", "main"}) {
        wasm_run::Case c{name, guest_run::symbol(prog, name), entry, ""};
        ASSERT_NE(c.entry, 0u) << name;
        c.init.cycles = 1000;
        cases.push_back(c);
    }
    const std::vector<wasm_run::Result> got = wasm_run::run(file, cases, d.lo, d.hi, 0x00100000, stack_top);
    int64_t fast = 0;
    for (size_t k = 0; k < cases.size(); k++) {
        harness::Outcome want = harness::run(cases[k].entry, cases[k].init, false);
        harness::Outcome g = got[k].got;
        g.gs = want.gs;
        EXPECT_EQ(wasm_run::field(got[k].line, "error"), "-") << cases[k].name << ": " << got[k].line;
        EXPECT_EQ(harness::compare(g, want), "") << cases[k].name << ": " << got[k].line;
        fast += std::atoll(wasm_run::field(got[k].line, "fast_calls").c_str());
    }
    // Calls between the program's functions stay in wasm.
    EXPECT_GT(fast, 0) << stats;
    recomp::mips::discovery_free(d);
}

// A function with a loop and a call: its blocks are entries (the loop's
// head and the return point as well), and the search over them comes first,
// where its branches go forward. Then nothing needs the dispatch: the loop
// stays a loop and every branch is structured. The run from the entry
// equals the interpreter's.
TEST(Wasm_Run, a_loop_before_a_return_point_stays_out_of_the_dispatch) {
    harness::machine_reset();
    constexpr uint32_t F = 0x00100000, G = 0x00100040, LOOP = F + 8;
    constexpr uint32_t V0 = 2, V1 = 3, A0 = 4, S7 = 23, RA = 31;
    std::vector<uint32_t> words = {
        enc::daddu(S7, RA, 0), enc::addiu(V0, 0, 5),
        enc::addiu(V0, V0, -1), enc::branch(5, LOOP + 4, V0, 0, LOOP), enc::NOP,  // bne v0, zero, loop
        enc::jal(G), enc::NOP,
        enc::addu(V1, V0, A0),                                                     // the return point
        enc::daddu(RA, S7, 0), enc::jr(RA), enc::NOP,
    };
    words.resize((G - F) / 4, enc::NOP);
    words.insert(words.end(), {enc::jr(RA), enc::addiu(A0, 0, 7)});
    harness::Placed p = harness::place(F, words, {F, G});
    recomp::r5900::Tally tally;
    std::string stats;
    const std::vector<uint8_t> file = wasm_run::build(p.funcs, p.labels, tally, &stats);
    EXPECT_NE(stats.find(" 0 of "), std::string::npos) << stats;
    const auto [line, want] = wasm_run::run_from_entry(file, F, words.size());
    EXPECT_EQ(wasm_run::field(line, "fast_calls"), "1") << line;
    EXPECT_EQ(want.cpu.r.slot[cpu::gpr_slot[V1]].d[0], 7u);
    harness::free_placed(p);
}

// Two nested loops: every block is an entry, and the search's branch to the
// inner loop's head crosses the outer loop, so that entry takes the
// dispatch, and with it the outer loop's back edge (its loop holds the
// entry's arm). The inner loop's own back edge must not: it is the hot one.
// Two of the branches are dispatched (five when the entry and the back edge
// share the head's label).
TEST(Wasm_Run, an_inner_loop_keeps_its_back_edge_out_of_the_dispatch) {
    harness::machine_reset();
    constexpr uint32_t F = 0x00100000, OUTER = F + 4, INNER = F + 8;
    constexpr uint32_t V0 = 2, V1 = 3, A0 = 4, RA = 31;
    const std::vector<uint32_t> words = {
        enc::addiu(V0, 0, 3),
        enc::addiu(V1, 0, 4),                                                        // outer
        enc::addiu(V1, V1, -1), enc::branch(5, INNER + 4, V1, 0, INNER), enc::addiu(A0, A0, 1),  // inner
        enc::addiu(V0, V0, -1), enc::branch(5, INNER + 16, V0, 0, OUTER), enc::NOP,
        enc::jr(RA), enc::NOP,
    };
    harness::Placed p = harness::place(F, words, {F});
    recomp::r5900::Tally tally;
    std::string stats;
    const std::vector<uint8_t> file = wasm_run::build(p.funcs, p.labels, tally, &stats);
    EXPECT_NE(stats.find(" 2 of "), std::string::npos) << stats;
    const harness::Outcome want = wasm_run::run_from_entry(file, F, words.size()).second;
    EXPECT_EQ(want.cpu.r.slot[cpu::gpr_slot[A0]].d[0], 12u);
    harness::free_placed(p);
}

// A short loop counts its laps towards the idle-loop probe: from the
// host's 1000, the probe at the 1000th backward jump and at the 1005th
// (the host's probe answers 5, then 10), and after 1011 of them the count
// left is 4, in the cell once the function has left.
TEST(Wasm_Run, a_short_loop_counts_its_laps_for_the_idle_loop_probe) {
    harness::machine_reset();
    constexpr uint32_t F = 0x00100000, LOOP = F + 4, V0 = 2, RA = 31;
    const std::vector<uint32_t> words = {
        enc::addiu(V0, 0, 1012),
        enc::addiu(V0, V0, -1), enc::branch(5, LOOP + 4, V0, 0, LOOP), enc::NOP,
        enc::jr(RA), enc::NOP,
    };
    harness::Placed p = harness::place(F, words, {F});
    recomp::r5900::Tally tally;
    const std::vector<uint8_t> file = wasm_run::build(p.funcs, p.labels, tally);
    const std::string line = wasm_run::run_from_entry(file, F, words.size()).first;
    EXPECT_EQ(wasm_run::field(line, "spin"), "4") << line;
    EXPECT_EQ(wasm_run::field(line, "probes"), "2") << line;
    harness::free_placed(p);
}

// BEQ and BNE compare whole doublewords: registers whose low words are
// equal and whose high words differ are not equal.
TEST(Wasm_Run, equality_branches_compare_the_high_words) {
    harness::machine_reset();
    constexpr uint32_t F = 0x00100000, V0 = 2, A0 = 4, A1 = 5, A2 = 6, RA = 31;
    const std::vector<uint32_t> words = {
        enc::branch(4, F, A0, A1, F + 12), enc::NOP, enc::addiu(V0, V0, 1),       // beq a0, a1
        enc::branch(5, F + 12, A0, A2, F + 24), enc::NOP, enc::addiu(V0, V0, 2),  // bne a0, a2
        enc::branch(5, F + 24, A0, A1, F + 36), enc::NOP, enc::addiu(V0, V0, 4),  // bne a0, a1
        enc::jr(RA), enc::NOP,
    };
    harness::Placed p = harness::place(F, words, {F});
    recomp::r5900::Tally tally;
    const std::vector<uint8_t> file = wasm_run::build(p.funcs, p.labels, tally);
    const harness::Outcome want =
        wasm_run::run_from_entry(file, F, words.size(),
                                 {{V0, 0}, {A0, 0x100000005ull}, {A1, 5}, {A2, 0x100000005ull}}).second;
    EXPECT_EQ(want.cpu.r.slot[cpu::gpr_slot[V0]].d[0], 3u);
    harness::free_placed(p);
}

// Compares of registers known to hold sign-extended 32-bit values take
// their low words alone. Each case compares such values signed and unsigned
// across the sign, or a register whose low word equals a known one's but
// whose high word does not, after the kinds that must leave it unknown: a
// 64-bit copy, a conditional move, a kind outside the narrow ones (LD). A
// branch taken or a set-on-less-than answered on the low words alone shows
// in v0 and v1; the end state must equal the interpreter's.
TEST(Wasm_Run, compares_of_sign_extended_values_take_the_low_words) {
    constexpr uint32_t F = 0x00100000, V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, A3 = 7, SP = 29, RA = 31;
    using enc::R;
    const uint32_t slt = 42, sltu = 43, movn = 11;
    // a2 = a3's low word sign-extended; the compare of a0 with a2 follows
    const std::vector<uint32_t> equal_low = {enc::addu(A2, A3, 0), enc::branch(4, 0, A0, A2, 0), enc::NOP,
                                             enc::addiu(V0, V0, 1), R(A2, A0, V1, 0, sltu)};
    struct Compare_Case {
        std::string what;
        std::vector<uint32_t> first;
    };
    const std::vector<Compare_Case> cases = {
        {"set-on-less-than across the sign", {enc::addu(A0, A1, 0), enc::addiu(A2, A2, 0), R(A0, A2, V0, 0, slt),
                                              R(A0, A2, V1, 0, sltu), enc::I(11, A0, A1, 5) /* sltiu */,
                                              enc::I(10, A0, A3, 5) /* slti */}},
        {"equal low words of known values", {enc::addu(A0, A3, 0)}},
        {"a 64-bit copy", {enc::addu(A0, A1, 0), enc::daddu(A0, A3, 0)}},
        {"a conditional move", {enc::addu(A0, A1, 0), R(A3, A1, A0, 0, movn)}},
        {"a doubleword load", {enc::addu(A0, A1, 0), enc::sd(A3, 0, SP), enc::ld(A0, 0, SP)}},
    };
    for (const Compare_Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::machine_reset();
        std::vector<uint32_t> words = c.first;
        if (c.what != cases[0].what) {
            const uint32_t at = F + 4 * uint32_t(words.size()) + 4;
            for (uint32_t w : equal_low) words.push_back(w);
            words[words.size() - 4] = enc::branch(4, at, A0, A2, at + 12);
        }
        words.push_back(enc::jr(RA));
        words.push_back(enc::NOP);
        harness::Placed p = harness::place(F, words, {F});
        recomp::r5900::Tally tally;
        const std::vector<uint8_t> file = wasm_run::build(p.funcs, p.labels, tally);
        wasm_run::run_from_entry(file, F, words.size(),
                                 {{V0, 0x7700000011ull}, {V1, 0x5500000022ull}, {A0, 0x1234567800000001ull},
                                  {A1, 0xFFFFFFFF80000000ull}, {A2, 0x0000000900000005ull}, {A3, 0x123456789ABCDEF0ull}});
        harness::free_placed(p);
    }
}

// The guest memory paths: plain RAM inline, the RAM mirrors and the
// scratchpad in the stubs, I/O and stores into pages of translated code or
// while a watch is on through the runtime routine, and the unaligned merges
// at every remainder.
TEST(Wasm_Run, guest_memory_paths) {
    harness::machine_reset();
    constexpr uint32_t BASE = 0x00100000, DATA = 0x00108000, T0 = 8, A0 = 4, V0 = 2;
    struct Mem_Case {
        std::string what;
        uint32_t hi, lo;                // t0 = hi << 16 | lo
        std::vector<uint32_t> access;   // the words after the address
        std::string options;
        std::string call;               // a runtime call the host must see; empty: none at all
        bool compare;                   // the end state equals the interpreter's
    };
    const uint32_t lw = enc::lw(V0, 0, T0), sw = enc::sw(A0, 0, T0);
    std::vector<Mem_Case> cases = {
        {"a load from RAM", 0x0010, 0x8000, {lw}, "", "", true},
        {"a load from the mirror at 20000000", 0x2010, 0x8004, {lw}, "", "", true},
        {"a load from the mirror at 30000000", 0x3010, 0x8008, {lw}, "", "", true},
        {"a scratchpad store and load", 0x7000, 0x0010, {sw, enc::lw(V0, 0, T0)}, "", "", true},
        {"a 16-byte scratchpad store at 70003FF0", 0x7000, 0x3FF0, {enc::I(31, T0, A0, 0), enc::I(30, T0, V0, 0)},
         "", "", true},
        {"a store to the mirror", 0x2010, 0x8010, {sw}, "", "", true},
        {"a load from I/O", 0x1000, 0x0000, {lw}, "", "ps2.rd32(10000000)", false},
        {"a store into a page of code", 0x0010, 0x8000, {sw}, "page=264", "ps2.wr32(108000,89abcdef)", false},
        {"a mirror store into a page of code", 0x2010, 0x8000, {sw}, "page=264", "ps2.wr32(108000,89abcdef)", false},
        {"a store while a watch is on", 0x0010, 0x8000, {sw}, "watch", "ps2.wr32(108000,89abcdef)", false},
    };
    static constexpr std::pair<const char*, uint32_t> UNALIGNED[] = {{"LWL", 34}, {"LWR", 38}, {"LDL", 26},
                                                                    {"LDR", 27}, {"SWL", 42}, {"SWR", 46},
                                                                    {"SDL", 44}, {"SDR", 45}};
    for (const auto& [name, op] : UNALIGNED)
        for (uint32_t r = 0; r < 8; r++)
            cases.push_back({core::fmt("%s at remainder %d", name, r), 0x0010, 0x8020 + r, {enc::I(op, T0, op < 40 ? V0 : A0, 0)},
                             "", "", true});
    for (const auto& [name, op] : UNALIGNED)
        cases.push_back({core::fmt("%s in the scratchpad", name), 0x7000, 0x0105, {enc::I(op, T0, op < 40 ? V0 : A0, 0)},
                         "", "", true});

    std::vector<uint32_t> words, entries;
    for (const Mem_Case& c : cases) {
        entries.push_back(BASE + 4 * uint32_t(words.size()));
        words.push_back(enc::lui(T0, c.hi));
        words.push_back(enc::ori(T0, T0, c.lo));
        words.insert(words.end(), c.access.begin(), c.access.end());
        words.push_back(enc::jr(31));
        words.push_back(enc::NOP);
    }
    harness::Placed placed = harness::place(BASE, words, entries);
    for (uint32_t i = 0; i < 64; i++) ps2::mem::ram_base[DATA + i] = uint8_t(0x10 + 7 * i);
    harness::snapshot(BASE, BASE + 0x10000);
    recomp::r5900::Tally tally;
    const std::vector<uint8_t> file = wasm_run::build(placed.funcs, placed.labels, tally);

    std::vector<wasm_run::Case> runs;
    for (size_t k = 0; k < cases.size(); k++) {
        wasm_run::Case c{cases[k].what, entries[k], {}, cases[k].options};
        c.init.next_event = ~0ull;
        c.init.r.slot[cpu::gpr_slot[A0]].d[0] = 0x0123456789ABCDEFull;
        c.init.r.slot[cpu::gpr_slot[V0]].d[0] = 0xFEDCBA9876543210ull;
        c.init.r.slot[cpu::gpr_slot[29]].d[0] = BASE + 0xF000;
        c.init.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
        runs.push_back(c);
    }
    const std::vector<wasm_run::Result> got = wasm_run::run(file, runs, BASE, BASE + 4 * uint32_t(words.size()), BASE,
                                                            BASE + 0x10000);
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(cases[k].what);
        const std::string& line = got[k].line;
        EXPECT_EQ(wasm_run::field(line, "error"), "-") << line;
        const std::string calls = line.substr(line.find(" calls ") + 7);
        if (cases[k].call.empty()) {
            EXPECT_EQ(calls, "-") << line;
        } else {
            EXPECT_NE(calls.find(cases[k].call), std::string::npos) << line;
            // The host's routines charge nothing: the function ends at the
            // cycle count of the same words on RAM, the routine's charge
            // taken back off.
            EXPECT_EQ(got[k].got.cpu.cycles, got[0].got.cpu.cycles) << line;
        }
        if (!cases[k].compare) continue;
        harness::Outcome want = harness::run(runs[k].entry, runs[k].init, false);
        harness::Outcome g = got[k].got;
        g.gs = want.gs;
        EXPECT_EQ(harness::compare(g, want), "") << line;
    }
    harness::free_placed(placed);
}

// Random straight-line sequences without I/O (the host has no devices), run
// in the host and interpreted from the same random state: PLZCW, Count,
// the COP2 transfers and macro words included.
TEST(Wasm_Run, random_straight_line_code_matches_the_interpreter) {
    namespace rc = random_code;
    const wasm_run::Vu_Kept kept;
    rc::Gen g(20261220);
    // Count, the COP2 transfers (the interlock bit set at random) and COP2
    // macro words; the runtime's VU0 procedures run through the bridge.
    // CTC2 to CMSAR1 and VCALLMS/VCALLMSR, which start micro programs, are
    // left out.
    auto count_or_cop2 = [&g]() -> uint32_t {
        const uint32_t interlock = g.below(2);
        uint32_t rd = g.below(32);
        switch (g.below(7)) {
        case 0: return 0x48200000u | g.dest() << 16 | rd << 11 | interlock;  // QMFC2
        case 1: return 0x48A00000u | g.src() << 16 | rd << 11 | interlock;   // QMTC2
        case 2: return 0x48400000u | g.dest() << 16 | rd << 11 | interlock;  // CFC2
        case 3:
            if (rd == 31) rd = g.below(31);
            return 0x48C00000u | g.src() << 16 | rd << 11 | interlock;       // CTC2
        case 4: return enc::mfc0(g.dest(), ps2::cpu::COP0_COUNT);
        case 5: return enc::mtc0(g.src(), ps2::cpu::COP0_COUNT);
        default: {
            // The upper and integer kinds by their function field, then the
            // two-operand and lower kinds by their 11-bit codes.
            static constexpr uint16_t CODES[] = {0x1FD, 0x1FF, 0x2BC, 0x2BD, 0x2BE, 0x2FC, 0x2FD, 0x2FE, 0x2FF,
                                                 0x33C, 0x33D, 0x3BC, 0x3BD, 0x3BE, 0x3BF, 0x3FC, 0x3FD, 0x43C,
                                                 0x43D, 0x43E, 0x43F};
            const uint32_t fields = uint32_t(g.rng() & 0x1FFF800);  // dest, ft, fs
            const uint32_t pick = g.below(3);
            if (pick == 0) {
                static constexpr uint8_t INTEGER[] = {0x30, 0x31, 0x32, 0x34, 0x35};
                const uint32_t funct = g.below(4) ? g.below(0x30) : INTEGER[g.below(5)];
                return 0x4A000000u | fields | g.below(32) << 6 | funct;
            }
            if (pick == 1) return 0x4A000000u | fields | (0x3C + g.below(4) + 0x40 * g.below(8));
            return 0x4A000000u | fields | CODES[g.below(sizeof CODES / sizeof CODES[0])];
        }
        }
    };
    int compared = 0;
    for (int batch = 0; batch < 4; batch++) {
        harness::machine_reset();
        rc::random_memory(g, straight_line::WINDOW_LO, straight_line::WINDOW_HI);
        wasm_run::random_vu0(g);
        constexpr int COUNT = 150, FUNC_WORDS = straight_line::FUNC_WORDS;
        std::vector<uint32_t> words(size_t(COUNT) * FUNC_WORDS, enc::NOP), entries;
        std::vector<std::vector<uint32_t>> bodies;
        for (int i = 0; i < COUNT; i++) {
            const uint32_t at = straight_line::CODE + uint32_t(4 * i * FUNC_WORDS);
            std::vector<uint32_t> body;
            const int n = 1 + int(g.below(20));
            while (int(body.size()) < n) {
                const uint32_t w = g.below(8) == 0 ? count_or_cop2() : rc::random_insn(g);
                if (!wasm_run::reaches_io(w)) body.push_back(w);
            }
            body.push_back(enc::jr(31));
            body.push_back(enc::NOP);
            std::copy(body.begin(), body.end(), words.begin() + long(i) * FUNC_WORDS);
            entries.push_back(at);
            bodies.push_back(body);
        }
        harness::Placed p = harness::place(straight_line::CODE, words, entries);
        recomp::r5900::Tally tally;
        const std::vector<uint8_t> file = wasm_run::build(p.funcs, p.labels, tally);
        harness::snapshot(straight_line::WINDOW_LO, straight_line::WINDOW_HI);
        std::vector<wasm_run::Case> cases;
        for (int i = 0; i < COUNT; i++) {
            wasm_run::Case c{core::fmt("sequence %d.%d", batch, i), entries[size_t(i)],
                             rc::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP), ""};
            wasm_run::fold_mirror(g, c.init);
            cases.push_back(c);
        }
        const std::vector<wasm_run::Result> got = wasm_run::run(file, cases, straight_line::CODE,
                                                                straight_line::CODE + uint32_t(4 * words.size()),
                                                                straight_line::WINDOW_LO, straight_line::WINDOW_HI);
        int failures = 0;
        for (size_t k = 0; k < cases.size() && failures < 3; k++) {
            harness::Outcome want = harness::run(cases[k].entry, cases[k].init, false);
            harness::Outcome g2 = got[k].got;
            g2.gs = want.gs;
            const std::string diff = harness::compare(g2, want);
            if (!diff.empty() || wasm_run::field(got[k].line, "error") != "-") {
                failures++;
                ADD_FAILURE() << cases[k].name << ": " << got[k].line << "\n"
                              << diff << rc::listing(cases[k].entry, bodies[k]);
            }
            compared++;
        }
        harness::free_placed(p);
    }
    EXPECT_EQ(compared, 600);
}

namespace wasm_run {

// Both units' micro memories as a test found them, back when it ends.
struct Micro_Kept {
    std::vector<uint8_t> vu0{ps2::vu::vu0_micro, ps2::vu::vu0_micro + ps2::vu::VU0_MEM};
    std::vector<uint8_t> vu1{ps2::vu::vu1_micro, ps2::vu::vu1_micro + ps2::vu::VU1_MEM};
    ~Micro_Kept() {
        std::memcpy(ps2::vu::vu0_micro, vu0.data(), vu0.size());
        std::memcpy(ps2::vu::vu1_micro, vu1.data(), vu1.size());
    }
};

// Micro programs that end at once (an E bit on every pair), wherever a
// start lands.
void micro_programs_end_at_once() {
    for (uint8_t* m : {ps2::vu::vu0_micro, ps2::vu::vu1_micro}) {
        const size_t n = m == ps2::vu::vu0_micro ? ps2::vu::VU0_MEM : ps2::vu::VU1_MEM;
        for (size_t i = 0; i < n; i += 8) {
            const uint32_t lower = 0x8000033C, upper = 0x400002FF;  // NOP, NOP with the E bit
            std::memcpy(m + i, &lower, 4);
            std::memcpy(m + i + 4, &upper, 4);
        }
    }
    ps2::vu::vu0_micro_gen++;
    ps2::vu::vu1_micro_gen++;
}

// The straight-line kinds of the flow mixes: those without I/O, and now and
// then a start of a micro program (CTC2 to CMSAR1, VCALLMS, VCALLMSR).
uint32_t insn_or_micro_start(random_code::Gen& g) {
    if (g.below(24) != 0) return insn_without_io(g);
    switch (g.below(3)) {
    case 0: return 0x48C00000u | g.src() << 16 | 31u << 11 | g.below(2);  // ctc2 x, CMSAR1 (the interlock at random)
    case 1: return 0x4A000038u | g.below(0x800) << 6;                    // vcallms
    default: return 0x4A000039u;                                         // vcallmsr
    }
}

// The pc of the first cpu.trap in a host line; 0 when there is none.
uint32_t first_trap(const std::string& line) {
    const size_t at = line.find(" cpu.trap(");
    return at == std::string::npos ? 0 : uint32_t(std::strtoul(line.c_str() + at + 10, nullptr, 16));
}

}  // namespace wasm_run

// Random functions with branches, loops, jumps through tables and
// registers, calls and traps (random_flow.h), each run in the host and
// interpreted from the same random state. One callee is in the module, the
// other is not, and computed jumps may land where no block starts: the
// host hands that code to the bridge, which interprets it here. A function
// that traps must stop at the interpreter's trap with its registers; some
// runs have an event due part-way, taken in place or by leaving. Memory
// stays off I/O (the host has no devices).
TEST(Wasm_Run, random_control_flow_matches_the_interpreter) {
    namespace rf = random_flow;
    const wasm_run::Vu_Kept kept;
    const wasm_run::Micro_Kept micro_kept;
    const rf::Options options{true, false, wasm_run::insn_or_micro_start};
    int failures = 0, compared = 0, trap_runs = 0, traps_held = 0, event_runs = 0, events_taken = 0;
    int64_t fast_calls = 0, interpreted = 0, micro_starts = 0;
    const uint64_t stops_before = wasm_run::interp_bridge::stops;
    for (uint64_t seed = 1; seed <= 8 && failures < 3; seed++) {
        random_code::Gen g(seed * 0x9E3779B97F4A7C15ull + 59);
        harness::machine_reset();
        ps2::vu::vu_init();
        random_code::random_memory(g, rf::WINDOW_LO, rf::WINDOW_HI);
        wasm_run::random_vu0(g);
        wasm_run::micro_programs_end_at_once();
        std::vector<uint8_t> pool(rf::FREE + 1, rf::FREE + sizeof rf::FREE);
        std::shuffle(pool.begin(), pool.end(), g.rng);
        pool.resize(8);
        g.dests.assign(rf::FREE, rf::FREE + sizeof rf::FREE);
        const uint32_t callee_native = rf::CODE + rf::FUNCS_PER_SEED * rf::SLOT_WORDS * 4;
        const uint32_t callee_interp = callee_native + rf::SLOT_WORDS * 4;
        uint32_t sites = 0;
        std::vector<rf::Code> funcs;
        for (int i = 0; i < rf::FUNCS_PER_SEED; i++) {
            g.hot = pool;
            std::shuffle(g.hot.begin(), g.hot.end(), g.rng);
            g.hot.resize(3 + g.below(4));
            funcs.push_back(rf::make_function(g, rf::CODE + uint32_t(i) * rf::SLOT_WORDS * 4, callee_native,
                                              callee_interp, sites, options));
        }
        g.hot = pool;
        funcs.push_back(rf::make_callee(g, callee_native, options));
        funcs.push_back(rf::make_callee(g, callee_interp, options));
        std::vector<uint32_t> words((rf::FUNCS_PER_SEED + 2) * rf::SLOT_WORDS, enc::NOP), entries, interior;
        for (const rf::Code& c : funcs) {
            ASSERT_LE(c.words.size(), rf::SLOT_WORDS);
            std::copy(c.words.begin(), c.words.end(), words.begin() + long((c.entry - rf::CODE) / 4));
            entries.push_back(c.entry);
            interior.insert(interior.end(), c.labels.begin(), c.labels.end());
            for (const auto& [address, value] : c.table) std::memcpy(ps2::mem::ram_base + address, &value, 4);
            for (uint32_t w : c.words) micro_starts += w >> 26 == 18 && ((w >> 21 & 31) == 6 || (w & 0x3E) == 0x38);
        }
        harness::Placed p = harness::place(rf::CODE, words, entries, interior);
        std::vector<recomp::mips::Func*> in_module;
        for (recomp::mips::Func* f : p.funcs)
            if (f->entry != callee_interp) in_module.push_back(f);
        recomp::r5900::Tally tally;
        const std::vector<uint8_t> file = wasm_run::build(in_module, p.labels, tally);
        harness::snapshot(rf::WINDOW_LO, rf::WINDOW_HI);
        std::vector<wasm_run::Case> cases;
        std::vector<bool> event;
        for (int i = 0; i < rf::FUNCS_PER_SEED; i++) {
            const rf::Code& f = funcs[size_t(i)];
            wasm_run::Case c{core::fmt("seed %d function %d", int(seed), i), f.entry, random_code::random_state(g),
                             ""};
            c.init.r.slot[cpu::gpr_slot[rf::RA]].d[0] = harness::RETURN_ADDRESS;
            c.init.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
            wasm_run::fold_mirror(g, c.init);
            // An event due part-way, taken in place or by an Events exit.
            // Not where the rest of a function is interpreted: the
            // interpreter here would run the kernel's own event step at
            // its backward branches (the callee has none).
            const bool due = !f.traps && !f.unlabelled && g.below(2) == 0;
            cases.push_back(c);
            if (due) {
                cases.back().init.next_event = c.init.cycles + g.below(4) * g.below(40);
                if (g.below(2)) cases.back().options = "events";
            }
            event.push_back(due);
        }
        const std::vector<wasm_run::Result> got = wasm_run::run(
            file, cases, rf::CODE, rf::CODE + uint32_t(4 * words.size()), rf::WINDOW_LO, rf::WINDOW_HI);
        for (size_t k = 0; k < cases.size() && failures < 3; k++) {
            const rf::Code& f = funcs[k];
            cpu::Cpu init = cases[k].init;
            init.next_event = ~0ull;
            harness::Outcome o = got[k].got;
            const std::string& line = got[k].line;
            std::string diff;
            if (f.traps) {
                // The host has no GS: the child's registers stand in.
                o.gs.assign(sizeof ps2::mem::gsregs, 0);
                const trap_check::Child_Run want = trap_check::interpret_in_child(f.entry, init, 1000, o);
                const uint32_t trap_pc = got[k].trapped ? wasm_run::first_trap(line) : 0;
                trap_runs++;
                traps_held += trap_pc != 0;
                o.gs = want.outcome.gs;
                diff = trap_check::compare(o, trap_pc, got[k].trap_record, want);
            } else {
                const harness::Outcome want = harness::run(f.entry, init, false);
                o.gs = want.gs;
                if (event[k]) {
                    event_runs++;
                    events_taken += wasm_run::field(line, "events") != "0";
                    o.cpu.next_event = want.cpu.next_event;
                }
                diff = harness::compare(o, want);
            }
            fast_calls += std::atoll(wasm_run::field(line, "fast_calls").c_str());
            interpreted += std::atoll(wasm_run::field(line, "interpreted").c_str());
            compared++;
            if (!diff.empty() || wasm_run::field(line, "error") != "-") {
                failures++;
                ADD_FAILURE() << cases[k].name << (event[k] ? " (an event due, " + cases[k].options + ")" : "")
                              << ": " << line.substr(0, 300) << "\n"
                              << diff << rf::listing(f) << "callees:\n"
                              << rf::listing(funcs[funcs.size() - 2]) << rf::listing(funcs.back());
            }
        }
        harness::free_placed(p);
    }
    const int64_t stops = int64_t(wasm_run::interp_bridge::stops - stops_before);
    std::printf("wasm flow: %d functions, %d runs with traps, %d of them stopped by one, %d runs with an event due, "
                "%d taken, %lld handed to the interpreter (%lld back at an entry), %lld micro-program starts\n",
                compared, trap_runs, traps_held, event_runs, events_taken, (long long)interpreted,
                (long long)stops, (long long)micro_starts);
    EXPECT_EQ(compared, 8 * rf::FUNCS_PER_SEED);
    // Every kind ran: the calls stay in wasm, and traps, events and
    // interpreted code were reached.
    EXPECT_GT(fast_calls, 100);
    EXPECT_GT(traps_held, 5);
    EXPECT_GT(events_taken, 5);
    EXPECT_GT(interpreted, 50);
    EXPECT_GT(stops, 10);
    EXPECT_GT(micro_starts, 20);
}

// The bench kernels' programs (CRC, matrix, sort, 64-bit hash, a linked
// list, calls through pointers), each main run in the host and interpreted.
TEST(Wasm_Run, bench_kernels_match_the_interpreter) {
    for (int k = 0; k < 6; k++) {
        const std::string name = "bench_kernel" + std::to_string(k);
        SCOPED_TRACE(name);
        harness::machine_reset();
        const guest_run::Program prog = guest_run::load(guest_run::guest_path(name.c_str()));
        ASSERT_EQ(prog.error, "");
        recomp::mips::Image image = recomp::mips::image_from_bytes(name, prog.file);
        recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
        recomp::r5900::Tally tally;
        const std::vector<uint8_t> file = wasm_run::build(d.funcs, d.labels, tally);
        const uint32_t stack_top = guest_run::symbol(prog, "_stack_top");
        const wasm_run::Case c{name, guest_run::symbol(prog, "main"), shapes_check::program_entry(prog), ""};
        const std::vector<wasm_run::Result> got = wasm_run::run(file, {c}, d.lo, d.hi, 0x00100000, stack_top);
        harness::Outcome want = harness::run(c.entry, c.init, false);
        harness::Outcome g = got[0].got;
        g.gs = want.gs;
        EXPECT_EQ(wasm_run::field(got[0].line, "error"), "-") << got[0].line;
        EXPECT_EQ(harness::compare(g, want), "") << got[0].line.substr(0, 400);
        recomp::mips::discovery_free(d);
    }
}

// The fuzz target's modules for its seeds (the guest programs' code) and
// mutations of them: wasm-validate accepts each.
TEST(Wasm_Run, fuzz_inputs_make_valid_modules) {
    std::mt19937 rng(59);
    const wasm_run::Temp_Dir temp{harness::temp_dir("wasm_fuzz")};
    const std::string& dir = temp.path;
    int made = 0;
    for (const char* name : {"native_shapes", "cop1_mmi", "decode_corpus", "bench_kernel0"}) {
        const guest_run::Program prog = guest_run::load(guest_run::guest_path(name));
        ASSERT_EQ(prog.error, "") << name;
        recomp::mips::Image image = recomp::mips::image_from_bytes(name, prog.file);
        const recomp::mips::Section* text = recomp::mips::find_section(image, ".text");
        ASSERT_NE(text, nullptr) << name;
        const uint8_t* code = text->data.data();
        for (int variant = 0; variant < 8; variant++) {
            std::vector<uint8_t> input(4 + std::min<size_t>(text->data.size() / 4 * 4, 4 * 4096));
            const uint32_t marks = variant == 0 ? 0 : uint32_t(rng());
            std::memcpy(input.data(), &marks, 4);
            std::memcpy(input.data() + 4, code, input.size() - 4);
            for (int m = 0; m < 4 * variant; m++) input[4 + rng() % (input.size() - 4)] = uint8_t(rng());
            const std::vector<uint8_t> module = fuzz_wasm::module_of(input.data(), input.size());
            const std::string path = dir + "/m.wasm";
            wasm_run::write(path, module.data(), module.size());
            int status = 0;
            const std::string out = wasm_run::shell("wasm-validate --enable-threads " + path, &status);
            EXPECT_EQ(status, 0) << name << " variant " << variant << ": " << out;
            made++;
        }
    }
    EXPECT_EQ(made, 32);
}

// Each guest program emitted whole: its module validates.
TEST(Wasm_Run, guest_programs_make_valid_modules) {
    const wasm_run::Temp_Dir temp{harness::temp_dir("wasm_programs")};
    const std::string& dir = temp.path;
    for (const char* name : {"native_shapes", "native_longjmp", "cop1_mmi", "decode_corpus", "bench_kernel0",
                             "bench_kernel1", "bench_kernel2", "bench_kernel3", "bench_kernel4", "bench_kernel5"}) {
        harness::machine_reset();
        const guest_run::Program prog = guest_run::load(guest_run::guest_path(name));
        ASSERT_EQ(prog.error, "") << name;
        recomp::mips::Image image = recomp::mips::image_from_bytes(name, prog.file);
        recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
        recomp::r5900::Tally tally;
        const std::vector<uint8_t> file = wasm_run::build(d.funcs, d.labels, tally);
        uint32_t code_bytes;
        std::memcpy(&code_bytes, file.data() + offsetof(Blob_Header, code_bytes), 4);
        const std::string path = dir + "/m.wasm";
        wasm_run::write(path, file.data() + file.size() - code_bytes, code_bytes);
        int status = 0;
        const std::string out = wasm_run::shell("wasm-validate --enable-threads " + path, &status);
        EXPECT_EQ(status, 0) << name << ": " << out;
        recomp::mips::discovery_free(d);
    }
}

namespace wasm_run {

// The cases of the cop1_mmi program (its .cases section, one function per
// 128 bytes) placed in RAM and built for wasm32.
struct Cop1_Cases {
    uint32_t base = 0;
    std::vector<uint32_t> words, entries;
    harness::Placed placed;
    recomp::r5900::Tally tally;
    std::vector<uint8_t> file;
    uint32_t end() const { return base + uint32_t(4 * words.size()); }
};

void load_cop1_cases(Cop1_Cases& c) {
    harness::machine_reset();
    const guest_run::Program prog = guest_run::load(guest_run::guest_path("cop1_mmi"));
    ASSERT_EQ(prog.error, "");
    recomp::mips::Image image = recomp::mips::image_from_bytes("cop1_mmi", prog.file);
    const recomp::mips::Section* s = recomp::mips::find_section(image, ".cases");
    ASSERT_NE(s, nullptr);
    c.base = s->addr;
    c.words.resize(s->size / 4);
    std::memcpy(c.words.data(), s->data.data(), c.words.size() * 4);
    for (uint32_t a = 0; a < c.words.size() * 4; a += 128) c.entries.push_back(s->addr + a);
    c.placed = harness::place(s->addr, c.words, c.entries);
    c.file = build(c.placed.funcs, c.placed.labels, c.tally);
}

}  // namespace wasm_run

// The COP1, multiply/divide and multimedia cases of the cop1_mmi program
// (its .cases section, one function per 128 bytes), from random states.
TEST(Wasm_Run, cop1_mmi_cases_match_the_interpreter) {
    wasm_run::Cop1_Cases cc;
    wasm_run::load_cop1_cases(cc);
    if (HasFatalFailure()) return;
    const std::vector<uint32_t>& words = cc.words;
    const std::vector<uint32_t>& entries = cc.entries;
    const recomp::r5900::Tally& tally = cc.tally;
    const std::vector<uint8_t>& file = cc.file;
    harness::Placed& placed = cc.placed;
    // Nothing is left to the interpreter on wasm32.
    for (const auto& [key, count] : tally) ADD_FAILURE() << key << " " << count;
    constexpr uint32_t LO = 0x00200000, HI = 0x00201000;
    harness::snapshot(LO, HI);
    random_code::Gen g(0xC0F1);
    std::vector<wasm_run::Case> cases;
    for (int round = 0; round < 40; round++)
        for (size_t k = 0; k < entries.size(); k++) {
            wasm_run::Case c{core::fmt("case %d round %d", int(k), round), entries[k],
                             random_code::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP), ""};
            cases.push_back(c);
        }
    const std::vector<wasm_run::Result> got =
        wasm_run::run(file, cases, cc.base, cc.end(), LO, HI);
    // The runtime's procedures (the wide multiply-adds, PMFHL, PDIVBW) run
    // through the bridge, so that every case compares.
    int failures = 0, compared = 0, with_calls = 0;
    for (size_t k = 0; k < cases.size() && failures < 5; k++) {
        const std::string& line = got[k].line;
        with_calls += line.substr(line.find(" calls ") + 7) != "-";
        compared++;
        harness::Outcome want = harness::run(cases[k].entry, cases[k].init, false);
        harness::Outcome o = got[k].got;
        o.gs = want.gs;
        const std::string diff = harness::compare(o, want);
        if (!diff.empty() || wasm_run::field(line, "error") != "-") {
            failures++;
            ADD_FAILURE() << cases[k].name << ": " << line.substr(0, 300) << "\n"
                          << diff << random_code::listing(cases[k].entry, std::vector<uint32_t>(
                                 words.begin() + (cases[k].entry - cc.base) / 4,
                                 words.begin() + (cases[k].entry - cc.base) / 4 + 12));
        }
    }
    EXPECT_EQ(compared, int(cases.size()));
    EXPECT_GT(with_calls, 40);
    harness::free_placed(placed);
}

// The host reads native.bin as the runner's reader does: a damaged file is
// refused with the reader's message before anything runs.
TEST(Wasm_Run, the_host_refuses_damaged_files) {
    Asm a;
    recomp::r5900::native_state(a, wasm32);
    a.ctx_only = false;
    func_begin(a, "cpu.state", false, {});
    func_end(a, "");
    const std::vector<Blob_Entry> entries = {{0x00100000, 0}};
    const std::vector<uint8_t> good = make_blob(a, entries, {}, {}, {});
    auto word = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = good;
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    const std::pair<std::vector<uint8_t>, std::string> cases[] = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 30), "short header"},
        {word(4, 16), "not a native code file of this version"},
        {word(8, 2), "built for arch 2, this host runs 4"},
        {word(12, uint32_t(good.size())), "short import table"},
        {std::vector<uint8_t>(good.begin(), good.end() - 1), "bad table sizes"},
        {word(16, 0x7FFFFFFF), "bad table sizes"},
        {word(44, 16), "bad import slots"},
    };
    const std::string dir = harness::temp_dir("wasm_damaged");
    for (const auto& [bytes, message] : cases) {
        wasm_run::write(dir + "/native.bin", bytes.data(), bytes.size());
        const std::string list = "text 1048576 1048580 1048576 16\n0 1048576\n";
        wasm_run::write(dir + "/cases.txt", list.data(), list.size());
        int status = 0;
        const std::string out = wasm_run::shell(
            "node " + std::string(ZL_SOURCE_DIR) + "/tests/recomp/native/wasm_host.js run " + dir, &status);
        EXPECT_NE(status, 0) << message;
        EXPECT_NE(out.find("native.bin: " + message), std::string::npos) << message << ": " << out;
    }
    std::filesystem::remove_all(dir);
}

namespace wasm_run {

// The x86-64 side's runtime calls, recorded in the host's spelling: the
// procedures are only logged, as the JS host does.
std::vector<std::string> x64_calls;

std::string hex_args(std::initializer_list<uint32_t> args) {
    std::string s;
    for (uint32_t v : args) s += core::fmt("%s%x", s.empty() ? "" : ",", v);
    return s;
}
#define ZL_RECORD3(fn, text)                                                                   \
    __attribute__((ms_abi)) void record_##fn(uint32_t x, uint32_t y, uint32_t z, void*) {      \
        x64_calls.push_back(std::string(text) + "(" + hex_args({x, y, z}) + ")");              \
    }
#define ZL_RECORD2(fn, text)                                                                   \
    __attribute__((ms_abi)) void record_##fn(uint32_t x, uint32_t y, void*) {                  \
        x64_calls.push_back(std::string(text) + "(" + hex_args({x, y}) + ")");                 \
    }
ZL_RECORD3(exec_op, "ps2.exec_op")
ZL_RECORD3(pmaddw, "cpu.pmaddw")
ZL_RECORD3(pmsubw, "cpu.pmsubw")
ZL_RECORD3(pmultw, "cpu.pmultw")
ZL_RECORD3(pmadduw, "cpu.pmadduw")
ZL_RECORD3(pmultuw, "cpu.pmultuw")
ZL_RECORD3(pmaddh, "cpu.pmaddh")
ZL_RECORD3(pmsubh, "cpu.pmsubh")
ZL_RECORD3(phmsbh, "cpu.phmsbh")
ZL_RECORD3(pmulth, "cpu.pmulth")
ZL_RECORD2(pdivbw, "cpu.pdivbw")
ZL_RECORD2(pmfhl, "cpu.pmfhl")
#undef ZL_RECORD3
#undef ZL_RECORD2

}  // namespace wasm_run

// The cop1_mmi cases that call the runtime (the wide multiply-adds, PMFHL,
// PDIVBW): the wasm32 code makes the same calls with the same arguments,
// in the same order, as the x64_win code of the same cases.
TEST(Wasm_Run, cop1_mmi_runtime_calls_equal_the_x64_win_codes) {
    wasm_run::Cop1_Cases cc;
    wasm_run::load_cop1_cases(cc);
    if (HasFatalFailure()) return;
    const std::vector<uint32_t>& entries = cc.entries;
    const std::vector<uint8_t>& file = cc.file;
    harness::Placed& placed = cc.placed;

    harness::Native n = harness::build(placed.funcs, placed.labels);
    ASSERT_EQ(n.loaded.error, "");
    blob_test::unload(n.loaded);
    std::map<std::string, const void*> b = harness::bindings();
    using namespace wasm_run;
    const std::pair<const char*, const void*> recorders[] = {
        {"ps2.exec_op", reinterpret_cast<const void*>(record_exec_op)},
        {"cpu.pmaddw", reinterpret_cast<const void*>(record_pmaddw)},
        {"cpu.pmsubw", reinterpret_cast<const void*>(record_pmsubw)},
        {"cpu.pmultw", reinterpret_cast<const void*>(record_pmultw)},
        {"cpu.pmadduw", reinterpret_cast<const void*>(record_pmadduw)},
        {"cpu.pmultuw", reinterpret_cast<const void*>(record_pmultuw)},
        {"cpu.pmaddh", reinterpret_cast<const void*>(record_pmaddh)},
        {"cpu.pmsubh", reinterpret_cast<const void*>(record_pmsubh)},
        {"cpu.phmsbh", reinterpret_cast<const void*>(record_phmsbh)},
        {"cpu.pmulth", reinterpret_cast<const void*>(record_pmulth)},
        {"cpu.pdivbw", reinterpret_cast<const void*>(record_pdivbw)},
        {"cpu.pmfhl", reinterpret_cast<const void*>(record_pmfhl)},
    };
    for (const auto& [name, fn] : recorders) b[name] = fn;
    n.loaded = blob_test::load(n.parsed, b);
    ASSERT_EQ(n.loaded.error, "");
    constexpr uint32_t LO = 0x00200000, HI = 0x00201000;
    harness::snapshot(LO, HI);

    random_code::Gen g(59);
    std::vector<wasm_run::Case> cases;
    for (size_t k = 0; k < entries.size(); k++)
        cases.push_back({core::fmt("case %d", int(k)), entries[k],
                         random_code::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP), ""});
    // The host's run has the function table to itself.
    const std::vector<wasm_run::Result> got = wasm_run::run(file, cases, cc.base, cc.end(), LO, HI);
    harness::install(n, cc.base, cc.end());
    int with_calls = 0;
    for (size_t k = 0; k < cases.size(); k++) {
        const std::string& line = got[k].line;
        const std::string calls = line.substr(line.find(" calls ") + 7);
        if (calls == "-") continue;
        with_calls++;
        x64_calls.clear();
        harness::run(cases[k].entry, cases[k].init, true);
        std::string x64;
        for (const std::string& c : x64_calls) x64 += (x64.empty() ? "" : " ") + c;
        EXPECT_EQ(calls, x64) << cases[k].name;
    }
    EXPECT_GE(with_calls, 2);
    harness::release(n);
    harness::free_placed(placed);
}

// The call routine's fallbacks: with the mod flag set, at the depth limit,
// for a callee the function table does not list, and with events due that
// the runtime does not take in place, the calls leave
// through the exit record (each counted by its own counter) and the end
// state is still the interpreter's.
TEST(Wasm_Run, call_routine_fallbacks_match_the_interpreter) {
    harness::machine_reset();
    const guest_run::Program prog = guest_run::load(guest_run::guest_path("native_shapes"));
    ASSERT_EQ(prog.error, "");
    recomp::mips::Image image = recomp::mips::image_from_bytes("native_shapes", prog.file);
    recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
    recomp::r5900::Tally tally;
    const std::vector<uint8_t> file = wasm_run::build(d.funcs, d.labels, tally);
    const uint32_t stack_top = guest_run::symbol(prog, "_stack_top");
    const cpu::Cpu entry = shapes_check::program_entry(prog);
    struct Fallback {
        const char* options;
        const char* counter;  // the counter that must count; fast calls must not
        bool no_fast;
    };
    const std::string leaf = core::fmt("nofn=%d", guest_run::symbol(prog, "leaf"));
    const Fallback fallbacks[] = {{"mod", "fall_mod", true}, {"depth=64", "fall_depth", true},
                                  {leaf.c_str(), "fall_nil", false}, {"events", "fall_events", false}};
    std::vector<wasm_run::Case> cases;
    for (const Fallback& f : fallbacks) {
        wasm_run::Case c{f.options, guest_run::symbol(prog, "t_calls"), entry, f.options};
        // Events due from the start: the runtime runs them once and the next
        // one lies beyond the run.
        if (std::string(f.options) == "events") c.init.next_event = 0;
        cases.push_back(c);
    }
    const std::vector<wasm_run::Result> got = wasm_run::run(file, cases, d.lo, d.hi, 0x00100000, stack_top);
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(fallbacks[k].options);
        const std::string& line = got[k].line;
        EXPECT_EQ(wasm_run::field(line, "error"), "-") << line;
        EXPECT_GT(std::atoll(wasm_run::field(line, fallbacks[k].counter).c_str()), 0) << line;
        if (fallbacks[k].no_fast) {
            EXPECT_EQ(wasm_run::field(line, "fast_calls"), "0") << line;
        }
        harness::Outcome want = harness::run(cases[k].entry, cases[k].init, false);
        harness::Outcome g = got[k].got;
        g.gs = want.gs;
        // When the next event comes is the runtime's event code's to say.
        if (std::string(fallbacks[k].options) == "events") g.cpu.next_event = want.cpu.next_event;
        EXPECT_EQ(harness::compare(g, want), "") << line;
    }
    recomp::mips::discovery_free(d);
}
