/* Memory layout: vector table at the start of flash, then code and constants;
   the 256-byte main stack at the start of SRAM, static data after it. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

__STACK_SIZE = 0x100;

ENTRY(ResetISR)

SECTIONS
{
    .intvecs 0x00000000 :
    {
        KEEP(*(.intvecs))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    /* Exception-index tables; empty without exceptions, kept in flash. */
    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > FLASH

    .stack (NOLOAD) : ALIGN(8)
    {
        . = . + __STACK_SIZE;
    } > SRAM
    __STACK_TOP = ADDR(.stack) + SIZEOF(.stack);

    .data : ALIGN(4)
    {
        __data_start__ = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end__ = .;
    } > SRAM AT > FLASH
    __data_load__ = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start__ = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > SRAM

    ASSERT(ADDR(.stack) == 0x20000000, "the stack must start SRAM")
    ASSERT(__STACK_TOP == 0x20000100, "the stack must end at 0x20000100")
    ASSERT(SIZEOF(.intvecs) == 620, "the vector table must be 155 words")

    /* Start-up runs no constructors: every static is constant-initialised. */
    .init_array :
    {
        *(.preinit_array* .init_array* .fini_array*)
    } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "static data must not need constructors")
}
