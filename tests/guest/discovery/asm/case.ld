/* Layout of the hand-written discovery cases: code at the usual load
   address, data after it, nothing else. */
ENTRY(_start)
SECTIONS
{
  . = 0x00100000;
  .text : { *(.text .text.*) }
  . = ALIGN(16);
  .data : { *(.rodata .rodata.*) *(.data .data.*) }
  /DISCARD/ : { *(.comment) *(.pdr) *(.note*) *(.gnu.attributes) *(.reginfo) *(.MIPS.abiflags) }
}
