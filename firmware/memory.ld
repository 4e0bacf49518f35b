/* The target chip's memory and the product's stack: the one place these
   numbers are written. The section layout (sections.ld) and the tests read
   them from here, through the symbols the linker puts in the image. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

/* Vector table entries: 16 core exceptions and 139 interrupt positions. */
__VECTOR_COUNT = 155;

/* The product's main stack. An image that needs a larger one sets
   __STACK_SIZE before it includes this file. */
__STACK_SIZE = DEFINED(__STACK_SIZE) ? __STACK_SIZE : 0x100;
