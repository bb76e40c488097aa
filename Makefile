# Thin front over CMake. Every goal checks the machine first (tools/bootstrap).
# sub-makes of the CMake build need not announce every directory
MAKEFLAGS += --no-print-directory
BUILD := build
ASAN_BUILD := build/asan
ELF := $(BUILD)/firmware/corvale.elf
DEBUG_ELF := $(BUILD)/firmware-debug/corvale.elf
BOARD := $(BUILD)/board/corvale-board
JOBS ?= $(shell nproc)
# OpenOCD configuration of your real board, for `make flash` and `make debug-board`:
# make flash OPENOCD_CFG=path/to/your-board.cfg
OPENOCD_CFG ?=
BOARD_ARGS ?=
GDB_PORT ?= 3333

.PHONY: all build run test format format-check size bench coverage flash debug debug-board clean bootstrap openocd-cfg fuzz picture

all: build

bootstrap:
	@tools/bootstrap

$(BUILD)/CMakeCache.txt: | bootstrap
	@cmake --preset default >/dev/null

$(ASAN_BUILD)/CMakeCache.txt: | bootstrap
	@cmake --preset asan >/dev/null

build: bootstrap $(BUILD)/CMakeCache.txt
	@cmake --build --preset default -j $(JOBS)

# Running needs only the board and the image. The build's words go to stderr, so
# that stdout carries the console alone (make run > console.txt). Another image:
# make run ELF=path/to/image.elf (or its .bin or .hex).
run: bootstrap $(BUILD)/CMakeCache.txt
	@cmake --build --preset default -j $(JOBS) --target corvale-board firmware >&2
	@$(BOARD) $(BOARD_ARGS) $(ELF)

# Configured again so that a GoogleTest installed since the first configure is found.
test:
	@tools/bootstrap test
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@ctest --preset default -j $(JOBS)
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

# The C++ sources in the repository's layout (.clang-format).
SOURCES = $(wildcard $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp'))
format:
	@tools/bootstrap test
	@clang-format -i $(SOURCES)

format-check:
	@tools/bootstrap test
	@clang-format --dry-run -Werror $(SOURCES)

# The README's waveform pictures from the release image (docs/images, kept in the
# repository; a test checks that they are what this draws).
picture: build
	@tools/picture $(BOARD) $(BUILD)/tools/wavesvg/corvale-wavesvg $(ELF) docs/images

size: build
	@tools/size $(ELF)

# QEMU runs beside the board (tools/bootstrap bench installs it).
bench: build
	@tools/bootstrap bench
	@$(BUILD)/bench/corvale_bench $(ELF)

# The firmware's line coverage over the system tests' scenarios on the board:
# tracefiles merged with lcov, HTML by genhtml in build/coverage/index.html.
coverage: build
	@tools/bootstrap coverage
	@tools/coverage $(BOARD) $(ELF) $(BUILD)/coverage

# The release image's cycles per call stack as a flame graph, drawn by the board
# itself: build/flame.svg, to open in a web browser (a frame's tooltip gives its cycles).
.PHONY: flame
flame: build
	@$(BOARD) --quiet --profile-svg $(BUILD)/flame.svg $(ELF) >/dev/null
	@echo "$(BUILD)/flame.svg"

# GDB on the virtual board, with the image built for debugging (-Og): it waits at
# reset for GDB to connect; tools/corvale.gdbinit gives GDB `reset`. When GDB
# leaves, the board runs on to its end and prints its summary; a board still
# waiting 5 s after GDB quit (GDB never connected) is stopped rather than left behind.
debug: build
	@tools/bootstrap debug
	@$(BOARD) --gdb $(GDB_PORT) $(BOARD_ARGS) $(DEBUG_ELF) & board=$$!; sleep 0.5; \
	gdb-multiarch -q -x tools/corvale.gdbinit -ex "target remote :$(GDB_PORT)" $(DEBUG_ELF); \
	for i in $$(seq 50); do kill -0 $$board 2>/dev/null || break; sleep 0.1; done; \
	if kill $$board 2>/dev/null; then echo "make: the board was still waiting for GDB; stopped it" >&2; fi; \
	wait $$board; true

# A real board needs its own OpenOCD configuration; there is no sensible default.
openocd-cfg:
	@test -n "$(OPENOCD_CFG)" || { echo "make: name your board's OpenOCD configuration, e.g. make $(MAKECMDGOALS) OPENOCD_CFG=board/<your-board>.cfg" >&2; exit 2; }

flash: openocd-cfg build
	@tools/bootstrap board
	openocd -f $(OPENOCD_CFG) -c "program $(ELF) verify reset exit"

# OpenOCD serves GDB on GDB_PORT; it is stopped again when GDB exits.
debug-board: openocd-cfg build
	@tools/bootstrap board
	@openocd -f $(OPENOCD_CFG) -c "gdb_port $(GDB_PORT)" & ocd=$$!; sleep 1; \
	gdb-multiarch -q -ex "target extended-remote :$(GDB_PORT)" -ex "monitor reset halt" $(ELF); \
	kill $$ocd 2>/dev/null; wait $$ocd 2>/dev/null; true

# Fuzzing is no test: clang's libFuzzer targets (fuzz/), a project of their own, each run
# for FUZZ_SECONDS from seeds of the built images; corpus, crashes and logs under build/fuzz.
# `instructions` runs the board's engine against Unicorn on the fuzzer's instructions
# (CORVALE_FUZZ_GROUPS widens the encoding groups it draws from).
FUZZ_BUILD := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
fuzz: bootstrap $(BUILD)/CMakeCache.txt
	@tools/bootstrap fuzz
	@cmake --build --preset default -j $(JOBS) --target firmware rom test_images
	@cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(ELF) $(BUILD)/rom/corvale-rom.elf $(BUILD)/images/*.elf \
	    $(BUILD)/firmware/corvale.hex

clean:
	rm -rf $(BUILD)
