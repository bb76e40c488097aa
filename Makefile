# Thin front over CMake. Every goal checks the machine first (tools/bootstrap).
BUILD := build
ASAN_BUILD := build/asan
ELF := $(BUILD)/firmware/corvale.elf
BOARD := $(BUILD)/board/corvale-board
JOBS ?= $(shell nproc)
# OpenOCD board configuration for `make flash` / `make debug`
OPENOCD_CFG ?= board/ek-tm4c1294xl.cfg
BOARD_ARGS ?=

.PHONY: all build run test size bench flash debug clean bootstrap

all: build

bootstrap:
	@tools/bootstrap

$(BUILD)/CMakeCache.txt: | bootstrap
	@cmake --preset default >/dev/null

$(ASAN_BUILD)/CMakeCache.txt: | bootstrap
	@cmake --preset asan >/dev/null

build: bootstrap $(BUILD)/CMakeCache.txt
	@cmake --build --preset default -j $(JOBS)

run: build
	@$(BOARD) $(BOARD_ARGS) $(ELF)

test: build $(ASAN_BUILD)/CMakeCache.txt
	@ctest --preset default -j $(JOBS)
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

size: build
	@tools/size $(ELF)

bench: build
	@$(BUILD)/bench/corvale_bench $(ELF)

flash: build
	openocd -f $(OPENOCD_CFG) -c "program $(ELF) verify reset exit"

debug: build
	@echo "Start 'openocd -f $(OPENOCD_CFG)' in another terminal, then:"
	gdb-multiarch -ex "target extended-remote :3333" -ex "monitor reset halt" $(ELF)

clean:
	rm -rf $(BUILD)
