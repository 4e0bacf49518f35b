/* The store-density loop in the board's memory (firmware/memory.ld). */
INCLUDE memory.ld
INCLUDE store_loop.ld
