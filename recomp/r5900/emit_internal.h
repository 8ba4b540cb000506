// What the source-text files of the R5900 recompiler share: the spelling of
// every construct of the generated C++ (one table, so that each construct is
// written in one place), the operand texts and the instruction text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "recomp/r5900/r5900.h"

namespace recomp::r5900 {

using Lines = std::vector<std::string>;

// The spelling of the generated text. Formats take core::fmt arguments;
// "%s" marks each hole.
struct Spelling {
    std::string_view header;           // first line of every generated file
    std::string_view include;          // the runtime header, by its import path
    std::string_view runtime_file;     // the runtime header's name below the import path
    std::string_view types;            // the runtime's integer, float and vector type names
    std::string_view alias;            // a runtime namespace under its own name
    std::string_view package_open;     // a package's namespace
    std::string_view package_close;
    std::string_view all_open;         // the namespace of the all file
    std::string_view all_close;
    std::string_view package_decl;     // the all file's view of a package's registration
    std::string_view register_head;    // the registration procedure
    std::string_view register_call;    // one entry's registration
    std::string_view register_inner;   // an interior entry: an ms_abi lambda into the body
    std::string_view func_head;        // a function without interior entries
    std::string_view func_entry;       // the entry procedure of a function with interior entries
    std::string_view func_body_head;   // its body procedure, which takes the start address
    std::string_view func_decl;        // the forward declaration of every function of a package
    std::string_view state_bind;       // c, the EE record
    std::string_view trace;            // the trace call
    std::string_view event_poll;       // the event line
    std::string_view pc_init;          // the block pc
    std::string_view loop_open;
    std::string_view switch_open;
    std::string_view case_label;
    std::string_view default_label;
    std::string_view fallthrough;
    std::string_view continue_stmt;
    std::string_view return_stmt;
    std::string_view bracket_close;
    std::string_view test_bind;        // t of a branch condition
    std::string_view target_bind;      // t of a register jump
    std::string_view skip_open;
    std::string_view always_bind;      // t of a branch that is always taken
    std::string_view always_open;      // its skip: a plain block, so the host compiler sees the jump
    std::string_view call_reg_open;
    std::string_view unwind_test;
    std::string_view xor_op;           // the binary exclusive or
    std::string_view reinterpret;      // a bit pattern as another type of its size
    std::string_view shuffle;          // the lane shuffle of two vectors
};
extern const Spelling SPELL;

// The statement that marks a change for the idle-loop probe.
extern const char* const SPIN_DIRTY;

// Operand texts.
std::string reg_ref(uint32_t n);
std::string reg_u64(uint32_t n);
std::string reg_u32(uint32_t n);
std::string reg_i64(uint32_t n);
std::string hex32(uint32_t v);
std::string fpr_ref(uint32_t n);
std::string mem_addr(const Decoded& d);
// The read expression or the write format ("%s" for the value) of a VU0
// control register; empty when the register has none.
std::string vu0_ctrl_text(uint32_t n, bool read);

void put(Lines& out, std::string_view prefix, std::string_view text);
void set64(Lines& out, uint32_t r, std::string_view expr);
void set32(Lines& out, uint32_t r, std::string_view expr);

// The text of one instruction that is not a control transfer; true when it
// is a fallback to the runtime, which the caller counts.
bool emit_op(const Decoded& d, Lines& out);
bool emit_mmi(const Decoded& d, Lines& out);
// Whether a kind goes to emit_mmi.
bool mmi_kind(ps2::r5900::Op op);

// The branch condition of a Test item.
std::string branch_condition(const Decoded& d);

// The coverage order of two tally rows: a higher count first, then the keys
// by their bytes, a prefix first.
bool by_count(const std::pair<std::string, int64_t>& a, const std::pair<std::string, int64_t>& b);

}  // namespace recomp::r5900
