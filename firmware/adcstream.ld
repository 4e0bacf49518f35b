/* The product image: the chip's memory with the product's 256-byte stack, and
   the shared section layout. */
INCLUDE memory.ld
INCLUDE sections.ld
