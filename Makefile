# Front door: every command installs what it needs, configures and builds.
#   make run    the firmware image on the simulated board (ARGS='...' for options)
#   make test   every test
#   make firmware | make bench | make clean

MAKEFLAGS  += --no-print-directory
BUILD      ?= build
TARGET_DIR := $(BUILD)/firmware
HOST_DIR   := $(BUILD)/host
ASAN_DIR   := $(BUILD)/host-asan
FUZZ_DIR   := $(BUILD)/fuzz
BENCH_DIR  := $(BUILD)/bench-host
FUZZ_SECONDS ?= 12
JOBS       ?= $(shell nproc)
ELF        := $(TARGET_DIR)/adcstream.elf
BOARDSIM   := $(HOST_DIR)/sim/boardsim

# Two inputs that visibly change, for a few simulated seconds.
RUN_DEFAULTS := --ain0 sine:1Hz:0.2V:3.1V --ain1 triangle:0.5Hz:0V:3.3V --duration 3s

.PHONY: all deps firmware host test test-asan fuzzers fuzz-smoke lint run bench clean

all: host

deps:
	@tools/install-deps.sh

firmware: deps
	@cmake -S . -B $(TARGET_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake >/dev/null
	@cmake --build $(TARGET_DIR) -j$(JOBS)
	@arm-none-eabi-size $(ELF)

host: firmware
	@cmake -S . -B $(HOST_DIR) -DADCSTREAM_TARGET_DIR=$(abspath $(TARGET_DIR)) >/dev/null
	@cmake --build $(HOST_DIR) -j$(JOBS)

# The plain host tests, the same under AddressSanitizer and UBSan, a short
# run of every fuzzer, and the static analysis.
test: host
	ctest --test-dir $(HOST_DIR) --output-on-failure -j$(JOBS)
	@$(MAKE) test-asan fuzz-smoke lint

test-asan: firmware
	@cmake -S . -B $(ASAN_DIR) -DADCSTREAM_TARGET_DIR=$(abspath $(TARGET_DIR)) \
		-DADCSTREAM_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_DIR) -j$(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)

# libFuzzer programs (clang); `make fuzz-smoke FUZZ_SECONDS=600` for a long run.
fuzzers: firmware
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DADCSTREAM_TARGET_DIR=$(abspath $(TARGET_DIR)) \
		-DADCSTREAM_FUZZ=ON -DADCSTREAM_SANITIZE=address,undefined >/dev/null
	@cmake --build $(FUZZ_DIR) --target fuzzers -j$(JOBS)

fuzz-smoke: fuzzers
	@tools/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# cppcheck and clang-tidy (.clang-tidy) on the firmware and the simulator.
lint: host
	@tools/lint.sh $(TARGET_DIR) $(HOST_DIR)

# Footprint, stack, CPU cost and simulator speed against newlib-nano's printf
# (bench/README.md); the table also goes to $(BUILD)/bench/bench.json.
bench: firmware
	@cmake -S . -B $(BENCH_DIR) -DADCSTREAM_TARGET_DIR=$(abspath $(TARGET_DIR)) >/dev/null
	@cmake --build $(BENCH_DIR) --target bench_run -j$(JOBS)
	@mkdir -p $(BUILD)/bench
	$(BENCH_DIR)/bench/bench_run --target-dir $(TARGET_DIR) --json $(BUILD)/bench/bench.json $(ARGS)

run: host
	$(BOARDSIM) $(RUN_DEFAULTS) $(ARGS) $(ELF)

clean:
	rm -rf $(BUILD)
