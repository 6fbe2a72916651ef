# The two commands of the quick start, and the knobs CI turns.
#   make demo    configure, build, run keloff on the bundled sample
#   make check   configure, build, run every test
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
KELOFF = $(BUILD)/tools/keloff/keloff
SAMPLE = tests/data/sample.qcp

.PHONY: all demo check build configure clean

all: build

configure:
	@test -d /usr/src/googletest || { echo "GoogleTest sources missing: installing googletest"; \
	  apt-get install -y -qq googletest >/dev/null; }
	cmake -S . -B $(BUILD) -DKELOFF_WERROR=ON $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	$(KELOFF) info $(SAMPLE)
	$(KELOFF) frames --hash $(SAMPLE) | head -n 12

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)
