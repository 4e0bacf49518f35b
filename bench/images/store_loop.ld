/* Section layout of the store-density loop; the memory comes from the
   script that includes this one (the board's or mps2-an386's). */
ENTRY(ResetISR)

SECTIONS
{
    .intvecs ORIGIN(FLASH) : { KEEP(*(.intvecs)) } > FLASH
    .text : { *(.text .text.*) *(.rodata .rodata.*) } > FLASH
    .benchsink ORIGIN(SRAM) (NOLOAD) : { KEEP(*(.benchsink)) } > SRAM
    g_benchIterations = ORIGIN(SRAM) + 0x100;
    __stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
}
