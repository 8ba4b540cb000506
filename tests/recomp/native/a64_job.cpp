/*
 * Turns a machine and its runs into one job file, runs the harness on it under emulation and
 * decodes the result file. Put builds the job in memory and Get walks the result, both as plain
 * bytes without tags or padding. Every field's order and size must therefore match what
 * a64_run.cpp reads and writes, and a change on one side needs the same change on the other.
 */
#include "a64_job.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/core.h"
#include "recomp/native/native.h"
#include "tests/guest/host_tool.h"

namespace native_test {

namespace {

struct Put {
    std::vector<uint8_t> b;
    void u32(uint32_t v) { put(&v, 4); }
    void put(const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
};

// Reads forward through a buffer it does not own. A read past the end clears ok for good, leaves
// the position alone and yields null, an empty vector or zero, so callers can test ok once after
// several reads.
struct Get {
    const std::vector<uint8_t>& b;
    size_t at = 0;
    bool ok = true;
    const uint8_t* take(size_t n) {
        if (n > b.size() - at) {
            ok = false;
            return nullptr;
        }
        at += n;
        return b.data() + at - n;
    }
    std::vector<uint8_t> bytes(size_t n) {
        const uint8_t* p = take(n);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
    }
    uint32_t u32() {
        const uint8_t* p = take(4);
        uint32_t v = 0;
        if (p) std::memcpy(&v, p, 4);
        return v;
    }
};

// The harness's roles (ROLE_* of a64_run.cpp): it answers these itself and
// models the memory routines by their names; the rest are the machine's.
int8_t role_of(const A64_Machine& m, const std::string& name) {
    using namespace recomp::native;
    // -1 makes the harness put the address of data in the import's slot instead of a procedure.
    // The job's own cells come first, so they win over the names below.
    for (const auto& c : m.cells)
        if (c.first == name) return -1;
    for (int i = 0; i < IMPORT_CELL_COUNT; i++)
        if (IMPORT_CELLS[i] == name) return -1;
    if (name == "kernel.run_events") return 1;
    if (name == "ps2.spin_probe") return 2;
    if (name == "cpu.trap") return 3;
    if (name == "kernel.syscall") return 4;
    if (name == "cpu.call") return 5;
    if (name == "cpu.jump_unknown") return 6;
    return 0;
}

constexpr uint32_t CPU_BYTES = 848, SPR_BYTES = 16384, CODE_PAGE_BYTES = 8192, GS_BYTES = 8192;

}  // namespace

std::vector<A64_Result> a64_run_job(const A64_Machine& m, const std::vector<A64_Start>& runs, std::string* error) {
    error->clear();
    // These blocks travel without a length, so a wrong size would shift everything behind them.
    // The table's 8192 bytes are one per 4 KiB page of 32 MiB.
    if (m.spr.size() != SPR_BYTES || m.code_pages.size() != CODE_PAGE_BYTES || m.gs.size() != GS_BYTES) {
        *error = "a64 job: the scratchpad, the code-page table or the GS registers have the wrong size";
        return {};
    }
    Put job;
    job.put("A64J", 4);
    job.u32(uint32_t(m.file.size()));
    job.put(m.file.data(), m.file.size());
    // No import count is written: the harness takes it from the header of the native.bin, so
    // m.imports must hold exactly that many names. All roles come first, then all argument counts.
    for (const std::string& n : m.imports) job.b.push_back(uint8_t(role_of(m, n)));
    for (const std::string& n : m.imports) {
        const recomp::native::Import_Proc* p = recomp::native::import_proc(n);
        job.b.push_back(p ? p->args : 0);
    }
    for (uint32_t f : m.gpr_field) job.u32(f);
    job.u32(m.ram_lo);
    job.u32(uint32_t(m.ram.size()));
    job.put(m.ram.data(), m.ram.size());
    job.put(m.spr.data(), m.spr.size());
    job.put(m.code_pages.data(), m.code_pages.size());
    job.put(m.gs.data(), m.gs.size());
    job.u32(uint32_t(m.vf.size()));
    job.put(m.vf.data(), m.vf.size());
    job.u32(uint32_t(m.vk.size()));
    job.put(m.vk.data(), m.vk.size());
    job.u32(uint32_t(m.cells.size()));
    for (const auto& c : m.cells) {
        job.u32(uint32_t(c.first.size()));
        job.put(c.first.data(), c.first.size());
        job.u32(uint32_t(c.second.size()));
        job.put(c.second.data(), c.second.size());
    }
    job.u32(m.spin_on ? 1 : 0);
    job.u32(m.event_byte_at);
    job.u32(m.event_byte);
    job.u32(uint32_t(runs.size()));
    for (const A64_Start& r : runs) {
        if (r.cpu.size() != CPU_BYTES) {
            *error = "a64 job: a Cpu record of the wrong size";
            return {};
        }
        job.u32(r.entry);
        job.put(r.cpu.data(), r.cpu.size());
        job.u32(uint32_t(r.spin));
    }
    std::string dir = (std::filesystem::temp_directory_path() / "zl_a64_XXXXXX").string();
    // mkdtemp replaces the X's in place with a unique suffix, so jobs running at the same time do
    // not share files.
    if (!mkdtemp(dir.data())) {
        *error = "a64 job: no temporary folder";
        return {};
    }
    const std::string job_path = dir + "/job", result_path = dir + "/result";
    if (FILE* f = fopen(job_path.c_str(), "wb")) {
        fwrite(job.b.data(), 1, job.b.size(), f);
        fclose(f);
    }
    int status;
    // The time limit turns a guest that never ends into a failed status, and the redirection
    // brings the harness's own message into the log for *error.
    const std::string log = zl_test::run_tool("timeout 120 qemu-aarch64 -L /usr/aarch64-linux-gnu " ZL_BUILD_DIR
                                              "/bin/a64_run " + job_path + " " + result_path + " 2>&1",
                                              &status);
    std::vector<uint8_t> result;
    if (FILE* r = fopen(result_path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, r)) > 0) result.insert(result.end(), buf, buf + n);
        fclose(r);
    }
    // The result is in memory by now; removing the folder before the status check cleans up after
    // failed runs too.
    std::filesystem::remove_all(dir);
    if (status != 0) {
        *error = "a64_run: exit " + std::to_string(status) + ": " + log;
        return {};
    }
    std::vector<A64_Result> out;
    Get g{result};
    for (size_t i = 0; i < runs.size() && g.ok; i++) {
        A64_Result r;
        r.status = g.u32();
        // Copied because the bytes before it leave the 64-bit value without any alignment.
        if (const uint8_t* p = g.take(8)) std::memcpy(&r.nanoseconds, p, 8);
        r.cpu = g.bytes(CPU_BYTES);
        // Only the RAM window comes back, not all 32 MiB, so its size is the one that was sent.
        r.ram = g.bytes(m.ram.size());
        r.spr = g.bytes(SPR_BYTES);
        r.gs = g.bytes(GS_BYTES);
        r.vf = g.bytes(m.vf.size());
        for (const auto& c : m.cells) r.cells.push_back(g.bytes(c.second.size()));
        const uint32_t ne = g.u32();
        // Testing ok on each pass stops a damaged count from filling the list with zeros.
        for (uint32_t k = 0; k < ne && g.ok; k++) {
            uint64_t v = 0;
            if (const uint8_t* p = g.take(8)) std::memcpy(&v, p, 8);
            r.events.push_back(v);
        }
        for (auto* list : {&r.probes, &r.traps, &r.syscalls}) {
            const uint32_t n = g.u32();
            for (uint32_t k = 0; k < n && g.ok; k++) list->push_back(g.u32());
        }
        const uint32_t nm = g.u32();
        for (uint32_t k = 0; k < nm && g.ok; k++) {
            // The two declarators are evaluated left to right, which the order of the reads relies
            // on.
            const uint32_t imp = g.u32(), argc = g.u32();
            const std::string& name = imp < m.imports.size() ? m.imports[imp] : "?";
            // Import "a.b" called with 16 and 2 is listed as "b(00000010, 00000002)". Without a
            // dot, find gives npos, which wraps to 0 when 1 is added, and the whole name stays.
            std::string s = name.substr(name.find('.') + 1) + "(";
            for (uint32_t j = 0; j < argc && g.ok; j++) s += (j ? ", " : "") + core::fmt("%08x", g.u32());
            r.machine.push_back(s + ")");
        }
        out.push_back(std::move(r));
    }
    // Bytes left over mean that the two sides disagree about the layout, just as a short read
    // does. The runs decoded so far are still returned, so callers must look at *error first.
    if (!g.ok || g.at != result.size()) *error = "a64_run: a short or long result";
    return out;
}

}  // namespace native_test
