# Two commands do everything on a fresh Debian 12 machine:
#   make run   - install what is needed, build, and start the console
#   make test  - install what is needed, build (also with sanitizers), and run every test,
#                the page's logic tests on Debian 12's own node and every fuzz target for a
#                few seconds included
#   make fuzz  - build the fuzz targets with clang and run each for FUZZ_SECONDS seconds,
#                JOBS targets at a time
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# Long enough to start each target and run its seeds and some mutations; JOBS run at a time.
FUZZ_SMOKE_SECONDS ?= 2

# The page is built and tested with the node and npm pinned in ui/toolchain.pin, fetched into
# the checkout; whatever node the machine has is never used.
include ui/toolchain.pin
HALVENOR_NODE_HOME := $(CURDIR)/.tools/node-$(NODE_VERSION)
NODE := $(HALVENOR_NODE_HOME)/bin/node
NPM_CLI := $(HALVENOR_NODE_HOME)/lib/node_modules/npm/bin/npm-cli.js
PAGE_TOOLCHAIN := -DHALVENOR_NODE=$(NODE) -DHALVENOR_NPM=$(NPM_CLI)

.PHONY: all deps system-deps node ui-deps build build-asan build-fuzz fuzz appimage run test \
  test-unit check-debian-node clean

all: build

# Everything a tree with the page needs; the fuzz tree needs only system-deps.
deps: system-deps ui-deps

system-deps:
	@if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps; else scripts/install-deps || true; fi

node: system-deps
	@scripts/fetch-node $(HALVENOR_NODE_HOME)

ui-deps: node
	@scripts/install-ui-packages $(NODE) $(NPM_CLI)

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PAGE_TOOLCHAIN)
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer tree: one clang build with AddressSanitizer and UndefinedBehaviorSanitizer
# (unrecoverable), in which the unit tests and the fuzz targets are built on the same instrumented
# libraries, and nothing else. The libraries are optimised as in the fuzz build, so that a fuzz
# target runs as many inputs, with the asserts kept (no NDEBUG) for the unit tests; a test's own
# code is unoptimised as everywhere. A unit test reads the embedded page, so it needs what build
# needs.
# A tree configured with another compiler (gcc, before) starts again from an empty cache: CMake
# would switch the compiler but drop every option given with it.
build-asan: build
	@grep -qs '^CMAKE_CXX_COMPILER:.*clang++$$' $(ASAN_BUILD)/CMakeCache.txt || rm -f $(ASAN_BUILD)/CMakeCache.txt
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo '-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g' \
	  '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g' -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DHALVENOR_SANITIZE=ON -DHALVENOR_FUZZ=ON -DHALVENOR_WITH_BENCH=OFF $(PAGE_TOOLCHAIN)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit_tests fuzz_targets

# The console as users get it: build/Halvenor_<version>_amd64.AppImage.
appimage: build
	cmake --build $(BUILD) -j $(JOBS) --target appimage

# The fuzz targets alone, optimised and without the page: no node needed.
build-fuzz: system-deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DHALVENOR_FUZZ=ON -DHALVENOR_WITH_UI=OFF -DHALVENOR_WITH_BENCH=OFF -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: build-fuzz
	scripts/run-fuzz -j $(JOBS) $(FUZZ_BUILD) $(FUZZ_SECONDS)

run: build
	scripts/run-console $(BUILD)

# Each stage runs even when an earlier one failed, and the run ends with one summary of every
# failed stage and test. Without the console's build there is nothing to test, so its failure
# stops the run at once; a failed sanitizer build fails only the stages that need it: the unit
# tests under the sanitizers, and the fuzz targets, each for FUZZ_SMOKE_SECONDS, JOBS at a time.
# The stages run make for those builds through a plain copy of $(MAKE): a recipe that names
# $(MAKE) itself would run even under make -n, the whole test run with it.
STAGE_MAKE := $(MAKE) --no-print-directory
test: build
	@scripts/run-test-stages \
	  build-asan - '$(STAGE_MAKE) build-asan' \
	  debian-node - 'scripts/check-debian-node $(BUILD)' \
	  tests - 'scripts/run-tests-as-user $(BUILD) -j $(JOBS)' \
	  sanitizer-unit-tests build-asan 'scripts/run-tests-as-user $(ASAN_BUILD) -j $(JOBS) -L unit' \
	  fuzz-smoke build-asan 'scripts/run-fuzz -j $(JOBS) $(ASAN_BUILD) $(FUZZ_SMOKE_SECONDS)'

# The page's logic tests on the node that Debian 12 itself ships, unpacked privately.
check-debian-node: ui-deps
	scripts/check-debian-node $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
