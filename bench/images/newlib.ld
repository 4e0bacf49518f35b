/* Layout for the images that link newlib-nano: the product's layout with a
   larger stack, since newlib's formatter needs more than the product's 256
   bytes, and a heap after the static data for stdio's buffers. The
   high-water marks the benchmark measures say how much of each is used. */

__STACK_SIZE = 0x800;
__HEAP_SIZE = 0x800;

INCLUDE memory.ld
INCLUDE sections.ld

SECTIONS
{
    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_start__ = .;
        . = . + __HEAP_SIZE;
        __heap_end__ = .;
    } > SRAM
}

ASSERT(__heap_start__ >= __bss_end__, "the heap must come after the static data")
