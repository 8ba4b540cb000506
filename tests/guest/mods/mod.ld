/* A mod executable: everything in the mod region from its bottom, the hook
   and setting records loaded with the rest. */
OUTPUT_ARCH(mips)
ENTRY(mod_first)
SECTIONS {
  . = 0x0E000000;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.sdata .sdata.*) }
  .mod_settings : { KEEP(*(.mod_settings)) }
  .mod_hooks : { KEEP(*(.mod_hooks)) }
  .bss : { *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.mdebug.*) }
}
