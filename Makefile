# Two commands do everything on a fresh Debian 12 machine:
#   make test   install missing packages, configure, build, run every test
#   make demo   install missing packages, build, run the stack on loopback
#   make bench  build, then run every benchmark (tests/bench/*/run)
#   make fuzz   build the fuzz targets (clang) and run each for FUZZ_SECONDS
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Extra options for the configure step, e.g. CMAKE_FLAGS=-DVELMO_WERROR=ON
# (what CI passes: warnings as errors).
CMAKE_FLAGS ?=
# The configure step runs when the build folder has none yet or
# CMAKE_FLAGS changed; later changes to the CMake files are ninja's to notice.
FLAGS_FILE := $(BUILD_DIR)/.make-cmake-flags

# Options for the demo, e.g. DEMO_OPTS='--logs /tmp/demo-logs' or --once
# (python3 scripts/demo.py --help lists them).
DEMO_OPTS ?=

FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 120

.PHONY: all deps configure build test demo bench fuzz clean FORCE

all: build

# install-deps calls sudo itself, and only when a package is missing.
deps:
	scripts/install-deps

configure: deps $(BUILD_DIR)/build.ninja

ifneq ($(shell cat $(FLAGS_FILE) 2>/dev/null),$(strip $(CMAKE_FLAGS)))
$(BUILD_DIR)/build.ninja: FORCE
endif
$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	echo '$(strip $(CMAKE_FLAGS))' > $(FLAGS_FILE)

FORCE:

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	python3 scripts/demo.py $(DEMO_OPTS) $(BUILD_DIR)

# Each fuzz target for FUZZ_SECONDS seconds (tests/fuzz/README.md).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DVELMO_FUZZ=ON \
	  -DVELMO_SANITIZE=address,undefined
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	cd $(FUZZ_DIR) && VELMO_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest -L fuzz --output-on-failure

# Each folder of tests/bench with an executable `run` is one benchmark; it is
# given the build folder. All of them run; the target fails if one failed.
bench: build
	@failed=0; for run in tests/bench/*/run; do \
	  [ -x "$$run" ] || continue; \
	  echo "== $$run"; "$$run" "$(BUILD_DIR)" || failed=1; \
	done; exit $$failed

clean:
	rm -rf $(BUILD_DIR)
