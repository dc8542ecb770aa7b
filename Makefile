# make run        install dependencies, build, run the main job
# make test       install dependencies, build, run every test
# make test-asan  the tests under AddressSanitizer and UndefinedBehaviorSanitizer (not the
#                 "long" ones, which the plain run covers)
# make test-tsan  the thread tests under ThreadSanitizer
# make bench      build and run the benchmarks
JOBS ?= $(shell nproc)
GEN := -G Ninja -DTARVIK_WERROR=ON
CTEST := ctest --output-on-failure -j $(JOBS) --no-tests=error
# The sanitizer builds: debug information with light optimisation, no benchmarks.
SAN_GEN := $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 -DTARVIK_BENCH=OFF

export ASAN_OPTIONS ?= halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: deps configure build run test test-asan test-tsan bench clean

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build build -j $(JOBS)

# The main job needs only the library and the programs, not the tests: our rules/ packed as
# local update files, and the samples scored with them (scripts/run-samples).
run: configure
	cmake --build build -j $(JOBS) --target tarvik-host tarvik-pack
	scripts/run-samples build

test: build
	cd build && $(CTEST)

test-asan: deps
	cmake -S . -B build-asan $(SAN_GEN) -DTARVIK_SANITIZE=address >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(CTEST) -LE long

test-tsan: deps
	cmake -S . -B build-tsan $(SAN_GEN) -DTARVIK_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && $(CTEST) -L threads

bench: build
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-asan build-tsan
