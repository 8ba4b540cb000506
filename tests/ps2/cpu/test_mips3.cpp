// Our multiply and divide against a MIPS III model that no one here wrote:
// the guest program mips3_arith runs under qemu-mipsn32el -cpu R4000 and
// prints its operands and results; the same operands go through our
// procedures and the forms the interpreter computes inline.
#include "ps2/cpu/cpu_arith.h"

#include <gtest/gtest.h>

#include "tests/guest/host_tool.h"

#include <functional>
#include <map>
#include <sstream>
#include <string>

using namespace ps2::cpu;

namespace {

std::string run_guest() {
    std::string cmd = std::string("qemu-mipsn32el -cpu R4000 ") + ZL_BUILD_DIR + "/guest/mips3_arith.elf";
    int status;
    std::string out = zl_test::run_tool(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

struct Hi_Lo {
    uint64_t hi, lo;
};

// Runs one multiply/divide procedure on both pipelines; both must agree.
Hi_Lo on_units(const std::function<void(uint32_t unit)>& f) {
    state = Cpu{};
    f(0);
    f(1);
    EXPECT_EQ(state.hi.d[0], state.hi.d[1]);
    EXPECT_EQ(state.lo.d[0], state.lo.d[1]);
    return {state.hi.d[0], state.lo.d[0]};
}

TEST(Mips3, ResultsMatchQemu) {
    const std::map<std::string, std::function<Hi_Lo(uint32_t, uint32_t)>> hilo = {
        {"mult", [](uint32_t a, uint32_t b) { return on_units([&](uint32_t u) { mult(0, a, b, u); }); }},
        {"multu", [](uint32_t a, uint32_t b) { return on_units([&](uint32_t u) { multu(0, a, b, u); }); }},
        {"div", [](uint32_t a, uint32_t b) { return on_units([&](uint32_t u) { div(a, b, u); }); }},
        {"divu", [](uint32_t a, uint32_t b) { return on_units([&](uint32_t u) { divu(a, b, u); }); }},
    };
    // The inline forms of the interpreter: 32-bit results sign-extended,
    // shift counts masked, 64-bit compares.
    const std::map<std::string, std::function<uint64_t(uint64_t, uint64_t)>> r3 = {
        {"addu", [](uint64_t a, uint64_t b) { return sx32(uint32_t(a) + uint32_t(b)); }},
        {"subu", [](uint64_t a, uint64_t b) { return sx32(uint32_t(a) - uint32_t(b)); }},
        {"sllv", [](uint64_t a, uint64_t b) { return sx32(uint32_t(a) << (b & 31)); }},
        {"srlv", [](uint64_t a, uint64_t b) { return sx32(uint32_t(a) >> (b & 31)); }},
        {"srav", [](uint64_t a, uint64_t b) { return sx32(uint32_t(int32_t(a) >> (b & 31))); }},
        {"daddu", [](uint64_t a, uint64_t b) { return a + b; }},
        {"dsubu", [](uint64_t a, uint64_t b) { return a - b; }},
        {"dsllv", [](uint64_t a, uint64_t b) { return a << (b & 63); }},
        {"dsrlv", [](uint64_t a, uint64_t b) { return a >> (b & 63); }},
        {"dsrav", [](uint64_t a, uint64_t b) { return uint64_t(int64_t(a) >> (b & 63)); }},
        {"slt", [](uint64_t a, uint64_t b) { return uint64_t(int64_t(a) < int64_t(b)); }},
        {"sltu", [](uint64_t a, uint64_t b) { return uint64_t(a < b); }},
    };
    std::istringstream in(run_guest());
    std::string line;
    std::map<std::string, int> counted;
    bool ended = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            ended = true;
            break;
        }
        std::istringstream ls(line);
        std::string kind;
        uint64_t a, b, r0, r1 = 0;
        ls >> kind >> std::hex >> a >> b >> r0;
        SCOPED_TRACE(line);
        if (auto h = hilo.find(kind); h != hilo.end()) {
            ls >> r1;
            Hi_Lo got = h->second(uint32_t(a), uint32_t(b));
            EXPECT_EQ(got.hi, r0);
            EXPECT_EQ(got.lo, r1);
        } else if (auto f = r3.find(kind); f != r3.end()) {
            EXPECT_EQ(f->second(a, b), r0);
        } else {
            ADD_FAILURE() << "unknown kind";
            continue;
        }
        counted[kind]++;
    }
    EXPECT_TRUE(ended) << "the guest program did not finish";
    EXPECT_EQ(counted.size(), hilo.size() + r3.size());
    EXPECT_EQ(counted["mult"], 625);
}

}  // namespace
