# Thin wrapper over CMake + Ninja. `make test` is what CI runs.
SHELL := /bin/bash
# Lets a fresh clone on the same machine reuse the compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := include_file_mtime,include_file_ctime,time_macros

CMAKE_GEN := -G Ninja
FUZZ_SECONDS ?= 10

.PHONY: all build deps test test-ubsan dev bench fuzz fuzz-smoke demo clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF
	cmake --build build/release --target varno

# CI: the short fuzz runs first, then every test under AddressSanitizer (ctest's summary is
# the last thing printed).
test: deps fuzz-smoke
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVARNO_SANITIZE=address
	cmake --build build/asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest -j2 --output-on-failure

test-ubsan: deps
	cmake -S . -B build/ubsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVARNO_SANITIZE=undefined
	cmake --build build/ubsan
	cd build/ubsan && UBSAN_OPTIONS=print_stacktrace=1 ctest -j2 --output-on-failure

# Fast edit-compile-test loop for developers: no optimisation, no sanitizer.
dev: deps
	cmake -S . -B build/dev $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/dev
	cd build/dev && ctest -j2 --output-on-failure

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=ON
	cmake --build build/bench
	bash scripts/run-benchmarks build/bench

fuzz-build: deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVARNO_FUZZ=ON -DVARNO_TESTS=OFF
	cmake --build build/fuzz --target fuzzers

fuzz-smoke: fuzz-build
	bash scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

fuzz: fuzz-build
	bash scripts/run-fuzzers build/fuzz 300

demo: build
	bash scripts/demo build/release/varno

clean:
	rm -rf build
