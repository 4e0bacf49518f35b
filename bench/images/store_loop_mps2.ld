/* The store-density loop in QEMU's mps2-an386 (Cortex-M4): 4 MiB of code
   memory (ZBT SSRAM1) at 0, 4 MiB of RAM (SSRAM2/3) at 0x20000000. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
INCLUDE store_loop.ld
