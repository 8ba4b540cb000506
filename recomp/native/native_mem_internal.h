// What guest memory access and its slow-path stubs share: the access widths
// in bytes and the x86-64 forms that both the inline path and the stub
// bodies emit.
#pragma once

#include "recomp/native/native.h"

namespace recomp::native {

uint32_t width_bytes(Width w);
// The load of an access from [r15 + index]: the instruction that reads guest
// memory, then (64- and 128-bit accesses) the write of the field.
void x64_ram_read(Asm& a, const Access& d, int index);
void x64_ram_to_field(Asm& a, const Access& d);
// Extends a routine's 32-bit result in rax to 64 bits.
void x64_ext64(Asm& a, bool is_signed);

}  // namespace recomp::native
