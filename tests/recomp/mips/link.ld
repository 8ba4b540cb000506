/* Test executables: code at 1 MiB as console games have it, then data and
   zero-filled data, and an optional section far outside the entry's region. */
ENTRY(_start)
SECTIONS
{
  . = 0x00100000;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.sdata*) }
  .bss : { *(.bss*) *(.sbss*) *(COMMON) }
  .packed 0x00180000 : { *(.packed) }
  .packed2 0x00190000 : { *(.packed2) }
  .far 0x20000000 : { *(.far) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) *(.mdebug*) }
}
