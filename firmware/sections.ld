/* Section layout shared by the product and the benchmark images: the vector
   table at the start of flash, then code and constants; the main stack at
   the start of SRAM, static data after it. Needs the symbols of memory.ld. */

ENTRY(ResetISR)

SECTIONS
{
    .intvecs ORIGIN(FLASH) :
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

    /* Start-up runs no constructors: every static is constant-initialised. */
    .init_array :
    {
        *(.preinit_array* .init_array* .fini_array*)
    } > FLASH
}

ASSERT(ADDR(.intvecs) == 0,
       "the vector table must be at address 0: the core reads the initial stack pointer and the reset handler from there")
ASSERT(SIZEOF(.intvecs) == __VECTOR_COUNT * 4,
       "the vector table must hold one word for each of the chip's exception numbers, no more and no fewer")
ASSERT(ADDR(.stack) == ORIGIN(SRAM),
       "the stack must be at the bottom of SRAM, so that an overflow runs off SRAM and faults instead of overwriting static data")
ASSERT(__STACK_SIZE % 8 == 0,
       "the stack size must keep the initial stack pointer 8-byte aligned, as the procedure call standard requires")
ASSERT(__data_start__ >= __STACK_TOP && __bss_start__ >= __STACK_TOP,
       "static data must come after the stack, never below it where an overflow would reach it")
ASSERT(SIZEOF(.init_array) == 0,
       "static data must not need constructors: start-up runs none")
