/* Layout for the images that link newlib-nano: the product's layout (vector
   table, code and constants in flash; stack at the start of SRAM, static data
   after it) with a larger stack, since newlib's formatter needs more than the
   product's 256 bytes, and a heap after the static data for stdio's buffers.
   The high-water marks the benchmark measures say how much of each is used. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

__STACK_SIZE = 0x800;
__HEAP_SIZE = 0x800;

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

    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_start__ = .;
        . = . + __HEAP_SIZE;
        __heap_end__ = .;
    } > SRAM

    ASSERT(ADDR(.stack) == 0x20000000, "the stack must start SRAM")
    ASSERT(SIZEOF(.intvecs) == 620, "the vector table must be 155 words")

    /* Start-up runs no constructors, and neither newlib-nano's stdio nor
       these images need any. */
    .init_array :
    {
        *(.preinit_array* .init_array* .fini_array*)
    } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "static data must not need constructors")
}
