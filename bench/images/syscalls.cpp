// The few system calls newlib-nano's stdio needs on a bare board: standard
// output and error go to the console through UARTwrite, standard input is
// always at its end, and the heap is the region the linker script sets aside.
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>

#include "uartstdio.h"

// Provided by the linker script.
extern "C" char __heap_start__;
extern "C" char __heap_end__;

namespace {

constexpr int kStdout = 1;
constexpr int kStderr = 2;

char *g_pcHeapTop = &__heap_start__;

}  // namespace

extern "C" {

int _write(int iFile, const char *pcBuf, int iLen) {
    if (iFile != kStdout && iFile != kStderr) {
        errno = EBADF;
        return -1;
    }
    return UARTwrite(pcBuf, static_cast<uint32_t>(iLen));
}

int _read(int, char *, int) {
    return 0;
}

int _close(int) {
    errno = EBADF;
    return -1;
}

int _lseek(int, int, int) {
    errno = ESPIPE;
    return -1;
}

// Every descriptor is a character device, so stdio line-buffers it the way
// a console retarget normally behaves.
int _fstat(int, struct stat *psStat) {
    psStat->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int) {
    return 1;
}

void *_sbrk(int iIncrement) {
    char *pcOld = g_pcHeapTop;
    if (iIncrement > &__heap_end__ - g_pcHeapTop) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    g_pcHeapTop += iIncrement;
    return pcOld;
}

}  // extern "C"
