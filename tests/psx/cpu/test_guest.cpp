// Cross-compiled MIPS I programs in the interpreter: the result table must
// equal, byte for byte, what the same code built as a Linux program prints
// under qemu-mipsel. Seeded random instruction streams go through both too,
// written straight into a static Linux executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "tests/guest/host_tool.h"
#include "tests/psx/cpu/r3000_fixture.h"

namespace {

using namespace r3000_test;

TEST(Guest, MipsIProgramMatchesQemuByteForByte) {
    ASSERT_EQ(std::system("command -v qemu-mipsel >/dev/null"), 0) << "qemu-user is required (scripts/setup.sh)";
    // The program's exit status is its result count, so only the output tells.
    int status = 0;
    const std::string want = zl_test::run_tool("qemu-mipsel '" + guest_path("r3000_ops_linux") + "'", &status);
    ASSERT_GT(want.size(), 16000u) << "qemu gave no result table";

    reset();
    Program p = load(guest_path("r3000_ops"));
    ASSERT_EQ(p.error, "");
    const uint32_t main_addr = symbol(p, "main");
    ASSERT_NE(main_addr, 0u);
    const uint32_t n = call(main_addr);
    ASSERT_EQ(size_t(n) * 4, want.size());
    const uint8_t* got = psx::cpu::ram + (symbol(p, "results") & 0x1FFFFF);
    for (size_t k = 0; k < want.size(); k += 4) {
        uint32_t a, b;
        std::memcpy(&a, want.data() + k, 4);
        std::memcpy(&b, got + k, 4);
        ASSERT_EQ(b, a) << "result " << k / 4;
    }
    EXPECT_EQ(psx::cpu::state.r[31], int32_t(HOST_RA));
    EXPECT_EQ(psx::cpu::state.r[29], int32_t(STACK_TOP));
}


// A seeded random stream of MIPS I integer instructions: immediates of every
// kind, register ALU and shifts, multiply and divide with HI and LO, loads
// and stores of every width (the unaligned pairs too) into a data block, and
// forward branches of every condition with their delay slots. After every
// block of BLOCK instructions the registers, HI and LO are stored; at the end
// the data block and the stored table are the program's answer. The stream
// avoids what qemu's MIPS32 core does differently from the console (ADD, ADDI
// and SUB trap on overflow there, divisors are made odd so none is zero).
struct Random_Program {
    static constexpr uint32_t BLOCK = 24, DATA_BYTES = 256, DUMP_BYTES = 27 * 4;
    static constexpr uint32_t K0 = 26, K1 = 27, GP = 28;
    std::vector<uint32_t> body;  // between the set-up of k0 and gp and the end
    std::vector<uint8_t> data;
    uint32_t blocks = 0;

    static uint32_t r(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
        return r_type(funct, rs, rt, rd, sa);
    }
    static uint32_t i(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return i_type(op, rs, rt, imm); }

    Random_Program(uint32_t seed, uint32_t n_blocks) {
        std::mt19937 rng(seed);
        auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
        const uint32_t edges[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF8000, 0x00007FFF, 0x00008000,
                                  0xFFFF7FFF, 31, 32, 0x12345678};
        auto value = [&] { return pick(3) ? uint32_t(rng()) : edges[pick(std::size(edges))]; };
        const uint16_t imm_edges[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0xFFFE, 0x8001, 100};
        auto imm = [&] { return pick(2) ? uint32_t(rng() & 0xFFFF) : uint32_t(imm_edges[pick(std::size(imm_edges))]); };
        auto dst = [&] { return 1 + pick(25); };
        auto src = [&] { return pick(26); };
        data.resize(DATA_BYTES);
        for (uint8_t& b : data) b = uint8_t(rng());
        for (uint32_t reg = 1; reg <= 25; reg++) {
            uint32_t v = value();
            body.push_back(i(15, 0, reg, v >> 16));
            body.push_back(i(13, reg, reg, v & 0xFFFF));
        }
        body.push_back(r(17, 1, 0, 0));  // MTHI r1
        body.push_back(r(19, 2, 0, 0));  // MTLO r2
        // One instruction that is no transfer.
        auto plain = [&]() -> uint32_t {
            switch (pick(12)) {
            case 0:
            case 1: return i(9 + pick(7), src(), dst(), imm());  // ADDIU SLTI SLTIU ANDI ORI XORI LUI
            case 2:
            case 3: {
                const uint32_t f[] = {33, 35, 36, 37, 38, 39, 42, 43};  // ADDU SUBU AND OR XOR NOR SLT SLTU
                return r(f[pick(8)], src(), src(), dst());
            }
            case 4: {
                const uint32_t f[] = {0, 2, 3};  // SLL SRL SRA
                return r(f[pick(3)], 0, src(), dst(), pick(32));
            }
            case 5: {
                const uint32_t f[] = {4, 6, 7};  // SLLV SRLV SRAV
                return r(f[pick(3)], src(), src(), dst());
            }
            case 6: return r(24 + pick(2), src(), src(), 0);                                    // MULT MULTU
            case 7: {
                const uint32_t f[] = {16, 17, 18, 19};  // MFHI MTHI MFLO MTLO
                uint32_t fn = f[pick(4)];
                return fn == 16 || fn == 18 ? r(fn, 0, 0, dst()) : r(fn, src(), 0, 0);
            }
            case 8: {  // loads, every width, the unaligned pair at any byte
                const uint32_t ops[] = {32, 33, 34, 35, 36, 37, 38};  // LB LH LWL LW LBU LHU LWR
                uint32_t op = ops[pick(7)];
                uint32_t off = pick(DATA_BYTES - 3);
                if (op == 33 || op == 37) off &= ~1u;
                if (op == 35) off &= ~3u;
                return i(op, GP, dst(), off);
            }
            case 9: {
                const uint32_t ops[] = {40, 41, 42, 43, 46};  // SB SH SWL SW SWR
                uint32_t op = ops[pick(5)];
                uint32_t off = pick(DATA_BYTES - 3);
                if (op == 41) off &= ~1u;
                if (op == 43) off &= ~3u;
                return i(op, GP, src(), off);
            }
            default: return i(9 + pick(7), src(), dst(), imm());
            }
        };
        for (uint32_t b = 0; b < n_blocks; b++) {
            for (uint32_t n = 0; n < BLOCK;) {
                const uint32_t left = BLOCK - n;
                if (left >= 4 && pick(8) == 0) {
                    // A forward branch over 0 to 2 words after its delay slot.
                    const uint32_t skip = pick(3);
                    const uint32_t conds[] = {4, 5, 6, 7};  // BEQ BNE BLEZ BGTZ
                    if (pick(3) == 0) body.push_back(i(1, src(), pick(2), skip + 1));  // BLTZ BGEZ
                    else {
                        const uint32_t op = conds[pick(4)];  // BLEZ and BGTZ have rt 0
                        body.push_back(i(op, src(), op < 6 ? src() : 0, skip + 1));
                    }
                    for (uint32_t k = 0; k < skip + 1; k++) body.push_back(plain());
                    n += skip + 2;
                    continue;
                }
                uint32_t w = plain();
                if (pick(10) == 0) {  // a divide by an odd divisor
                    const uint32_t t = src();
                    body.push_back(i(13, t, K1, 1));
                    w = r(26 + pick(2), src(), K1, 0);
                    n++;
                }
                body.push_back(w);
                n++;
            }
            for (uint32_t reg = 1; reg <= 25; reg++) body.push_back(i(43, K0, reg, 4 * (reg - 1)));
            body.push_back(r(16, 0, 0, K1));
            body.push_back(i(43, K0, K1, 100));
            body.push_back(r(18, 0, 0, K1));
            body.push_back(i(43, K0, K1, 104));
            body.push_back(i(9, K0, K0, DUMP_BYTES));
        }
        blocks = n_blocks;
    }
    uint32_t answer_bytes() const { return DATA_BYTES + blocks * DUMP_BYTES; }
    // The whole code for a data block at data_at (the table follows it).
    std::vector<uint32_t> code(uint32_t data_at, const std::vector<uint32_t>& tail) const {
        const uint32_t table = data_at + DATA_BYTES;
        std::vector<uint32_t> w = {i(15, 0, GP, data_at >> 16), i(13, GP, GP, data_at & 0xFFFF),
                                   i(15, 0, K0, table >> 16), i(13, K0, K0, table & 0xFFFF)};
        w.insert(w.end(), body.begin(), body.end());
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    }
};

// A static MIPS32 little-endian Linux executable: one loadable segment with
// the code at base + 0x100 and the data block at data_at, writing the answer
// to standard output and exiting with 0.
std::vector<uint8_t> linux_executable(const Random_Program& p, uint32_t base, uint32_t data_at) {
    const uint32_t n = p.answer_bytes();
    const std::vector<uint32_t> tail = {
        i_type(9, 0, 2, 4004), i_type(9, 0, 4, 1),                                    // write(1,
        i_type(15, 0, 5, data_at >> 16), i_type(13, 5, 5, data_at & 0xFFFF),          //   answer,
        i_type(15, 0, 6, n >> 16), i_type(13, 6, 6, n & 0xFFFF), r_type(12, 0, 0, 0),  //   n)
        i_type(9, 0, 2, 4001), i_type(9, 0, 4, 0), r_type(12, 0, 0, 0),               // exit(0)
    };
    const std::vector<uint32_t> code = p.code(data_at, tail);
    std::vector<uint8_t> f(data_at - base + Random_Program::DATA_BYTES, 0);
    EXPECT_LE(0x100 + code.size() * 4, size_t(data_at - base));
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int k = 0; k < bytes; k++) f[at + size_t(k)] = uint8_t(v >> (8 * k));
    };
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(f.data(), ident, 16);
    put(16, 2, 2), put(18, 8, 2), put(20, 1, 4);                      // ET_EXEC, EM_MIPS, version
    put(24, base + 0x100, 4), put(28, 52, 4), put(32, 0, 4);          // entry, phoff, shoff
    put(36, 0x1000, 4), put(40, 52, 2), put(42, 32, 2), put(44, 1, 2); // o32, ehsize, phentsize, phnum
    put(52, 1, 4), put(56, 0, 4), put(60, base, 4), put(64, base, 4);  // PT_LOAD from offset 0
    put(68, uint32_t(f.size()), 4), put(72, uint32_t(f.size()) + n, 4), put(76, 7, 4), put(80, 0x1000, 4);
    std::memcpy(f.data() + 0x100, code.data(), code.size() * 4);
    std::memcpy(f.data() + (data_at - base), p.data.data(), p.data.size());
    return f;
}

TEST(Guest, SeededRandomInstructionStreamsMatchQemu) {
    ASSERT_EQ(std::system("command -v qemu-mipsel >/dev/null"), 0) << "qemu-user is required (scripts/setup.sh)";
    constexpr uint32_t RAM_CODE = 0x10000, RAM_DATA = 0x80000, ELF_BASE = 0x400000, ELF_DATA = 0x440000;
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Random_Program p(seed, 1000);
        const std::string path = testing::TempDir() + "r3000_random_" + std::to_string(getpid()) + ".elf";
        const std::vector<uint8_t> elf = linux_executable(p, ELF_BASE, ELF_DATA);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), std::streamsize(elf.size()));
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        int status = 0;
        const std::string want = zl_test::run_tool("qemu-mipsel '" + path + "'", &status);
        std::remove(path.c_str());
        ASSERT_EQ(status, 0);
        ASSERT_EQ(want.size(), size_t(p.answer_bytes()));

        reset();
        const std::vector<uint32_t> code = p.code(RAM_DATA, {JR_RA, NOP});
        std::memcpy(psx::cpu::ram + RAM_CODE, code.data(), code.size() * 4);
        std::memcpy(psx::cpu::ram + RAM_DATA, p.data.data(), p.data.size());
        call(RAM_CODE);
        const uint8_t* got = psx::cpu::ram + RAM_DATA;
        for (size_t k = 0; k < want.size(); k += 4) {
            uint32_t a, b;
            std::memcpy(&a, want.data() + k, 4);
            std::memcpy(&b, got + k, 4);
            if (a == b) continue;
            if (k < Random_Program::DATA_BYTES) {
                ADD_FAILURE() << "data byte " << k << ": " << std::hex << b << " where qemu has " << a;
                break;
            }
            const size_t d = (k - Random_Program::DATA_BYTES) / Random_Program::DUMP_BYTES;
            const size_t slot = (k - Random_Program::DATA_BYTES) % Random_Program::DUMP_BYTES / 4;
            ADD_FAILURE() << "block " << d << ", " << (slot < 25 ? "r" + std::to_string(slot + 1) : slot == 25 ? "hi" : "lo")
                          << ": " << std::hex << b << " where qemu has " << a;
            break;
        }
    }
}

}  // namespace
