# Front door. Each command installs what it needs (tools/install-deps.sh;
# ADCSTREAM_NO_DEPS=1 skips that), configures once and builds through the
# presets of CMakePresets.json, so an IDE and these commands share the trees:
#   build/           host build: simulator, tests, benchmark runner
#   build/firmware   target images, built by the host build as it needs them
#   build/asan       host build under AddressSanitizer and UBSan
#   build/fuzz       libFuzzer programs (clang)
#
#   make run       the product image on the simulated board (ARGS='...' for options)
#   make debug     the debug image on the simulated board, held for gdb on :3333
#   make plot      the same, live in a browser through adcplot (open the URL it prints)
#   make check     build and run the host tests (T=regex for some of them)
#   make test      every test: what CI runs
#   make coverage  firmware coverage of the product's runs on the board (build/coverage/html)
#   make firmware | make lint | make fuzz-smoke | make test-asan | make bench | make clean

MAKEFLAGS    += --no-print-directory
JOBS         ?= $(shell nproc)
FUZZ_SECONDS ?= 12
# The inner build of the target images takes this when it is no sub-make.
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
export JOBS

ELF      := build/firmware/adcstream.elf
BOARDSIM := build/sim/boardsim
T_FILTER  = $(if $(T),-R '$(T)')
step      = @printf '\n== %s\n'

# Two inputs that visibly change, for a few simulated seconds.
RUN_DEFAULTS := --ain0 sine:1Hz:0.2V:3.1V --ain1 triangle:0.5Hz:0V:3.3V --duration 3s

.PHONY: all deps firmware host run debug plot check test test-asan fuzzers fuzz-rate-tree fuzz-smoke lint bench coverage clean

all: host

deps:
	@tools/install-deps.sh

# Configured once; a build re-runs CMake by itself when a CMakeLists.txt changes.
build/CMakeCache.txt: CMakePresets.json | deps
	@cmake --preset default >/dev/null
build/firmware/CMakeCache.txt: CMakePresets.json | deps
	@cmake --preset firmware >/dev/null
build/asan/CMakeCache.txt: CMakePresets.json | deps
	@cmake --preset asan >/dev/null
build/fuzz/CMakeCache.txt: CMakePresets.json | deps
	@cmake --preset fuzz -DADCSTREAM_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
build/fuzz-rate/CMakeCache.txt: CMakePresets.json | deps
	@cmake --preset fuzz-rate >/dev/null

firmware: build/firmware/CMakeCache.txt
	@cmake --build --preset firmware -j $(JOBS)

host: build/CMakeCache.txt
	@cmake --build --preset default -j $(JOBS)

run: build/CMakeCache.txt
	@cmake --build --preset run -j $(JOBS)
	$(BOARDSIM) $(RUN_DEFAULTS) $(ARGS) $(ELF)

# The debug image (-Og, full debug information, beside the product image)
# on the simulated board in real time, held at reset for gdb on GDB_PORT.
DEBUG_ELF := build/firmware/adcstream-debug.elf
GDB_PORT  ?= 3333
debug: build/CMakeCache.txt
	@cmake --build --preset run -j $(JOBS)
	@cmake --build build --target debug_image -j $(JOBS)
	@echo "debug: attach with  gdb-multiarch $(DEBUG_ELF) -ex 'target remote :$(GDB_PORT)'"
	$(BOARDSIM) --gdb $(GDB_PORT) $(ARGS) $(DEBUG_ELF)

# The simulated board in real time and adcplot on its serial and control
# ports. ARGS go to boardsim, PLOT_ARGS to adcplot; PLOT_HTTP=[HOST:]PORT.
PLOT_HTTP ?= 127.0.0.1:8080
plot: build/CMakeCache.txt
	@cmake --build --preset run -j $(JOBS)
	@cmake --build build --target adcplot -j $(JOBS)
	@plot/simulate.sh $(BOARDSIM) build/plot/adcplot $(ELF) $(PLOT_HTTP) $(ARGS)

check: host
	@ctest --preset check -j $(JOBS) $(T_FILTER)

# The whole suite, as CI runs it.
test:
	$(step) "build: host build and the images its tests read (build/, build/firmware)"
	@$(MAKE) host
	$(step) "build: benchmark runner and its images"
	@cmake --build --preset bench -j $(JOBS)
	$(step) "tests: unit, end-to-end, fuzz seeds, browser, static analysis (build/)"
	@ctest --preset default -j $(JOBS) --output-junit $(CURDIR)/build/junit.xml
	$(step) "tests under AddressSanitizer and UBSan (build/asan)"
	@$(MAKE) test-asan
	$(step) "fuzzers: the fuzz tree built whole, then $(FUZZ_SECONDS) s each (build/fuzz)"
	@$(MAKE) fuzz-smoke
	$(step) "build: the fuzz-rate tree whole (build/fuzz-rate)"
	@$(MAKE) fuzz-rate-tree
	$(step) "all passed"
	@python3 tools/test_summary.py build/junit.xml build/asan/junit.xml build/fuzz/junit.xml

test-asan: build/asan/CMakeCache.txt
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS) $(T_FILTER) --output-junit $(CURDIR)/build/asan/junit.xml

# libFuzzer programs; `make fuzz-smoke FUZZ_SECONDS=600` for a long run, whose
# corpus stays in build/fuzz/work and any crash input in build/fuzz/artifacts.
# The whole tree is built, not only the fuzzers, so that every program of it
# keeps building with clang and the fuzzer instrumentation.
fuzzers: build/fuzz/CMakeCache.txt
	@cmake --preset fuzz -DADCSTREAM_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build build/fuzz -j $(JOBS)

# The fuzz-rate tree whole (make bench builds only its board fuzzer): clang
# and the fuzzer instrumentation without the sanitizers' runtime.
fuzz-rate-tree: build/fuzz-rate/CMakeCache.txt
	@cmake --build build/fuzz-rate -j $(JOBS)

fuzz-smoke: fuzzers
	@ctest --preset fuzz -j $(JOBS) $(T_FILTER) --output-junit $(CURDIR)/build/fuzz/junit.xml; status=$$?; \
	 cat build/fuzz/logs/*.result 2>/dev/null; exit $$status

# cppcheck and clang-tidy (.clang-tidy) on the firmware and the simulator.
lint: host
	@ctest --preset lint -j $(JOBS)

# Footprint, stack, CPU cost and simulator speed against newlib-nano's printf,
# the store-density loop beside QEMU and boardsim's host instructions under
# callgrind (bench/README.md); the table also goes to build/bench/bench.json. Then the
# board fuzzer's rate without sanitizers, alone on one core (also in
# build/bench/fuzz-rate.txt): FUZZ_RATE_RUNS runs, each pinned to CPU
# FUZZ_RATE_CORE (the machine's last unless given), every run and the medians.
FUZZ_RATE_SECONDS ?= 20
FUZZ_RATE_RUNS ?= 5
FUZZ_RATE_CORE ?= $(shell echo $$(( $$(nproc) - 1 )))
bench: build/CMakeCache.txt build/fuzz-rate/CMakeCache.txt
	@tools/install-deps.sh bench
	@cmake --build --preset bench -j $(JOBS)
	@cmake --build build --target boardsim -j $(JOBS)
	@cmake --build --preset fuzz-rate -j $(JOBS)
	@mkdir -p build/bench
	build/bench/bench_run --target-dir build/firmware --boardsim $(BOARDSIM) --json build/bench/bench.json $(ARGS)
	@tools/fuzz-rate.sh build/fuzz-rate $(FUZZ_RATE_SECONDS) fuzz_board $(FUZZ_RATE_RUNS) $(FUZZ_RATE_CORE) >build/bench/fuzz-rate.txt; status=$$?; \
	 cat build/bench/fuzz-rate.txt; exit $$status

# Which lines of firmware/ the product's end-to-end runs execute on the board:
# the runs' lcov tracefiles merged, a per-file table, and genhtml's report in
# build/coverage/html (tools/coverage.sh).
coverage: build/CMakeCache.txt
	@cmake --build --preset run -j $(JOBS)
	@tools/coverage.sh $(BOARDSIM) $(ELF) build/coverage

clean:
	rm -rf build
