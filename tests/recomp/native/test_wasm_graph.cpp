// Structuring against a walk: seeded random piece graphs (forward, backward,
// crossing and irreducible branches, up to a few hundred pieces) are
// finalized into modules; Node runs each, every code piece writing its
// number to a trace and every conditional branch taking the next of a list
// of decisions, and the trace must equal a walk of the same pieces here.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "recomp/native/native_wasm.h"
#include "wasm_tools.h"

using namespace recomp::native;

namespace {

constexpr int CAP = 600;         // trace entries before a run stops
constexpr int DECISIONS = 4096;  // a power of two
constexpr uint32_t TRACE_AT = 8192;

struct Op {
    char kind;  // 'c' code (id), 'L' bind, 'j' jump, 'b' conditional branch
    int value;
};

struct Graph {
    std::vector<Op> ops;
    std::vector<uint8_t> decisions;
};

Graph random_graph(uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    Graph g;
    const int labels = 1 + pick(24);
    const int length = 2 + pick(seed % 4 == 0 ? 300 : 60);
    std::vector<int> bind_at(static_cast<size_t>(labels));
    for (int& b : bind_at) b = pick(length + 1);
    int id = 0;
    for (int i = 0; i <= length; i++) {
        for (int l = 0; l < labels; l++)
            if (bind_at[size_t(l)] == i) g.ops.push_back({'L', l});
        if (i == length) break;
        // Every branch follows a code piece, so every cycle passes one and
        // the trace cap ends it.
        g.ops.push_back({'c', id++});
        const int r = pick(10);
        if (r < 3) g.ops.push_back({'j', pick(labels)});
        else if (r < 7) g.ops.push_back({'b', pick(labels)});
    }
    g.decisions.resize(DECISIONS);
    for (uint8_t& d : g.decisions) d = uint8_t(pick(3) == 0);
    return g;
}

std::string walk(const Graph& g) {
    std::vector<size_t> bind(64, 0);
    for (size_t i = 0; i < g.ops.size(); i++)
        if (g.ops[i].kind == 'L') bind[size_t(g.ops[i].value)] = i;
    std::string out;
    int count = 0, d = 0;
    for (size_t pc = 0; pc < g.ops.size();) {
        const Op& op = g.ops[pc];
        switch (op.kind) {
        case 'c':
            if (count >= CAP) return out;
            out += (count++ ? " " : "") + std::to_string(op.value);
            pc++;
            break;
        case 'L': pc++; break;
        case 'j': pc = bind[size_t(op.value)]; break;
        case 'b': pc = g.decisions[size_t(d++ & (DECISIONS - 1))] ? bind[size_t(op.value)] : pc + 1; break;
        }
    }
    return out;
}

std::vector<uint8_t> module_of(const Graph& g, int64_t* dispatched = nullptr) {
    Asm a = wasm_test::make_wasm();
    a.wasm_cycles = -1;
    func_begin(a, "trace", false, {});
    std::vector<Label> labels(64);
    for (Label& l : labels) l = new_label(a);
    for (const Op& op : g.ops) {
        switch (op.kind) {
        case 'c':
            wa_global_get(a, 0);
            wa_memarg(a, 0x28, 2, 0);
            wa_i32_const(a, CAP);
            wa_ops(a, {0x4F, 0x04, 0x40, 0x0F, 0x0B});
            wa_global_get(a, 0);
            wa_global_get(a, 0);
            wa_memarg(a, 0x28, 2, 0);
            wa_i32_const(a, 2);
            wa_ops(a, {0x74, 0x6A});
            wa_i32_const(a, op.value);
            wa_memarg(a, 0x36, 2, TRACE_AT);
            wa_global_get(a, 0);
            wa_global_get(a, 0);
            wa_memarg(a, 0x28, 2, 0);
            wa_i32_const(a, 1);
            wa_op(a, 0x6A);
            wa_memarg(a, 0x36, 2, 0);
            break;
        case 'L': bind(a, labels[size_t(op.value)]); break;
        case 'j': jmp(a, labels[size_t(op.value)]); break;
        case 'b':
            wa_cond_begin(a);
            wa_global_get(a, 0);
            wa_memarg(a, 0x28, 2, 4);
            wa_local(a, WA_SET, 2);
            wa_global_get(a, 0);
            wa_local(a, WA_GET, 2);
            wa_i32_const(a, 1);
            wa_op(a, 0x6A);
            wa_memarg(a, 0x36, 2, 4);
            wa_global_get(a, 0);
            wa_local(a, WA_GET, 2);
            wa_i32_const(a, DECISIONS - 1);
            wa_ops(a, {0x71, 0x6A});
            wa_memarg(a, 0x2D, 0, 8);
            wa_cond_end(a, labels[size_t(op.value)]);
            break;
        }
    }
    func_end(a, "");
    std::vector<uint8_t> m = wasm_finish(a);
    if (dispatched) *dispatched = a.wasm.stat_dispatched;
    return m;
}

}  // namespace

TEST(WasmGraph, RandomPieceGraphsRunAsWalked) {
    constexpr int GRAPHS = 300;
    const std::string dir = wasm_test::scratch() + "/graphs";
    std::filesystem::create_directories(dir);
    std::vector<std::string> expected;
    int64_t dispatched = 0, largest = 0;
    for (int k = 0; k < GRAPHS; k++) {
        const Graph g = random_graph(uint32_t(k) * 2654435761u + 7);
        int64_t d = 0;
        const std::vector<uint8_t> m = module_of(g, &d);
        dispatched += d;
        largest = std::max(largest, int64_t(g.ops.size()));
        if (k % 10 == 0) {
            ASSERT_EQ(wasm_test::validate(m), "") << "graph " << k;
        }
        wasm_test::write_file(dir + "/" + std::to_string(k) + ".wasm", m);
        wasm_test::write_file(dir + "/" + std::to_string(k) + ".dec", g.decisions);
        expected.push_back(std::to_string(k) + ": " + walk(g));
    }
    // The seeds reach the dispatch and graphs of hundreds of pieces.
    EXPECT_GT(dispatched, 0);
    EXPECT_GT(largest, 200);
    int status = 0;
    const std::string out =
        wasm_test::run("node " + wasm_test::host_js() + " trace " + dir + " " + std::to_string(GRAPHS), &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string line;
    for (int k = 0; k < GRAPHS; k++) {
        ASSERT_TRUE(std::getline(lines, line)) << out;
        // Trailing space of an empty trace.
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::string want = expected[size_t(k)];
        while (!want.empty() && want.back() == ' ') want.pop_back();
        EXPECT_EQ(line, want) << "graph " << k;
    }
    std::filesystem::remove_all(dir);
}
