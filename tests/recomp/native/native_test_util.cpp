/*
 * Turns an Asm's emitted bytes into text that a test can compare, or into memory that it can run.
 * Both uses go through lay_out first when imports matter: it fixes the code size, and import slot
 * i then lies 8 * i bytes past it. decode walks the bytes with Capstone and hands each instruction
 * to canon, which names those slots, while map_exec copies the code and fills the same slots with
 * real addresses. Decoding and mapping problems are reported as non-fatal test failures.
 */
#include "native_test_util.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "core/core.h"

int zl_misaligned_calls;

namespace native_test {

// Mask and size belong together: an address below 0x02000000 (32 MiB) has none of the mask's bits,
// so one AND tells RAM from the rest. Page shift 12 means one code-page entry per 4 KiB.
Asm make(int32_t arch, bool bare) {
    Asm a;
    asm_init(a, arch);
    if (!bare) {
        a.ram_import = "mem.ram";
        a.ram_mask = 0xFE000000;
        a.ram_size = 0x02000000;
        a.code_pages_import = "mem.code_pages";
        a.page_shift = 12;
    }
    return a;
}

std::vector<uint8_t> tail(const Asm& a, int64_t from) {
    return std::vector<uint8_t>(a.code.begin() + from, a.code.end());
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += core::fmt("%02X", b);
    }
    return s;
}

int64_t lay_out(Asm& a) {
    const int64_t code_size = finish(a);
    // resolve needs the final code size, because the import slots are addressed from it, so finish
    // has to run first.
    resolve(a, code_size);
    return code_size;
}

static std::string hex_of(uint64_t v, int size) {
    // Cuts a sign-extended immediate to its operand width: -1 of size 1 prints as 0xff. Size 8 is
    // left out because a shift by 64 is undefined.
    if (size > 0 && size < 8) v &= (uint64_t(1) << (8 * size)) - 1;
    return core::fmt("0x%x", v);
}

static std::string canon(csh h, const cs_insn& in, const Asm& a, int64_t code_size) {
    std::string s = in.mnemonic;
    const cs_x86& x = in.detail->x86;
    const bool relative = cs_insn_group(h, &in, CS_GRP_JUMP) || cs_insn_group(h, &in, CS_GRP_CALL);
    for (int i = 0; i < x.op_count; i++) {
        const cs_x86_op& op = x.operands[i];
        s += i ? ", " : " ";
        if (op.type == X86_OP_REG) {
            s += cs_reg_name(h, op.reg);
        } else if (op.type == X86_OP_IMM) {
            s += relative ? core::fmt("%v", op.imm) : hex_of(uint64_t(op.imm), op.size);
        } else if (op.type == X86_OP_MEM) {
            if (op.mem.base == X86_REG_RIP) {
                // RIP-relative operands count from the next instruction. With code size 64, an
                // absolute position of 80 is 16 bytes into the slots, so it names import 2.
                const int64_t abs = int64_t(in.address) + in.size + op.mem.disp;
                const int64_t slot = code_size >= 0 ? (abs - code_size) : -1;
                if (code_size >= 0 && slot >= 0 && slot % 8 == 0 && size_t(slot / 8) < a.imp_names.size())
                    s += "[imp:" + a.imp_names[size_t(slot / 8)] + "]";
                else if (code_size >= 0)
                    s += core::fmt("[at:%d]", abs);
                else
                    s += core::fmt("[rip%+d]", op.mem.disp);
            } else {
                s += "[";
                if (op.mem.base != X86_REG_INVALID) s += cs_reg_name(h, op.mem.base);
                if (op.mem.index != X86_REG_INVALID) s += core::fmt("+%s*%d", cs_reg_name(h, op.mem.index), op.mem.scale);
                s += core::fmt("%+d]", op.mem.disp);
            }
            s += core::fmt(":%d", op.size);
        }
    }
    return s;
}

std::vector<std::string> decode(const Asm& a, int64_t from, int64_t to, int64_t code_size) {
    if (to < 0) to = code_size >= 0 ? code_size : code_pos(a);
    std::vector<std::string> out;
    csh h;
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &h) != CS_ERR_OK) {
        ADD_FAILURE() << "capstone does not open";
        return out;
    }
    // Detail must be on before cs_malloc, which allocates the operand detail that canon reads only
    // when the option is set.
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    const uint8_t* p = a.code.data() + from;
    size_t left = size_t(to - from);
    uint64_t address = uint64_t(from);
    cs_insn* in = cs_malloc(h);
    while (left > 0) {
        if (!cs_disasm_iter(h, &p, &left, &address, in)) {
            ADD_FAILURE() << "capstone cannot decode the bytes at " << address << ": "
                          << hex(std::vector<uint8_t>(p, p + std::min<size_t>(left, 8)));
            break;
        }
        out.push_back(canon(h, *in, a, code_size));
    }
    cs_free(in, 1);
    cs_close(&h);
    return out;
}

std::string decode_one(const Asm& a, int64_t from) {
    auto lines = decode(a, from);
    EXPECT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    return lines.empty() ? "" : lines[0];
}

Mapped map_exec(Asm& a, const std::map<std::string, const void*>& bindings) {
    const int64_t code_size = lay_out(a);
    Mapped m;
    m.size = (a.code.size() + 4095) & ~size_t(4095);
    // Mapped writable for the copy and the slot fill; mprotect below trades write for execute once
    // both are done.
    void* p = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        ADD_FAILURE() << "mmap failed";
        return {};
    }
    m.base = static_cast<uint8_t*>(p);
    std::memcpy(m.base, a.code.data(), a.code.size());
    for (size_t i = 0; i < a.imp_names.size(); i++) {
        const std::string& name = a.imp_names[i];
        // An import may be named NAME+OFFSET with a decimal offset: "vu.vf+32" without its own
        // binding takes the address bound to "vu.vf" plus 32. An exact binding wins.
        const size_t plus = name.rfind('+');
        uint64_t address = 0;
        auto it = bindings.find(name);
        if (it != bindings.end()) {
            address = uint64_t(it->second);
        } else if (plus != std::string::npos && bindings.count(name.substr(0, plus))) {
            address = uint64_t(bindings.at(name.substr(0, plus))) + std::stoull(name.substr(plus + 1));
        } else {
            ADD_FAILURE() << "no binding for import " << name;
        }
        std::memcpy(m.base + code_size + 8 * int64_t(i), &address, 8);
    }
    if (mprotect(m.base, m.size, PROT_READ | PROT_EXEC) != 0) ADD_FAILURE() << "mprotect failed";
    return m;
}

void unmap(Mapped& m) {
    if (m.base) munmap(m.base, m.size);
    m = {};
}

void exact_div_sqrt_body(Asm& a, bool div, int32_t x, int32_t y, int32_t z) {
    state_load32(a, Reg::A, x);
    state_load32(a, Reg::B, y);
    const Label special_case = new_label(a);
    exact_div_sqrt(a, special_case, div);
    state_store(a, z, Reg::A);
    state_store_imm(a, z + 4, 0);
    // Keeps the normal path out of the special case, which itself falls through into func_end.
    jmp(a, a.exit_label);
    bind(a, special_case);
    state_store_imm(a, z + 4, 1);
    state_store(a, z + 8, Reg::B);
    func_end(a, "");
}

}  // namespace native_test
