# Quick start: `make test` and `make demo`. Everything installs what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Most tests spend their time waiting for servers and child processes: one test per core, and
# at least 4 at once on smaller machines.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 4 ] && echo $$n || echo 4)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 4

.PHONY: all deps ports build build-asan test test-unit test-asan test-sanitize-system fuzz fuzz-smoke \
        bench demo clean

all: build

deps:
	@scripts/install-deps

# Endpoint ports hash into 20000-44999, which overlaps the ephemeral range; keep the kernel
# from handing those ports out as local ports of outgoing connections where we may.
ports:
	@sysctl -q -w net.ipv4.ip_local_reserved_ports=20000-44999 2>/dev/null || true

# Line tables and function names are enough for backtraces and profiles; full debug
# information roughly doubles the object files and the link time of this largest build. The tests'
# own sources are compiled at -O1: the programs, libraries and benchmarks they exercise keep -O2.
BUILD_FLAGS := -O2 -g1 -DNDEBUG
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(BUILD_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(BUILD_FLAGS)" \
	  -DKESTOVA_TEST_OPTIMIZATION=-O1

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# One sanitizer build serves the unit tests and the fuzzers: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, every object carrying libFuzzer's coverage, and only the fuzzers
# linking the fuzzing engine. The code under test is compiled at -O1, which the fuzzers need for
# speed, and the tests' own sources at -O0, where most of the compile time goes. Line tables are
# what the sanitizers' backtraces and libFuzzer's reports need. The benchmarks are configured so
# that their playback paths can be run under the sanitizers, but no target below builds them.
SANITIZE_FLAGS := -O1 -gline-tables-only
$(ASAN_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKESTOVA_SANITIZE=ON -DKESTOVA_FUZZ=ON -DKESTOVA_BUILD_BENCH=ON \
	  -DCMAKE_C_FLAGS_DEBUG="$(SANITIZE_FLAGS)" -DCMAKE_CXX_FLAGS_DEBUG="$(SANITIZE_FLAGS)" \
	  -DKESTOVA_TEST_OPTIMIZATION=-O0

# Only the unit tests run under the sanitizers: build those, the programs they start and the
# fuzzers.
build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit-tests fuzzers

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer; any report fails the run.
test-asan: build-asan ports
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure -j $(TEST_JOBS)

# The output window's system tests (its real X windows, GStreamer pipelines and a private sound
# server) under AddressSanitizer and UndefinedBehaviorSanitizer, with the program they start built
# the same way. The suppressions in tests/sanitizers name system libraries only; any report fails
# the run.
SANITIZER_SUPPRESSIONS := $(CURDIR)/tests/sanitizers
test-sanitize-system: deps $(ASAN_BUILD)/build.ninja ports
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target sanitize-system-tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(SANITIZER_SUPPRESSIONS)/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD)/programs/output-window -L system --output-on-failure -j $(TEST_JOBS)

fuzz-smoke: build-asan
	scripts/run-fuzzers $(ASAN_BUILD) $(FUZZ_SMOKE_SECONDS)

fuzz: build-asan
	scripts/run-fuzzers $(ASAN_BUILD) $(FUZZ_SECONDS)

test-unit: build ports
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# The sanitizer runs and the fuzz smoke run come first so that the last lines are the summary
# of the full test run.
test: test-asan fuzz-smoke test-sanitize-system test-unit

bench: build ports
	scripts/run-benchmarks $(BUILD)

demo: build ports
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
