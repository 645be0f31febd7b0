# make demo | make test | make bench: each sets itself up from a fresh machine.
SHELL := /bin/bash
SETUP := scripts/setup.sh
# This checkout's interpreter: its own installed build over the shared pinned environment.
PY = $(shell $(SETUP) python)
# cmake and ninja, pinned in the shared environment.
TOOLS = $(shell $(SETUP) tools)
# Cap threads so the engine, Lightning, qsim and torch do not oversubscribe small machines.
export OMP_NUM_THREADS ?= 2
export TARNVALE_NUM_THREADS ?= $(OMP_NUM_THREADS)
export NO_PROXY := 127.0.0.1,localhost,$(NO_PROXY)
export no_proxy := 127.0.0.1,localhost,$(no_proxy)
export TF_CPP_MIN_LOG_LEVEL ?= 2
CTEST_DIR := build/ctest

.PHONY: setup demo test test-cpp test-py bench python clean dev

setup:
	@$(SETUP) all

demo: setup
	$(PY) -P examples/quickstart.py

test: setup
	@$(MAKE) --no-print-directory test-cpp
	@$(MAKE) --no-print-directory test-py

test-cpp:
	@PATH="$(TOOLS):$$PATH" cmake -S . -B $(CTEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARNVALE_BUILD_PYTHON=OFF -DTARNVALE_BUILD_TESTS=ON >/dev/null
	@PATH="$(TOOLS):$$PATH" cmake --build $(CTEST_DIR) -j $$(nproc)
	@PATH="$(TOOLS):$$PATH" ctest --test-dir $(CTEST_DIR) --output-on-failure -j $$(nproc)

test-py:
	$(PY) -P -m pytest $(PYTEST_ARGS)

bench: setup
	@# Peers that only the benchmarks use, pinned in their own file.
	@$(SETUP) peers requirements/bench.txt
	$(PY) -P bench/run.py $(BENCH_ARGS)
	@# Each other script is one benchmark printing its own ratio table.
	@for f in bench/*.py; do case $$(basename $$f) in run.py|workloads.py) ;; *) echo "== $$f"; $(PY) -P $$f || exit 1;; esac; done

python:
	@$(SETUP) venv >/dev/null && echo $(PY)

# The build folders and this checkout's environment with its installed package.
clean:
	rm -rf build

# Development loop: builds the engine beside the sources so that `$(make python) -m pytest`
# run from the checkout imports the working tree.
dev:
	@$(SETUP) system && $(SETUP) venv
	@PATH="$(TOOLS):$$PATH" cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARNVALE_BUILD_PYTHON=ON -DTARNVALE_BUILD_TESTS=OFF -DPython_EXECUTABLE=$(PY) >/dev/null
	@PATH="$(TOOLS):$$PATH" cmake --build build/dev -j $$(nproc)
	@# Replace by rename: processes that have the old module loaded keep their copy intact.
	@for f in build/dev/_engine*.so; do cp $$f tarnvale/.$$(basename $$f).tmp && mv -f tarnvale/.$$(basename $$f).tmp tarnvale/$$(basename $$f); done
