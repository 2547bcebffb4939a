# Two commands do everything on a fresh Debian 12 machine:
#   make test   install missing packages, configure, build, run every test
#   make demo   install missing packages, build, run the stack on loopback
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

.PHONY: all deps configure build test demo clean

all: build

deps:
	$(SUDO) scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	python3 scripts/demo.py $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
