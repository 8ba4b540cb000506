// The native assembler: architecture-neutral operations that the R5900 and VU
// recompilers emit through, one state record (Asm) for the whole output file,
// the code buffer, labels with the branch records that the code-file writer
// patches, the runtime import table, the function frame, runtime calls, exits
// and cold paths.
//
// Every operation switches on the Asm's target. The x86-64 forms are built
// (x64_win, and the wide x64_sysv with its 64-bit state operations; both
// keep cached fields through cache_fields), the wasm32 forms (wasm*.cpp),
// and the AArch64 forms of the scalar, branch, call, frame, float and memory
// operations (a64.cpp); the AArch64 vector forms and the x64_sysv near
// functions, set_cached's four fields and shared routines stop with
// "native: ... not built yet" until they exist.
#pragma once

#include <cstddef>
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

// The lane-wise 128-bit operations, d = d op s; the numbers are fixed.
enum class Vop : uint8_t {
    Or, Add16, Sub32, Max16, Min16, Gt16, Nor, Zip_Lo8, Zip_Hi8, Zip_Lo64, Zip_Hi64, Zip_Lo16, Even8, Even16,
    And, Andn, Eq32, Fadd, Fsub, Fmul, Fdiv, Itof, Ftoi, Gt32, Xor, Sub8, Zip_Lo32, Zip_Hi32, Dup16, Adds16,
    Addu8, Add32, Addu32, Madd16, Sub16, Add8, Eq16, Zip_Hi16, Adds8, Subs8, Subs16, Addu16, Subu8, Subu16,
    Subu32, Adds32, Subs32, Gt8, Eq8, Max32, Min32, Abs16, Abs32, Even32, Min32p, Widen_Lo, Widen_Hi, Narrow,
    Fmul64, Lt64f, Andf, Orf, Xorf
};
constexpr int VOP_COUNT = 63;
const char* vop_name(Vop op);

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

// The access descriptor: one guest memory access that can leave the inline
// path. It is also the key under which slow-path stubs are shared, so two
// accesses share a stub exactly when every field is equal.
struct Access {
    std::string routine;     // the runtime memory routine, "ps2.rd32" ...
    uint8_t kind = 0;        // ACCESS_LOAD or ACCESS_STORE
    Width width = Width::B32;
    bool is_signed = false;  // a load sign-extends (B8, B16, B32)
    bool ext64 = false;      // a load's result is extended to 64 bits (wide Asm only)
    int32_t field = 0;       // state offset of the 64/128-bit value, or the GPR of an unaligned access
    uint32_t imm = 0;        // handed to the routine in Reg B
    bool store_zero = false; // a 64/128-bit store writes zeros instead of the field
    std::string base;        // import whose field is the value; empty for a state field
    uint8_t shape = 0;       // 0, or SHAPE_LWL .. SHAPE_SDR
    int32_t charge = 0;      // the current instruction's cycle charge
    uint8_t dest = 0;        // 0 = Reg A; k = the cache register whose number is k - 1
    bool operator==(const Access&) const = default;
};
constexpr uint8_t ACCESS_LOAD = 0;
constexpr uint8_t ACCESS_STORE = 1;
// Unaligned shapes, in the order of their runtime routines.
constexpr uint8_t SHAPE_LWL = 1, SHAPE_LWR = 2, SHAPE_LDL = 3, SHAPE_LDR = 4;
constexpr uint8_t SHAPE_SWL = 5, SHAPE_SWR = 6, SHAPE_SDL = 7, SHAPE_SDR = 8;

// A shared slow-path stub: the descriptor (on x86-64 with charge 0, since
// each use pushes its own charge), its label and the state bias its body is
// emitted with.
struct Slow_Entry {
    Label label;
    Access access;
    int32_t bias;
    int32_t set = 0;  // AArch64: the cached-field set its runtime call writes back and reloads
};

// An x86-64 use of a stub with its own charge and cached-field set; its label
// pushes the variant word set << 17 | charge before entering the body.
struct Slow_Variant {
    int32_t entry;
    int32_t charge;
    int32_t set;
    Label label;
};
constexpr int SLOW_SET_SHIFT = 17;
// The highest field-set number that a variant word can carry.
constexpr int SET_MAX = (1 << (31 - SLOW_SET_SHIFT)) - 1;

// A direct fastmem load that may fault, with where execution resumes.
struct Fault_Site {
    int64_t start;
    int64_t end;
    Label recovery;
};

// A routine that x64_sysv functions call in place of emitting the same code
// at each use, emitted once per file for each distinct key (everything but
// the label) after the memory stubs. `saves` keeps the caller's caller-saved
// cache registers across the runtime calls the routine makes.
struct Shared {
    void (*gen)(Asm&, Label);
    bool saves;
    bool round_zero;
    std::string state_name;
    int32_t bias;
    int const_count;
    int32_t consts[4];
    Label label;
};

// A cold-path generator: emits straight-line code that ends by falling through.
using Cold_Gen = void (*)(Asm&);

// A narrow function's cached fields: rsi, rdi, r8, r9, rbp, r12 and r14;
// AArch64 adds x25-x28, which its prologue saves when a function uses them.
constexpr int CACHE_SLOTS = 7;
constexpr int A64_CACHE_SLOTS = 11;
constexpr int CACHE_SLOTS_MAX = A64_CACHE_SLOTS;

// One out-of-line path of the open function. A generator runs with the
// cached fields that were in force where the path was requested (a region
// of a function may keep other registers than the function's end), and
// reads its operand from the Asm's cold_arg.
struct Cold {
    Label entry;
    Label resume;
    Label call;    // -1 unless the path is only a near call of this label
    Cold_Gen gen;  // may be null
    uint32_t arg = 0;
    int cached_count = 0;
    uint32_t cached[CACHE_SLOTS_MAX] = {};
    int8_t cached_reg[CACHE_SLOTS_MAX] = {};
    int set = 0;
    int8_t addr_reg = -1;  // x86-64: moved into eax before the call (the access's address)
    uint16_t extend = 0;   // x86-64: host registers sign-extended from their low word first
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
// The bytes of one field-set routine in the write-back and reload tables.
constexpr int SET_ROUTINE_BYTES = 64;
constexpr uint32_t MXCSR_NEAREST = 0x1F80;  // all exceptions masked, round to nearest
constexpr uint32_t MXCSR_ZERO = 0xFFC0;     // masked, flush-to-zero, DAZ, toward zero

// ---------------------------------------------------------------------------
// wasm32 layout state. A wasm32 function is recorded as pieces (straight code,
// label binds, jumps, conditional branches) and structured into blocks and
// loops once it is complete; the module collects the finished bodies.
struct Piece {
    uint8_t kind;  // PIECE_* below
    Label label;
    int64_t start;
    int64_t end;
};
constexpr uint8_t PIECE_CODE = 0, PIECE_LABEL = 1, PIECE_JUMP = 2, PIECE_COND = 3;

// A call whose callee is a label: the position of its five-byte index field.
struct Call_Fixup {
    int64_t at;
    Label label;
};

struct Func_Type {
    uint8_t params[5] = {};
    uint8_t count = 0;
    uint8_t result = 0;  // a value type, or 0 for none
    bool operator==(const Func_Type&) const = default;
};

// How a wasm32 call of a runtime procedure passes its arguments.
struct Wasm_Sig {
    std::string name;
    uint8_t args;
    uint8_t result;  // 1: returns an i32
};

struct Wasm_Body {
    int64_t start;
    int64_t end;
    int32_t type;
};

// The cells and procedures that the shared call and jump routines use, by
// runtime import name; the defaults are the runner's.
struct Routine_Config {
    std::string state = "cpu.state";
    uint32_t cycles_offset = 0;
    uint32_t sp_offset = 32;
    std::string next_event = "cpu.next_event";
    std::string events_in_place = "kernel.events_in_place";
    std::string mod_flag = "cpu.mod_on";
    std::string depth = "cpu.wasm_depth";
    uint32_t depth_limit = 64;
    std::string fn_table = "cpu.fn_table";
    std::string text_lo = "cpu.text_lo";
    std::string exit_record = "cpu.native_exit";
    uint32_t exit_pc_offset = 4;
    uint32_t exit_target_offset = 8;
    uint32_t exit_call = 2;
    uint32_t exit_return = 3;
    std::string pend = "cpu.wasm_pend";
    std::string learned_entry = "ps2.learned_entry";
    std::string npending = "cpu.wasm_npending";
    std::string fast_calls = "cpu.wasm_fast_calls";
    std::string clean_returns = "cpu.flat_returns";
    uint32_t exit_jump = 0;
    std::string fast_jumps = "cpu.wasm_fast_jumps";
    std::string fall_events = "cpu.wasm_fall_events";
    std::string fall_mod = "cpu.wasm_fall_mod";
    std::string fall_depth = "cpu.wasm_fall_depth";
    std::string fall_nil = "cpu.wasm_fall_nil";
    bool operator==(const Routine_Config&) const = default;
};

struct Routine {
    Routine_Config config;
    Label label = -1;
    bool present = false;
};

struct Wasm_State {
    std::vector<Wasm_Sig> sigs;
    std::unordered_map<std::string, int32_t> sig_map;
    std::vector<Piece> pieces;
    int64_t piece_start = 0;
    std::unordered_map<Label, int64_t> bind_map;
    std::vector<Call_Fixup> calls;
    std::vector<Call_Fixup> module_calls;
    std::vector<uint8_t> code_section;
    std::vector<Wasm_Body> bodies;
    std::vector<Func_Type> types;
    bool in_func = false;
    bool func_ctx_only = false;
    int64_t func_count = 0;
    int64_t state_global = 0;
    int64_t set_start = 0;
    int64_t set_end = -1;
    int64_t stat_funcs = 0, stat_largest = 0, stat_largest_func = 0, stat_arms = 0, stat_arms_func = 0;
    int64_t stat_branches = 0, stat_dispatched = 0, stat_tee = 0;
    Routine call_routine;
    Routine jump_routine;
    // The guest register words (state offsets) the open function holds in
    // i32 locals, and those the next function opened will hold.
    std::vector<int32_t> held;
    std::vector<int32_t> held_next;
    uint64_t held_written = 0, held_written_next = 0;  // bit i: held word i is stored to
    // Guest registers (bit n) known to hold sign-extended 32-bit values
    // where the code being lowered runs.
    uint32_t sext_regs = 0;
};

// The settings code is emitted with for one function. Code emitted for no
// function or for many (the memory stubs, the shared routines) puts its own
// in place and gives the function's back, all as one copy.
struct Func_Settings {
    std::string state_name;
    int32_t bias = 0;
    // Bytes that rsp lies below the function's own frame where code runs
    // (0 in a function, a call and the stub's frame in a memory stub): the
    // context argument is read from the frame through it.
    int32_t ctx_depth = 0;
    bool round_zero = false;
    int near_depth = 0;
    int const_count = 0;
    int32_t consts[CONSTS_MAX] = {};
    // How many cached state fields are in force, and the field set they make.
    int cached_count = 0;
    int set = 0;
};

// The assembler state for one output file. Names are held by value, so an
// Asm never refers to strings that its caller may free.
struct Asm : Func_Settings {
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
    uint32_t cold_arg = 0;   // the operand of the cold path being emitted
    bool func_open = false;  // between func_begin and func_end
    bool fastmem = false;
    // Stores test RAM and the code-page byte in place and store there,
    // calling their stub only off that path.
    bool inline_stores = false;
    std::vector<Fault_Site> faults;
    // x64_sysv: the cache register that holds the next load's whole address
    // (a base with no displacement), which then indexes RAM in place of eax.
    int8_t load_index = -1;
    // Wide x86-64: host registers holding a guest register whose low word is
    // its 32-bit result and whose upper half still waits for the sign
    // extension; every path that may show the register in full extends it.
    uint16_t lazy_ext = 0;
    std::vector<Slow_Entry> slow;
    std::unordered_map<std::string, int32_t> slow_map;  // descriptor key -> entry index
    std::vector<Shared> shared;  // x64_sysv: the routines call_shared asked for
    std::vector<Slow_Variant> variants;
    std::unordered_map<std::string, Label> variant_map;  // {entry, charge, set} key -> label
    bool slow_pushed = false;  // the entry being emitted has pushing variants

    // Cached state fields: offsets in increasing order and the host register
    // of each (a wide Asm's are the cache registers by position; a narrow
    // x86-64 function's guest registers are given by cache_fields).
    uint32_t cached[CACHE_SLOTS_MAX] = {};
    int8_t cached_reg[CACHE_SLOTS_MAX] = {};
    bool cache_raw = false;     // the cache's own moves, which may address its fields
    // AArch64: x17 holds the address of ps2.spin_tick's word, loaded with
    // the cached fields (so again after every runtime call).
    bool a64_tick = false;
    // AArch64: the function caches fields in x25-x28, which its frame saves.
    bool a64_high = false;
    bool cache_pushes = false;  // the function saves rsi and rdi for its cached fields
    // The field sets of narrow functions: {offset, register} pairs, set n at
    // index n - 1.
    std::vector<std::vector<std::pair<int32_t, int8_t>>> set_list;
    std::unordered_map<std::string, int> set_map;
    bool wide = false;
    // The x64_sysv back end adds the field sets here.
    Label set_tables[2] = {-1, -1};  // the write-back and reload tables of the field sets
    bool slow_sets = false;          // some variant of the entry being emitted has a set

    int32_t wasm_cycles = -1;  // wasm32's 64-bit local field; -1 elsewhere
    std::string pin_name;
    std::string pin_biased;
    int32_t pin_bias = 0;
    int32_t charge = 0;       // cycle charge of the guest instruction being emitted
    int32_t cycle_field = 0;  // state offset of the cycle counter
    bool ctx_only = false;
    Label mxcsr_labels[2] = {-1, -1};  // the constants 0x1F80, 0xFFC0
    bool mxcsr_used = false;
    int64_t imp_in_reg = 0;  // index + 1 of the import whose address rdx holds
    std::string state_import;
    std::string state_biased;
    int32_t state_bias = 0;
    std::string near_state;
    Label tramp_label = -1;
    bool tramp_done = false;
    bool near_func = false;
    int64_t near_start = 0;
    std::vector<int64_t> aligns;
    std::vector<std::pair<int64_t, int64_t>> moves;  // {at, shift}
    std::vector<uint8_t> relax_state;                 // per branch while relaxing: RELAX_*
    Wasm_State wasm;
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
// The cached fields of a narrow x86-64 function (guest registers and the
// cycle counter), each in its own host register (rsi, rdi, r8, r9, rbp, r12
// or r14); sets a.set to the field set they make, so
// that a memory stub's runtime call writes them back and reloads them. An
// empty list ends the caching. No code is emitted.
void cache_fields(Asm& a, std::span<const std::pair<int32_t, int8_t>> fields);
// LDR or STR (MOV on x86-64) of a cache register from or to its 64-bit
// state field, allowed where other accesses to a cached field are refused.
void cache_move(Asm& a, int reg, int32_t offset, bool store);
// The host register that holds the 64-bit state field at offset, or -1.
int cached_field_reg(const Asm& a, int32_t offset);
// The write-back and reload tables of the narrow field sets, emitted once
// after the last stub.
void emit_set_tables(Asm& a);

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
Cold_Entry out_of_line(Asm& a, Cold_Gen gen, uint32_t arg = 0);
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
// Branches when the cycle counter has reached the next event time.
void br_event_due(Asm& a, Label label);
// Branches when the float bits in src are a denormal, an infinity or a NaN.
void br_double_zero(Asm& a, Reg src, Label label);

// ---------------------------------------------------------------------------
// Vector operations on the five Vregs. A 128-bit field is a state field (empty
// name, or the function's state import) at a 16-byte aligned offset, or a
// field of a named import. Several x86-64 forms use V2 and V3 as scratch.
void vec_op(Asm& a, Vop op, Vreg dst, Vreg src);
void vec_op_field(Asm& a, Vop op, Vreg dst, Vreg scratch, int32_t offset, std::string_view name);
void vec_load(Asm& a, Vreg vreg, int32_t offset, std::string_view name);
void vec_store(Asm& a, int32_t offset, Vreg vreg, std::string_view name);
void vec_mov(Asm& a, Vreg dst, Vreg src);
// sel: lane index i in byte i (0..3).
void vec_shuf32(Asm& a, Vreg dst, Vreg src, uint32_t sel);
// V1 = V0 with the halfwords of each 64-bit half reordered by sel.
void vec_shuf16(Asm& a, uint32_t sel);
// kind Shl, Shr or Sar; vec_shift16 works on V0.
void vec_shift16(Asm& a, Alu kind, uint32_t count);
void vec_shift32(Asm& a, Alu kind, Vreg vreg, uint32_t count);
void vec_splat_imp(Asm& a, Vreg vreg, std::string_view name, int32_t offset);
// The 128 bits at the import's address + Reg A.
void vec_imp_ldst(Asm& a, Vreg vreg, std::string_view name, bool store);
void vec_check(Asm& a, int32_t offset);
// Reg A = A / B (div) or sqrt(A) in single precision, computed through
// double; results with a biased exponent of 0 or 255 and above branch to
// label (for div with the quotient's sign in Reg B). Overwrites A, C, V0
// and V2, and for div also B, V1 and V3.
void exact_div_sqrt(Asm& a, Label label, bool div);

// ---------------------------------------------------------------------------
// Float and wide arithmetic on 32-bit Regs. The float operations overwrite
// xmm0 and xmm1; mul_wide and div_wide overwrite rax and rdx.
// kind: Fadd, Fsub, Fmul or Fdiv.
void float_op(Asm& a, Vop kind, Reg dst, Reg src);
void float_sqrt(Asm& a);
void float_from_int(Asm& a);
// Truncating; unordered and out-of-range values give 0x80000000.
void float_to_int(Asm& a);
// The 64-bit product of A and B: low word at lo, high word at hi.
void mul_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi);
// Quotient of A by B at lo, remainder at hi; the divisor is never 0, nor -1
// for a signed 0x80000000.
void div_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi);

// ---------------------------------------------------------------------------
// Guest memory access. The guest address is in Reg A; an 8- to 32-bit load
// returns in Reg A and a store takes its value from Reg B. Plain RAM loads are
// inline; everything else goes through a shared slow-path stub.
//
// Host memory safety: the inline RAM test and the stubs' RAM paths look only
// at an access's first byte, so an access of up to 16 bytes that starts in the
// last bytes of RAM runs into the guard bytes that the bus keeps after RAM
// (ps2::mem::GUARD_BYTES), never into other host memory. The scratchpad paths
// test the access's last byte and send anything that would cross the end to
// the runtime routine.
void load(Asm& a, Width width, bool is_signed, std::string_view routine, bool ext64);
void load_field(Asm& a, Width width, bool is_signed, std::string_view routine, int32_t field);
void load_state(Asm& a, Width width, int32_t field, uint32_t imm, std::string_view routine, std::string_view base);
void mem_call(Asm& a, Width width, std::string_view routine);
void mem_field(Asm& a, Width width, int32_t field, uint32_t imm, std::string_view routine, bool store_zero,
               std::string_view base);
void mem_load_field(Asm& a, uint8_t shape, int32_t field, uint32_t imm, std::string_view routine);
void wide_check(Asm& a, Width width, int32_t field, std::string_view base);
// A runtime call during which the cycle counter is advanced by the charge.
void call_charged(Asm& a, int32_t charge, std::string_view routine, std::initializer_list<Reg> args);
void call_label(Asm& a, Label label);

// Memory slow-path stubs: the label an inline access calls for its slow
// path, and the emission of every entry once the last function is done.
Label slow_path(Asm& a, const Access& access);
void emit_slow(Asm& a, int32_t entry, bool align);
void emit_slow_entries(Asm& a);
// The routines of call_shared, each once, in the order first asked for.
void emit_shared(Asm& a);

// ---------------------------------------------------------------------------
// wasm32: the entry pc, calls through the shared routines, and the module.
// The signature table of runtime calls, in IMPORT_PROCS order.
void wasm_set_sigs(Asm& a);
// Reg T = the entry pc argument of the function.
void entry_pc(Asm& a);
// Runs the function whose pc is in Reg T through the call routine and goes on
// at label when it returned cleanly to return_pc; otherwise leaves.
void inline_call(Asm& a, uint32_t return_pc, Label label);
// Leaves the function by running the function whose pc is in Reg T.
void inline_jump(Asm& a);
// Structures the open function into a body of the module.
void wasm_finalize(Asm& a);
// The whole module: native functions, slow stubs and the routines.
std::vector<uint8_t> wasm_finish(Asm& a);

// ---------------------------------------------------------------------------
// The native code file, native.bin. Little-endian, no padding between parts:
// a 14-word header (Blob_Header), the import names (u16 length and bytes
// each), the entries {guest address, code offset}, the 8-word records, the
// 3-word records, the spans of compiled VU programs {unit, kind, code offset,
// first range, range count}, the ranges {start byte address, word count,
// first pool word}, the pool of VU microcode words, the fault sites {code
// offset, recovery offset, length}, then the code followed by one zeroed
// 8-byte slot per import, which the runner fills with the bound addresses.
// Code offsets are relative to the start of the code part. The file's code
// relies on the guard bytes after guest RAM (see guest memory access above).
constexpr uint32_t BLOB_VERSION = 17;

struct Blob_Header {
    char magic[4];  // "LWKN"
    uint32_t version;
    uint32_t arch;
    uint32_t imports;
    uint32_t entries;
    uint32_t records8;
    uint32_t records3;
    uint32_t spans;
    uint32_t ranges;
    uint32_t pool_words;
    uint32_t code_bytes;  // the code plus the import slots
    uint32_t code_size;   // offset of the first import slot, a multiple of 16
    uint32_t fault_sites;
    uint32_t fast_mask;   // the RAM address mask when there are fault sites, else 0
};
static_assert(sizeof(Blob_Header) == 56);
static_assert(offsetof(Blob_Header, imports) == 12 && offsetof(Blob_Header, spans) == 28);
static_assert(offsetof(Blob_Header, code_bytes) == 40 && offsetof(Blob_Header, fast_mask) == 52);

struct Blob_Entry {
    uint32_t address;
    uint32_t pos;  // func_begin's result
};
struct Blob_Record8 {
    uint32_t words[7];
    uint32_t pos;
};
struct Blob_Record3 {
    uint32_t words[3];
};
struct Blob_Range {
    uint32_t start;  // byte address in the unit's micro memory
    std::vector<uint32_t> words;
};
struct Blob_Program {
    uint32_t unit;  // 0 VU0, 1 VU1
    uint32_t kind;  // always 0
    uint32_t pos;   // func_begin's result
    std::vector<Blob_Range> ranges;
};

// The pool of microcode words and each range's first word in it, ranges in
// program order.
struct Blob_Pool {
    std::vector<uint32_t> words;
    std::vector<uint32_t> index;
};
Blob_Pool blob_pool(std::span<const Blob_Program> programs);

// Relaxation of x86-64 jumps: the position map and the two passes.
constexpr uint8_t RELAX_FIXED = 0, RELAX_SHORT = 1, RELAX_DROPPED = 2;
void x64_move(Asm& a, int64_t at, int64_t shift);
int64_t x64_moved(const Asm& a, int64_t position);
void x64_relax_drops(Asm& a);
void x64_relax(Asm& a);
// The tail of the code: padding, the MXCSR constants and the import slots;
// returns the code size (the offset of slot 0). resolve then patches every
// branch and import reference.
int64_t finish(Asm& a);
void resolve(Asm& a, int64_t code_size);

std::vector<uint8_t> make_blob(Asm& a, std::span<const Blob_Entry> entries, std::span<const Blob_Record8> records8,
                               std::span<const Blob_Program> programs, std::span<const Blob_Record3> records3);
struct Blob_Written {
    bool ok;
    int64_t code_bytes;
};
Blob_Written write_blob(const std::string& path, Asm& a, std::span<const Blob_Entry> entries,
                        std::span<const Blob_Record8> records8, std::span<const Blob_Program> programs,
                        std::span<const Blob_Record3> records3);

// ---------------------------------------------------------------------------
// Runtime import names: the contract between the tool and the runner.

// A runtime procedure: its u32 argument count and whether it returns a value
// in Reg A. The table's order is also the wasm32 signature order.
struct Import_Proc {
    std::string_view name;
    uint8_t args;
    bool result;
};
constexpr int IMPORT_PROC_COUNT = 76;
extern const Import_Proc IMPORT_PROCS[IMPORT_PROC_COUNT];
// The procedure of that name, or null.
const Import_Proc* import_proc(std::string_view name);

// The data cells that emitted code addresses.
constexpr int IMPORT_CELL_COUNT = 39;
extern const std::string_view* const IMPORT_CELLS;

// The per-unit names of compiled VU code, VU0 then VU1; empty where the unit
// has no such name.
enum class Imp : uint8_t {
    Vf, Mem, Upper, Lower, Pair, Wait, Xgkick, Kick_Store, Top, Itop, Call_Micro, Cmsar, Run_Pc, Run_Budget,
    Scratch, Branch_Vi
};
constexpr int VU_IMP_COUNT = 16;
std::string_view vu_import(uint32_t unit, Imp which);

// The marker of the hooked-address set, import 0 of a file built for mods.
std::string mod_hooks_name(uint64_t hash);

}  // namespace recomp::native
