// What guest memory access and its slow-path stubs share: the width rules,
// the RAM window test, the routine call and the x86-64 forms that both the
// inline path and the stub bodies emit.
#pragma once

#include "recomp/native/native.h"

namespace recomp::native {

// An access's size in bytes; the narrow widths (8 to 32 bits) carry their
// value in a register, the wide ones (64, 128) in a state field that the
// routine finds by the descriptor's immediate.
uint32_t width_bytes(Width w);
bool narrow_width(Width w);
// The RAM window by the access's first byte (the guard bytes after RAM take
// the rest of a wide access): jumps to outside unless eax holds a RAM
// address, and folds eax to its RAM offset where the mask leaves mirror bits.
void x64_ram_window(Asm& a, Label outside);
// Calls the access's runtime routine with its charge: narrow loads take the
// address alone (extended to 64 bits where asked), the rest the address and
// the value or the immediate in Reg B.
void call_routine(Asm& a, const Access& d);
// The load of an access from [r15 + index]: the instruction that reads guest
// memory, then (64- and 128-bit accesses) the write of the field.
void x64_ram_read(Asm& a, const Access& d, int index);
void x64_ram_to_field(Asm& a, const Access& d);
// What a store (or an unaligned shape) tests before it touches RAM in place:
// each watch byte (to routine), the RAM window and the code-page byte (to
// not_ram), leaving the RAM offset in rcx. Uses rcx, rdx and r11. An
// inline store's own tests (in_place) leave the offset in eax instead.
void x64_ram_tests(Asm& a, const Access& d, Label routine, Label not_ram, bool in_place = false);
// The store of an access's value (r10, or the field) to [r15 + index].
void x64_ram_store(Asm& a, const Access& d, int index = 1 /* rcx */);
// The stub bodies' RAM mirror fold (a mirror continues in RAM, anything
// else goes to not_mirror) and scratchpad test (Reg C = the offset in the
// scratchpad; an access whose last byte lies past its end goes to routine).
bool has_mirrors(const Asm& a);
void mirror_fold(Asm& a, Label not_mirror);
void spr_test(Asm& a, uint32_t bytes, Label routine);
// Extends a routine's 32-bit result in rax to 64 bits.
void x64_ext64(Asm& a, bool is_signed);

}  // namespace recomp::native
