// What the native emission files of the R5900 recompiler share: the guest
// state offsets, the small register emitters, the 64-bit register
// operations and the per-kind lowering entry points.
//
// Register rule for every lowering procedure: Reg A, B, C and LD are scratch
// within one instruction and hold nothing from one item to the next; Reg T
// carries a branch condition or jump target across a delay slot and is never
// written here. A guest memory access that leaves the inline path keeps only
// what the slow path promises: rbx, rbp, r12-r15 (so Reg T and LD) and
// xmm0/xmm6-15 survive it, while rax holds a load's result and rcx, rdx,
// r8, r9, r10 (Reg B), r11 (Reg C) and xmm1-xmm5 do not. So no lowering may
// keep a value in Reg B or C, or in a vector register other than V0, across
// a load or store.
#pragma once

#include <string_view>

#include "ps2/cpu/cpu.h"
#include "recomp/native/native_a64.h"
#include "recomp/native/native_x64.h"
#include "recomp/r5900/r5900.h"

namespace recomp::r5900 {

using namespace recomp::native;
using ps2::r5900::Op;

// Offsets in the Cpu record.
constexpr int32_t CYCLES_OFFSET = 0;
constexpr int32_t UNWINDING_OFFSET = 16;
constexpr int32_t HI_OFFSET = 544;  // HI1 8 bytes above
constexpr int32_t LO_OFFSET = 560;  // LO1 8 bytes above
constexpr int32_t SA_OFFSET = 576;
constexpr int32_t FCR31_OFFSET = 712;
static_assert(offsetof(ps2::cpu::Cpu, unwinding) == UNWINDING_OFFSET);
static_assert(offsetof(ps2::cpu::Cpu, hi) == HI_OFFSET && offsetof(ps2::cpu::Cpu, lo) == LO_OFFSET);
static_assert(offsetof(ps2::cpu::Cpu, sa) == SA_OFFSET && offsetof(ps2::cpu::Cpu, fcr31) == FCR31_OFFSET);

inline int32_t gpr_field(uint32_t n) { return int32_t(ps2::cpu::gpr_offset(n)); }
inline int32_t fpr_field(uint32_t n) { return int32_t(ps2::cpu::fpr_offset(n)); }
inline int32_t cop0_field(uint32_t n) { return int32_t(ps2::cpu::cop0_offset(n)); }
inline int32_t simm(const Decoded& d) { return ps2::r5900::imm_signed(d.imm); }

// ---------------------------------------------------------------------------
// Small emitters of the instruction lowering.
void gpr_load_word(Asm& a, Reg reg, uint32_t n, int w);
// Whether n is known to hold a sign-extended 32-bit value (wasm32's
// sext_regs; r0 always).
bool gpr_known_sext(const Asm& a, uint32_t n);
void gpr_set32(Asm& a, uint32_t n);   // n = Reg A sign-extended (Reg A changes)
void hilo_extend(Asm& a, int pipe);
void call_imm(Asm& a, std::string_view name, uint32_t imm);

// ---------------------------------------------------------------------------
// 64-bit GPR operations. A register pair is Reg B (low word) and Reg LD
// (high word). These work on the two 32-bit words of a register on every
// target; the wide (x64_sysv) Asm takes its own forms where they differ.
void gpr_lt64_pair(Asm& a, uint32_t rs, bool is_signed);  // Reg A = rs < pair; uses C, overwrites LD
void gpr_cmp64(Asm& a, Cond cc, uint32_t x, uint32_t y);  // Reg T = x cc y, 64-bit

// ---------------------------------------------------------------------------
// Instruction lowering: true when the instruction was emitted (or needs no
// code), false when it is left to the runtime's interpreter.
bool native_op(Asm& a, const Decoded& d);
// The kind groups that lower through their own procedures: COP1 (MFC1 to
// CVT_S_W without the branches), the multimedia group (PLZCW, PMFHL to
// PEXCW), and the multiply and divide kinds of both pipelines.
bool native_cop1(Asm& a, const Decoded& d);
bool native_mmi(Asm& a, const Decoded& d);
bool native_mul(Asm& a, const Decoded& d);
bool native_div(Asm& a, const Decoded& d);

// ---------------------------------------------------------------------------
// Guest registers held in host registers for the length of a function.

// The function's cached guest registers {state field, host register}, and
// those of them that the instruction being lowered on the record has opened
// (written back and dropped from the cache until close).
struct Cache_Home {
    std::vector<std::pair<int32_t, int8_t>> fields;
    uint32_t open_mask = 0;
    void open(Asm& a, const Decoded& d);
    void close(Asm& a);
};
// The loop nests of a function (overlapping backward-jump ranges merged, in
// address order) and the region of an address: 1 + the index of the nest
// that holds it, or 0 outside every nest. Each region caches its own
// registers, chosen by choose_cached.
std::vector<std::pair<uint32_t, uint32_t>> loop_nests(const std::vector<Item>& items);
int region_of(const std::vector<std::pair<uint32_t, uint32_t>>& nests, uint32_t pc);
// With spin set the region leaves r12 (SPIN_REG) to the spin count.
Cache_Home choose_cached(const std::vector<Item>& items, const std::vector<std::pair<uint32_t, uint32_t>>& nests,
                         int region, bool arm64 = false, bool spin = false);
// x86-64: the register a loop nest keeps the spin count in (callee-saved,
// so the memory stubs' runtime calls keep it).
constexpr int SPIN_REG = 12;
// The kinds native_cached lowers, which call the runtime only for memory.
bool cached_kind(Op op);
// The lowering of the common kinds over cached registers or the record; false
// for a kind left to native_op (which must run with its registers opened).
bool native_cached(Asm& a, const Decoded& d);
// Every cache register whose sign extension waits (native_cached) extended:
// before anything but those kinds and the cycle charges.
void extend_all(Asm& a);
// extend_all but for the guest registers in the mask (bit n for register n).
void extend_all_but(Asm& a, uint32_t keep);
// At a loop head: the guest registers in the mask are taken as waiting for
// their sign extension.
void lazy_enter(Asm& a, uint32_t keep);
// The guest registers whose upper halves are dead at the loop head items[head]
// (a Block): on the straight run of instructions from it, each is written
// whole before anything but a low-word reader of the native lowering meets
// it. A jump to the head may leave such a register waiting for its
// extension, since the head takes it as waiting: on every other way in its
// value may differ from its extension only in bits nothing reads.
uint32_t low_word_head(const std::vector<Item>& items, size_t head);
// A branch test into Reg T; false for the kinds test() keeps (COP conditions).
bool cached_test(Asm& a, const Decoded& d);
// The 64-bit comparison of a branch kind (x cc y, x not r0); false for the
// COP conditions and where the outcome is known.
bool branch_compare(const Decoded& d, Cond& cc, uint32_t& x, uint32_t& y);
// A compare of the branch's operands and a jump to skip unless it is taken;
// false where branch_compare is.
bool skip_unless(Asm& a, const Decoded& d, Label skip);
// The common integer, shift, HI/LO, load and store kinds through the neutral
// operations on the record, for targets without cached registers (wasm32,
// AArch64); false for the other kinds.
bool native_narrow(Asm& a, const Decoded& d);
// The kinds native_narrow lowers.
bool narrow_kind(Op op);
// The registers (bit n for register n) that hold sign-extended 32-bit
// values after the narrow kind d, given those before.
uint32_t narrow_sext_after(const Decoded& d, uint32_t sext);
// The AArch64 forms of the common integer kinds and loads on the record's
// doublewords; false for the other kinds (which go to native_narrow).
bool native_a64(Asm& a, const Decoded& d);
// The kinds native_a64 lowers over cached registers (the others are lowered
// on the record with their registers written back and reloaded).
bool a64_cached_kind(Op op);
// Reg T = the low word of guest register n; guest register n = the value
// (zero-extended): Target and Link items over cached registers.
void a64_target(Asm& a, uint32_t n);
void a64_link(Asm& a, uint32_t n, uint32_t value);
// skip_unless on AArch64: the compare and the inverted B.cond (or CBZ/CBNZ).
bool a64_skip_unless(Asm& a, const Decoded& d, Label skip);
// The idle-loop count at a short backward jump on AArch64: ps2.spin_tick
// goes down by one, and the probe is called when it reaches zero; with a
// loop label (not -1) the count's branch goes there unless it reached zero.
void a64_spin_tick(Asm& a, Label probe, Label loop);
// Reg T = 1 when the branch is taken, else 0, on the record.
void branch_test(Asm& a, const Decoded& d);
// The interpreter's fallback for one instruction, counted in the tally.
void interp_fallback(Asm& a, Tally& tally, const Decoded& d);
// The item walk that the targets' function emitters share: a label per
// block, the open brackets, and the kinds every target emits alike (Block,
// Cycles, Test, Link, Skip, Target, Merge). Each target emits the kinds whose
// control flow is its own and passes the rest to walk_item.
struct Walk_Regions;  // the x86-64 targets' cached-register regions
struct Item_Walk {
    Asm& a;
    Tally& tally;
    std::unordered_map<uint32_t, Label> blocks{};
    std::vector<uint32_t> block_addresses{};  // ascending
    Label current = -1;                       // the block being emitted
    bool falls = false;                       // the code emitted so far runs on
    std::vector<Label> stack{};               // open brackets; -1 binds nothing
    Label dispatch = -1;
    Walk_Regions* regions = nullptr;
};
void walk_labels(Item_Walk& w, const std::vector<Item>& items);
void walk_item(Item_Walk& w, const Item& it);
// The tail of a register jump: on to the block dispatch.
void walk_dispatch(Item_Walk& w);
// After the last item: every bracket closed; code still running on goes to
// its block's label, as before a block it does not fall into.
void walk_end(Item_Walk& w, uint32_t entry);
// native_func on wasm32: exact lowering, the entry set and exits through the
// exit record.
std::vector<uint64_t> native_func_wasm(Asm& a, const recomp::mips::Func& func, const std::vector<uint32_t>& entries,
                                       int cycles_per_insn, Tally& tally);
// Whether the instruction may write register n (true for kinds that
// native_cached does not lower).
bool writes_gpr(const Decoded& d, uint32_t n);
// Reg T = the low word of register n.
void cached_target(Asm& a, uint32_t n);
// Register n = value, zero-extended.
void cached_link(Asm& a, uint32_t n, uint32_t value);

}  // namespace recomp::r5900
