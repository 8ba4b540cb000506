// The native assembler: architecture-neutral operations that the R5900 and VU
// recompilers emit through, one state record (Asm) for the whole output file,
// the code buffer, labels with the branch records that the code-file writer
// patches, the runtime import table, the function frame, runtime calls, exits
// and cold paths.
//
// Every operation switches on the Asm's target. The x86-64 forms are built
// (x64_win completely; x64_sysv where it shares them); the AArch64 and wasm32
// forms, and the wide x64_sysv paths (near functions, cached fields and field
// sets, shared routines, 64-bit state operations), stop with "native: ... not
// built yet" until their back ends exist.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace recomp::native {

// Targets (the arch field and the code file's target word).
enum Arch : int32_t {
    x64_sysv = 1,  // the only wide target
    x64_win = 2,
    arm64 = 3,
    wasm32 = 4,
};

// The five 32-bit virtual registers, fixed host registers for a whole function.
enum class Reg : uint8_t { A, B, C, T, LD };
constexpr int REG_COUNT = 5;

// The five 128-bit vector registers (xmm0-xmm4 on x86-64).
enum class Vreg : uint8_t { V0, V1, V2, V3, V4 };

// 32-bit comparisons, signed except Ltu and Geu.
enum class Cond : uint8_t { Eq, Ne, Lt, Ge, Le, Gt, Ltu, Geu };
constexpr int COND_COUNT = 8;

enum class Alu : uint8_t { Add, Sub, And, Or, Xor, Shl, Shr, Sar };
constexpr int ALU_COUNT = 8;

enum class Width : uint8_t { B8, B16, B32, B64, B128 };

// Why a native function hands control back to the runtime; kind word of the
// exit record cpu.native_exit {kind, pc, call target, value}.
enum class Exit : uint32_t { None = 0, Events = 1, Call = 2, Return = 3, Sys = 4, Eret = 5 };

// An index into the Asm's label table, numbered across the whole file.
using Label = int32_t;

// A code reference to a label (or, in imp_refs, to an import slot: label is
// then the import's index) that is patched once the layout is final.
struct Branch {
    int64_t at;     // code position of the field to patch
    int64_t label;  // target label, or import index
    uint8_t kind;   // BRANCH_* below
};
// x86-64: a rel32 that keeps its size (calls, RIP-relative operands).
constexpr uint8_t BRANCH_REL32 = 0;
constexpr uint8_t BRANCH_JMP = 1;     // rel32 of E9, may be shortened
constexpr uint8_t BRANCH_JCC = 2;     // rel32 of 0F 8x, may be shortened
constexpr uint8_t BRANCH_SHORT = 3;   // rel8 of a shortened jump
constexpr uint8_t BRANCH_A64_B = 4;   // AArch64 B or BL word
constexpr uint8_t BRANCH_A64_19 = 5;  // AArch64 B.cond, CBZ, CBNZ word
constexpr uint8_t BRANCH_A64_ADRP = 6;  // AArch64 ADRP + LDR of an import slot

struct Asm;

// A cold-path generator: emits straight-line code that ends by falling through.
using Cold_Gen = void (*)(Asm&);

// One out-of-line path of the open function.
struct Cold {
    Label entry;
    Label resume;
    Label call;    // -1 unless the path is only a near call of this label
    Cold_Gen gen;  // may be null
};

// What out_of_line gives back: where to branch to, and where to bind the
// continuation of the common path.
struct Cold_Entry {
    Label entry;
    Label resume;
};

// One entry of the memory watch list: a byte import and its test mask.
struct Watch {
    std::string name;
    uint8_t mask;
};

constexpr int CONSTS_MAX = 4;
constexpr int CACHED_MAX = 4;
constexpr uint32_t MXCSR_NEAREST = 0x1F80;  // all exceptions masked, round to nearest
constexpr uint32_t MXCSR_ZERO = 0xFFC0;     // masked, flush-to-zero, DAZ, toward zero

// The assembler state for one output file. Names are held by value, so an
// Asm never refers to strings that its caller may free.
struct Asm {
    int32_t arch = 0;
    std::vector<uint8_t> code;
    std::vector<int64_t> labels;  // -1 while unbound, else the code position
    std::vector<Branch> branches;
    std::vector<Branch> imp_refs;
    std::vector<std::string> imp_names;
    std::unordered_map<std::string, int64_t> imp_map;
    Label exit_label = -1;
    Label leave_label = -1;

    // Memory settings, fixed for the file by the generator.
    std::string ram_import;  // empty: no RAM import configured
    uint32_t ram_mask = 0;
    uint32_t ram_size = 0;
    std::string code_pages_import;
    uint32_t page_shift = 0;
    std::vector<Watch> watch;
    uint32_t mirror_mask = 0;
    uint32_t mirror_base = 0;
    std::string spr_import;
    uint32_t spr_mask = 0;
    uint32_t spr_base = 0;
    uint32_t spr_size = 0;

    std::vector<Cold> cold;
    // Guest memory access adds its fastmem switch, fault sites, slow-path stub
    // entries and variants here; the x64_sysv back end its shared routines.

    // Cached state fields (wide Asm only): offsets in increasing order.
    int cached_count = 0;
    uint32_t cached[CACHED_MAX] = {};
    bool wide = false;
    // The x64_sysv back end adds the field sets and their table labels here.
    int set = 0;

    int32_t wasm_cycles = -1;  // wasm32's 64-bit local field; -1 elsewhere
    std::string state_name;
    std::string pin_name;
    std::string pin_biased;
    int32_t pin_bias = 0;
    int32_t charge = 0;       // cycle charge of the guest instruction being emitted
    int32_t cycle_field = 0;  // state offset of the cycle counter
    bool ctx_only = false;
    bool round_zero = false;
    Label mxcsr_labels[2] = {-1, -1};  // the constants 0x1F80, 0xFFC0
    bool mxcsr_used = false;
    int32_t consts[CONSTS_MAX] = {};
    int const_count = 0;
    int near_depth = 0;
    int64_t imp_in_reg = 0;  // index + 1 of the import whose address rdx holds
    std::string state_import;
    std::string state_biased;
    int32_t state_bias = 0;
    int32_t bias = 0;
    std::string near_state;
    Label tramp_label = -1;
    bool tramp_done = false;
    bool near_func = false;
    int64_t near_start = 0;
    std::vector<int64_t> aligns;
    std::vector<std::pair<int64_t, int64_t>> moves;  // {at, shift}
};

// Sets up a fresh Asm for a target: wide for x64_sysv only, the near state
// "cpu.state" on x64_sysv, the wasm32 cycle local, and the biased state import
// "cpu.state+120". The generator fills the memory settings.
void asm_init(Asm& a, int32_t arch);
bool is_x64(const Asm& a);

// ---------------------------------------------------------------------------
// Code buffer and labels.
void emit8(Asm& a, uint8_t byte);
void emit32(Asm& a, uint32_t value);
uint32_t code_get32(const Asm& a, int64_t at);
void code_put32(Asm& a, int64_t at, uint32_t value);
int64_t code_pos(const Asm& a);

Label new_label(Asm& a);
void bind(Asm& a, Label label);
void align_code(Asm& a);
// x86-64 jmp (cc -1) or jcc (cc = condition nibble 0..15) to a label, always in
// its rel32 form; the code-file writer shortens the near ones.
void jump(Asm& a, int cc, Label label);
// Writes a branch record's field for a target position, by its kind.
void patch(Asm& a, const Branch& b, int64_t target);

// x86-64 condition nibble of a Cond.
int cond_cc(Cond cc);

// ---------------------------------------------------------------------------
// Imports, pinning, the state bias and cached fields.
int64_t imp(Asm& a, std::string_view name);
int64_t imp_biased(Asm& a, std::string_view name);
void state_bias(Asm& a, std::string_view biased_name);
void pin_import(Asm& a, std::string_view name);
void set_cached(Asm& a, std::span<const uint32_t> offsets);
void cache_sync(Asm& a, bool store);
void cache_sync_range(Asm& a, int32_t offset, int32_t length, bool store);

// ---------------------------------------------------------------------------
// Function frame.
int64_t func_begin(Asm& a, std::string_view state_name, bool round_zero, std::span<const int32_t> consts);
void func_end(Asm& a, std::string_view tail);
void near_begin(Asm& a);
void near_end(Asm& a);

// ---------------------------------------------------------------------------
// Calls, exits and cold paths. Calls take at most three Reg arguments; the
// context value the function received is passed after them.
void call_leave(Asm& a, std::optional<int32_t> test, std::string_view name, std::initializer_list<Reg> args = {});
void call_imp(Asm& a, std::string_view name, std::initializer_list<Reg> args = {});
void call_after(Asm& a, std::optional<int32_t> test);
void call_cold(Asm& a, std::string_view name, std::initializer_list<Reg> args = {});
void call_shared(Asm& a, void (*gen)(Asm&, Label), bool saves);
Cold_Entry out_of_line(Asm& a, Cold_Gen gen);
void leave_exit(Asm& a, Exit kind, uint32_t target);
void poll_events(Asm& a);
void search(Asm& a, std::span<const uint32_t> addresses, const std::unordered_map<uint32_t, Label>& labels,
            Label fallback);

// ---------------------------------------------------------------------------
// Scalar and state-field operations. A state field is a byte offset in Cpu.
void mov(Asm& a, Reg dst, Reg src);
void mov_imm(Asm& a, Reg dst, uint32_t imm);
void alu(Asm& a, Alu kind, Reg dst, Reg src);
void alu_imm(Asm& a, Alu kind, Reg dst, uint32_t imm);
void not32(Asm& a, Reg reg);
void cond(Asm& a, Cond cc, Reg x, Reg y);
// The immediate goes through Reg C, so x must not be C.
void cond_imm(Asm& a, Cond cc, Reg x, uint32_t imm);

void state_load32(Asm& a, Reg dst, int32_t offset);
void state_store(Asm& a, int32_t offset, Reg src);
void state_store_imm(Asm& a, int32_t offset, uint32_t imm);
void state_add64(Asm& a, int32_t offset, uint32_t imm, bool sub);
void state_store64(Asm& a, int32_t offset);
void state_alu64(Asm& a, Alu kind, int32_t offset);
void cond64_imm(Asm& a, Cond cc, Reg dst, Reg src, uint32_t imm);
void state_copy64(Asm& a, int32_t dst_offset, int32_t src_offset);

void imp_load(Asm& a, Reg dst, std::string_view name, int32_t offset, Width width, bool is_signed);
void imp_store(Asm& a, std::string_view name, Reg src, int32_t offset, Width width);

// ---------------------------------------------------------------------------
// Branches to labels of the current function.
void jmp(Asm& a, Label label);
void br_zero(Asm& a, Reg reg, Label label, bool nonzero);
void br_cmp_imm(Asm& a, Cond cc, Reg reg, uint32_t imm, Label label);
// Branches while the cycle counter is below the next event time.
void br_before_event(Asm& a, Label label);
// Branches when the float bits in src are a denormal, an infinity or a NaN.
void br_double_zero(Asm& a, Reg src, Label label);

}  // namespace recomp::native
