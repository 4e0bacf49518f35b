#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when one is
# missing. Safe to run every time: with everything present it does nothing.
#
#   ADCSTREAM_NO_DEPS=1   skip it: the tools come from elsewhere (another
#                         distribution, a container, a toolchain of your own)
#   ADCSTREAM_DEPS_WAIT=S how long to wait for another package install that
#                         holds the package manager's lock (default 900 s)
#   tools/install-deps.sh bench
#                         also what `make bench` alone uses: QEMU (the board
#                         beside mps2-an386) and valgrind (host instructions)
#
# When another install holds the lock (a second `make` in another terminal,
# an unattended upgrade), it says so and waits for it, then goes on.
