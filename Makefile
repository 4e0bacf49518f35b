# Front door: every command installs what it needs, configures and builds.
#   make run    the firmware image on the simulated board (ARGS='...' for options)
#   make test   every test
#   make firmware | make bench | make clean

MAKEFLAGS  += --no-print-directory
BUILD      ?= build
TARGET_DIR := $(BUILD)/firmware
HOST_DIR   := $(BUILD)/host
JOBS       ?= $(shell nproc)
ELF        := $(TARGET_DIR)/adcstream.elf
BOARDSIM   := $(HOST_DIR)/sim/boardsim

# Two inputs that visibly change, for a few simulated seconds.
RUN_DEFAULTS := --ain0 sine:1Hz:0.2V:3.1V --ain1 triangle:0.5Hz:0V:3.3V --duration 3s

.PHONY: all deps firmware host test run bench clean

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

test: host
	ctest --test-dir $(HOST_DIR) --output-on-failure -j$(JOBS)

run: host
	$(BOARDSIM) $(RUN_DEFAULTS) $(ARGS) $(ELF)

clean:
	rm -rf $(BUILD)
