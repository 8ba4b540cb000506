/* Layout of the R5900 test programs: one loadable image at the address
   console executables usually start at, then .bss and a private stack. */
ENTRY(_start)

SECTIONS
{
  . = 0x00100000;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : {
    *(.data .data.*)
    *(.sdata .sdata.*)
  }
  . = ALIGN(16);
  .bss : {
    __bss_start = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  .stack (NOLOAD) : {
    . = ALIGN(16);
    . += 0x10000;
    _stack_top = .;
  }
  /DISCARD/ : { *(.comment) *(.pdr) *(.eh_frame*) *(.note*) *(.gnu.attributes) }
}
