# make demo   - the walkthrough of the three modules on the stand-ins of the host
# make test   - installs what is missing, builds, runs every test
# make bench  - the benchmarks
# make sanitize - builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer into
#                 build-sanitize/ and runs every test under them; any report fails the run
SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
BUILD := $(ROOT)/build
SITE := $(VENV)/lib/python3.12/site-packages
STAMP := $(VENV)/.installed
PTH := $(SITE)/vireo_dev.pth
PYTHON312 ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.12*/bin/python3.12) \
                         $(wildcard /root/.pyenv/versions/3.12*/bin/python3.12) \
                         $(shell command -v python3.12 2>/dev/null))
export PATH := $(VENV)/bin:$(PATH)
export QT_QPA_PLATFORM := offscreen

.PHONY: all build test demo bench clean wheel sanitize
all: build

$(STAMP): requirements.txt scripts/system-packages.sh scripts/wine-packages.sh
	@bash scripts/system-packages.sh
	@bash scripts/wine-packages.sh
	@test -x $(PY) || { test -n "$(PYTHON312)" || { echo "Python 3.12 not found" >&2; exit 1; }; \
	    $(PYTHON312) -m venv $(VENV); }
	$(PY) -m pip install -q --disable-pip-version-check -r requirements.txt
	@touch $@

# The venv imports the stand-ins of the host, the built modules and the reference versions
# (the package reference/ at the top of the tree) from any directory.
$(PTH): $(STAMP) Makefile
	@printf '%s\n' "$(ROOT)/standins" "$(BUILD)/python" "$(ROOT)" > $@

$(BUILD)/build.ninja: $(STAMP)
	cmake -S $(ROOT) -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PY) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/build.ninja $(PTH)
	@cmake --build $(BUILD)

test: build
	$(PY) -m pytest -q $(ROOT)/tests

demo: build
	$(PY) $(ROOT)/examples/walkthrough.py

bench: build
	@for f in $(ROOT)/bench/bench_*.py; do echo "== $$(basename $$f)"; $(PY) $$f || exit 1; done

# The sanitizer runtime is preloaded into the interpreter, which is not instrumented itself; leak
# detection is off, since the interpreter keeps its memory to the end. PYTHONMALLOC=malloc hands
# every Python object to the checked allocator too.
SAN_BUILD := $(ROOT)/build-sanitize
SAN_CXX ?= g++
# Reports go to files (one per process), since pytest holds a test's own output back until the
# test ends and a report ends the process first; they are printed when the run fails.
SAN_REPORTS := $(SAN_BUILD)/reports
SAN_ENV = LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libasan.so) $$($(SAN_CXX) -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0:log_path=$(SAN_REPORTS)/asan \
    UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$(SAN_REPORTS)/ubsan \
    PYTHONMALLOC=malloc PYTHONPATH=$(SAN_BUILD)/python VIREO_SANITIZE=1

# The runtime comes with the compiler: g++ is installed when it is missing (the ordinary build
# may use another compiler).
$(SAN_BUILD)/build.ninja: $(STAMP)
	@command -v $(SAN_CXX) >/dev/null || bash scripts/system-packages.sh g++
	cmake -S $(ROOT) -B $(SAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(PY) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DVIREO_SANITIZE=ON

sanitize: $(SAN_BUILD)/build.ninja $(PTH)
	@cmake --build $(SAN_BUILD)
	@rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	@$(SAN_ENV) $(PY) -c 'import sys, vireo.core.pattern_finder as a, vireo.core.action_driver as b, \
	    vireo.core.delta_watch as c; bad = [m.__file__ for m in (a, b, c) if not m.__file__.startswith("$(SAN_BUILD)/")]; \
	    bad and sys.exit("not the sanitizer build: %s" % bad)'
	$(SAN_ENV) $(PY) -m pytest -q $(ROOT)/tests || { cat $(SAN_REPORTS)/* 2>/dev/null; exit 1; }
	@if [ -n "$$(ls $(SAN_REPORTS))" ]; then cat $(SAN_REPORTS)/*; echo "sanitizer reports above" >&2; exit 1; fi

# The wheel a host installs (scikit-build-core; the stand-ins are not part of it).
wheel: $(STAMP)
	$(PY) -m pip wheel --no-deps -w $(BUILD)/dist $(ROOT)

clean:
	rm -rf $(BUILD)
