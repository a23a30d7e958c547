# make demo   - the walkthrough of the three modules on the stand-ins of the host
# make test   - installs what is missing, builds, runs every test
# make bench  - the benchmarks
SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
BUILD := $(ROOT)/build
SITE := $(VENV)/lib/python3.12/site-packages
STAMP := $(VENV)/.installed
PYTHON312 ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.12*/bin/python3.12) \
                         $(wildcard /root/.pyenv/versions/3.12*/bin/python3.12) \
                         $(shell command -v python3.12 2>/dev/null))
export PATH := $(VENV)/bin:$(PATH)
export QT_QPA_PLATFORM := offscreen

.PHONY: all build test demo bench clean wheel
all: build

$(STAMP): requirements.txt scripts/system-packages.sh
	@bash scripts/system-packages.sh
	@test -x $(PY) || { test -n "$(PYTHON312)" || { echo "Python 3.12 not found" >&2; exit 1; }; \
	    $(PYTHON312) -m venv $(VENV); }
	$(PY) -m pip install -q --disable-pip-version-check -r requirements.txt
	@printf '%s\n' "$(ROOT)/standins" "$(BUILD)/python" > $(SITE)/vireo_dev.pth
	@touch $@

$(BUILD)/build.ninja: $(STAMP)
	cmake -S $(ROOT) -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PY) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/build.ninja
	@cmake --build $(BUILD)

test: build
	$(PY) -m pytest -q $(ROOT)/tests

demo: build
	$(PY) $(ROOT)/examples/walkthrough.py

bench: build
	@for f in $(ROOT)/bench/bench_*.py; do echo "== $$(basename $$f)"; $(PY) $$f || exit 1; done

# The wheel a host installs (scikit-build-core; the stand-ins are not part of it).
wheel: $(STAMP)
	$(PY) -m pip wheel --no-deps -w $(BUILD)/dist $(ROOT)

clean:
	rm -rf $(BUILD)
