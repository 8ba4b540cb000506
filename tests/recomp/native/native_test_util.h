// Shared helpers of the assembler tests: a set-up Asm as the tool makes it,
// the code-file writer's finish of unrelaxed code, Capstone decoding into a
// canonical text, and executable mappings of finished code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "recomp/native/native.h"

namespace native_test {

using namespace recomp::native;

// An Asm of the target with the tool's memory settings (RAM import, code-page
// table) unless bare is set.
Asm make(int32_t arch = x64_win, bool bare = false);

// The bytes from position from to the end of the code.
std::vector<uint8_t> tail(const Asm& a, int64_t from);
std::string hex(const std::vector<uint8_t>& bytes);

// The code-file writer's tail without stubs or relaxation, so that positions
// stay those of emission: padding, the MXCSR constants, the import slots and
// every patch. Returns the code size (the offset of slot 0).
int64_t lay_out(Asm& a);

// Capstone's decoding of code[from, to) at code positions, one canonical line
// per instruction: "mnemonic op, op" with registers by name, immediates as
// 0x-hex of the operand's width, memory as [base+disp]:size (disp signed
// decimal; once finished [imp:NAME] for an import slot and [at:POS] for other
// RIP-relative operands, [rip+disp] before),
// branch targets as the code position. Bytes Capstone cannot decode add a
// test failure.
std::vector<std::string> decode(const Asm& a, int64_t from, int64_t to = -1, int64_t code_size = -1);
std::string decode_one(const Asm& a, int64_t from);

// The body of a function (after func_begin, up to and with func_end) that
// takes exact_div_sqrt of the state words at x and y into the words at z:
// the value, then 1 when it took the special-case label (else 0), and there
// Reg B (a quotient's sign).
void exact_div_sqrt_body(Asm& a, bool div, int32_t x, int32_t y, int32_t z);

// Finished code mapped read-execute, with each import slot bound.
struct Mapped {
    uint8_t* base = nullptr;
    size_t size = 0;
};
Mapped map_exec(Asm& a, const std::map<std::string, const void*>& bindings);
void unmap(Mapped& m);

// A test suite whose functions are emitted and mapped once, by build, for
// all its tests; Program holds the Mapped m.
template <class Program, Program (*build)()>
class Program_Suite : public testing::Test {
protected:
    static inline Program* p = nullptr;
    static void SetUpTestSuite() { p = new Program(build()); }
    static void TearDownTestSuite() {
        unmap(p->m);
        delete p;
        p = nullptr;
    }
};

}  // namespace native_test

// An import for generated code: zl_thunk_NAME checks the stack alignment at
// the call (counting misaligned calls), scribbles the caller's shadow space
// and the volatile r10/r11, and then jumps to the ms_abi body zl_body_NAME.
extern "C" int zl_misaligned_calls;
// A thunk's symbol and its alignment check of the call.
#define ZL_THUNK_START(sym)                              \
    ".text\n"                                            \
    ".globl " sym "\n"                                   \
    ".type " sym ", @function\n" sym ":\n"               \
    "  movq %rsp, %rax\n"                                \
    "  andq $15, %rax\n"                                 \
    "  cmpq $8, %rax\n"                                  \
    "  je 1f\n"                                          \
    "  incl zl_misaligned_calls(%rip)\n"                 \
    "1:\n"
#define ZL_THUNK(name)                                   \
    extern "C" void zl_thunk_##name();                   \
    asm(ZL_THUNK_START("zl_thunk_" #name)                \
        "  movq $-1, %rax\n"                             \
        "  movq %rax, 8(%rsp)\n"                         \
        "  movq %rax, 16(%rsp)\n"                        \
        "  movq %rax, 24(%rsp)\n"                        \
        "  movq %rax, 32(%rsp)\n"                        \
        "  movq %rax, %r10\n"                            \
        "  movq %rax, %r11\n"                            \
        "  jmp zl_body_" #name "\n");

// The same import for x64_sysv code: zl_sthunk_NAME checks the alignment,
// hands the System V arguments (at most three) to the ms_abi body
// zl_body_NAME and, after it, scribbles every register System V lets a
// callee change but rax: rcx, rdx, rsi, rdi, r8-r11 and xmm0-xmm15.
#define ZL_THUNK_SYSV(name)                                                                      \
    extern "C" void zl_sthunk_##name();                                                          \
    asm(ZL_THUNK_START("zl_sthunk_" #name)                                                       \
        "  subq $40, %rsp\n"                                                                     \
        "  movq %rdx, %r8\n"                                                                     \
        "  movq %rsi, %rdx\n"                                                                    \
        "  movq %rdi, %rcx\n"                                                                    \
        "  call zl_body_" #name "\n"                                                             \
        "  addq $40, %rsp\n"                                                                     \
        "  movq $-1, %rcx\n  movq $-1, %rdx\n  movq $-1, %rsi\n  movq $-1, %rdi\n"               \
        "  movq $-1, %r8\n  movq $-1, %r9\n  movq $-1, %r10\n  movq $-1, %r11\n"                 \
        "  pcmpeqd %xmm0, %xmm0\n  pcmpeqd %xmm1, %xmm1\n  pcmpeqd %xmm2, %xmm2\n"               \
        "  pcmpeqd %xmm3, %xmm3\n  pcmpeqd %xmm4, %xmm4\n  pcmpeqd %xmm5, %xmm5\n"               \
        "  pcmpeqd %xmm6, %xmm6\n  pcmpeqd %xmm7, %xmm7\n  pcmpeqd %xmm8, %xmm8\n"               \
        "  pcmpeqd %xmm9, %xmm9\n  pcmpeqd %xmm10, %xmm10\n  pcmpeqd %xmm11, %xmm11\n"           \
        "  pcmpeqd %xmm12, %xmm12\n  pcmpeqd %xmm13, %xmm13\n  pcmpeqd %xmm14, %xmm14\n"         \
        "  pcmpeqd %xmm15, %xmm15\n"                                                             \
        "  ret\n");
