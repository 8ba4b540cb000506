/* One loadable segment from address 0 (or the -Ttext address): code and
   read-only data, then data, then bss. */
ENTRY(_start)
SECTIONS {
  .text : { *(.text .text.*) *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.sdata .sdata.*) }
  .bss : { *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) *(.note*) *(.mdebug*) }
}
