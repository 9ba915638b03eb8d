# Front door of the build; see README.md.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BRIEF_SECONDS ?= 30
FUZZ_SECONDS ?= 600

.PHONY: all deps build build-asan test fuzz bench demo check-format check-includes format clean

all: build

deps:
	@scripts/install-deps.sh

# Plain build with GCC: build/os2stub, build/tvx and the tests.
build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_WERROR=ON \
	    $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

# Clang with AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_WERROR=ON \
	    -DTOLVEX_SANITIZE=ON -DTOLVEX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)

# Each run prints its failures in full and one line per test binary (scripts/run-tests.sh);
# the whole ctest log is in BUILD/Testing/tests.log.
test: check-includes build build-asan check-format
	@echo "== tests (plain build)"
	@scripts/run-tests.sh build $(JOBS)
	@echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    scripts/run-tests.sh build-asan $(JOBS)
	@echo "== fuzz targets, briefly (sanitized build)"
	@scripts/run-fuzzers.sh build-asan $(FUZZ_BRIEF_SECONDS)

# Each fuzz target for a longer while in the sanitized build: make fuzz [FUZZ_SECONDS=600]
fuzz: build-asan
	@scripts/run-fuzzers.sh build-asan $(FUZZ_SECONDS)

# The benchmarks and their comparisons with reference tools, on the plain build.
bench: build
	@scripts/run-benchmarks.sh build

# A demo self-extracting file made from demo/, run in private temporary directories. Builds
# only what the demo runs: the stub, tvx and the maker of the stand-in installer.
demo: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_WERROR=ON \
	    $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target os2stub tvx make_installer_exe
	@scripts/demo.sh build

check-format: deps
	@scripts/check-format.sh

# No header of host/posix/ outside the host and its own tests (the test kit: testing.h only).
check-includes:
	@scripts/check-includes.sh

format: deps
	@scripts/check-format.sh --fix

clean:
	rm -rf build build-asan
