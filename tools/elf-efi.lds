/* Layout of an ELF link that tools/elf2efi.py turns into a PE32+ image: the
   first page is left to the PE headers, each kind of access starts a page of
   its own (the PE sections), and what only a dynamic linker reads comes after
   the image, where the converter drops it. */
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(0x1000);
  .rdata : { *(.rodata .rodata.* .srodata .srodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data .data.* .sdata .sdata.* .got .got.*) }
  .bss : { *(.sbss .sbss.* .bss .bss.* COMMON) }
  . = ALIGN(0x1000);
  .rela.dyn : { *(.rela.*) }
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.riscv.attributes) }
}
