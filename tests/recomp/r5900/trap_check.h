// The reference run of a function that may trap: a trap that holds stops
// the interpreter (and with it the process), so the run goes in a child
// process, and native code must then have stopped at the same trap with
// the same registers in the record.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/core.h"
#include "harness.h"

namespace trap_check {

inline bool read_all(int fd, void* to, size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    while (n > 0) {
        const ssize_t k = read(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

inline std::string read_rest(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(k));
    return s;
}

inline void write_all(int fd, const void* from, size_t n) {
    const auto* p = static_cast<const uint8_t*>(from);
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k <= 0) _exit(3);
        p += k;
        n -= size_t(k);
    }
}

// The interpreted run in a child process: its outcome when it returns, or
// its stop message and register dump when a trap holds.
struct Child_Run {
    bool returned = false;
    harness::Outcome outcome;
    std::string stop;
};

inline Child_Run interpret_in_child(uint32_t entry, const ps2::cpu::Cpu& init, int32_t spin,
                                    const harness::Outcome& shape) {
    int data[2], text[2];
    CORE_CHECK(pipe(data) == 0 && pipe(text) == 0, "trap check: no pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    CORE_CHECK(pid >= 0, "trap check: no fork");
    if (pid == 0) {
        close(data[0]);
        close(text[0]);
        dup2(text[1], 2);
        const harness::Outcome o = harness::run(entry, init, false, spin);
        write_all(data[1], &o.cpu, sizeof o.cpu);
        for (const auto* v : {&o.ram, &o.spr, &o.vf, &o.gs}) write_all(data[1], v->data(), v->size());
        _exit(0);
    }
    close(data[1]);
    close(text[1]);
    Child_Run r;
    r.outcome = shape;
    bool ok = read_all(data[0], &r.outcome.cpu, sizeof r.outcome.cpu);
    for (auto* v : {&r.outcome.ram, &r.outcome.spr, &r.outcome.vf, &r.outcome.gs})
        ok = ok && read_all(data[0], v->data(), v->size());
    close(data[0]);
    r.stop = read_rest(text[0]);
    close(text[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.returned = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The stop message and register dump that a trap at pc gives with the
// record c; the cycle count is left out, as native code charges a block's
// cycles at its end.
inline std::string trap_text(uint32_t pc, const ps2::cpu::Cpu& c) {
    namespace cpu = ps2::cpu;
    std::string s = core::fmt("ee: trap at %08x\n", pc);
    std::string line;
    for (uint32_t n = 0; n < 32; n++) {
        line += core::fmt("%4s %016x", cpu::gpr_name[n], c.r.slot[cpu::gpr_slot[n]].d[0]);
        if (n % 4 != 3) {
            line += "  ";
        } else {
            s += line + "\n";
            line.clear();
        }
    }
    return s + core::fmt("  hi %016x    lo %016x  cycles", c.hi.d[0], c.lo.d[0]);
}

// What differs between a run that stopped at the trap at trap_pc (0: it
// returned) with the record trapped there, and the reference run want.
inline std::string compare(const harness::Outcome& got, uint32_t trap_pc, const ps2::cpu::Cpu& trapped,
                           const Child_Run& want) {
    if (want.returned && trap_pc != 0) return core::fmt("native code traps at %08x, the interpreter returns\n", trap_pc);
    if (want.returned) return harness::compare(got, want.outcome);
    if (trap_pc == 0) return "the interpreter stops, native code returns:\n" + want.stop.substr(0, 200) + "\n";
    const std::string expect = trap_text(trap_pc, trapped);
    const size_t at = want.stop.find("ee: trap at");
    if (at == std::string::npos || want.stop.compare(at, expect.size(), expect) != 0)
        return "the trap differs; interpreter:\n" + want.stop.substr(0, 900) + "\nnative:\n" + expect + "\n";
    return "";
}

}  // namespace trap_check
