// Our multiply and divide against a MIPS III model that no one here wrote:
// the guest program mips3_arith runs under qemu-mipsn32el -cpu R4000 and
// prints its operands and results; the same operands go through our
// procedures, and the shifts, adds and compares through the interpreter's
// execution of the same instruction words.
#include "ps2/cpu/cpu_arith.h"
#include "ps2/interp/interp.h"
#include "ps2/r5900/r5900.h"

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
    // Each three-register form as the interpreter runs its word: a in rs and
    // b in rt, except the variable shifts, whose value is rt and amount rs.
    struct R3 {
        uint32_t funct;
        bool shift;
    };
    const std::map<std::string, R3> forms = {
        {"addu", {0x21, false}},  {"subu", {0x23, false}},  {"sllv", {0x04, true}},  {"srlv", {0x06, true}},
        {"srav", {0x07, true}},   {"daddu", {0x2d, false}}, {"dsubu", {0x2f, false}}, {"dsllv", {0x14, true}},
        {"dsrlv", {0x16, true}},  {"dsrav", {0x17, true}},  {"slt", {0x2a, false}},   {"sltu", {0x2b, false}},
    };
    std::map<std::string, std::function<uint64_t(uint64_t, uint64_t)>> r3;
    for (const auto& [name, f] : forms) {
        r3[name] = [f = f](uint64_t a, uint64_t b) {
            constexpr uint32_t RS = 8, RT = 9, RD = 10;
            const uint32_t word = RS << 21 | RT << 16 | RD << 11 | f.funct;
            state = Cpu{};
            gpr(RS)->d[0] = f.shift ? b : a;
            gpr(RT)->d[0] = f.shift ? a : b;
            ps2::interp::exec(ps2::r5900::decode(0x00100000, word));
            return gpr(RD)->d[0];
        };
    }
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
