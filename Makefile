# make demo | make test | make bench: each sets itself up from a fresh machine.
SHELL := /bin/bash
SETUP := scripts/setup.sh
# Recipes run this checkout's interpreter (its own installed build over the shared pinned environment) as
# `$(SETUP) run-python`: its path never passes through the shell, which would read a $ or a quote in it.
# Cap threads so the engine, Lightning, qsim and torch do not oversubscribe small machines.
export OMP_NUM_THREADS ?= 2
export TARNVALE_NUM_THREADS ?= $(OMP_NUM_THREADS)
export NO_PROXY := 127.0.0.1,localhost,$(NO_PROXY)
export no_proxy := 127.0.0.1,localhost,$(no_proxy)
export TF_CPP_MIN_LOG_LEVEL ?= 2
# The commands run this checkout's installed build, whatever PYTHONPATH (set by many shells for other tools)
# holds: said once here, as `make test`'s steps are makes of their own (given no PYTHONPATH, even one set on
# make's command line, which would reach them).
ifneq ($(value PYTHONPATH),)
ifneq ($(filter-out python clean,$(or $(MAKECMDGOALS),setup)),)
$(shell printf '[setup] PYTHONPATH is ignored (%s): the commands run this checkout'\''s installed build\n' \
  '$(subst ','\'',$(value PYTHONPATH))' >&2)
endif
endif
unexport PYTHONPATH
CTEST_DIR := build/ctest
# The Python tests `make test` runs again under a one-thread OpenMP limit.
THREAD_LIMIT_TESTS ?= tests/engine/test_search.py tests/engine/test_simulation.py tests/engine/test_simulation_smoke.py

.PHONY: setup demo test test-cpp test-py bench python clean dev

setup:
	@$(SETUP) all

# Each run holds build/.lock shared (scripts/setup.sh run): a command of this checkout that rebuilds or
# reinstalls meanwhile waits for it, so that the run sees one whole installed package.
# A `make clean` that comes between these commands' set-up and their run has their runs install again.
demo test bench: export TARNVALE_INSTALL_MISSING := 1

demo: setup
	$(SETUP) run-python -P examples/quickstart.py

test: setup
	@$(MAKE) --no-print-directory PYTHONPATH= test-cpp
	@$(MAKE) --no-print-directory PYTHONPATH= test-py
	@# The engine and its index and simulation tests again, with OpenMP granting one thread whatever a
	@# parallel region asks for: the answers must not change.
	@OMP_THREAD_LIMIT=1 $(MAKE) --no-print-directory PYTHONPATH= test-cpp
	@OMP_THREAD_LIMIT=1 $(MAKE) --no-print-directory PYTHONPATH= test-py PYTEST_ARGS="$(THREAD_LIMIT_TESTS)"

test-cpp:
	@$(SETUP) ctest $(CTEST_DIR) -DTARNVALE_BUILD_PYTHON=OFF -DTARNVALE_BUILD_TESTS=ON

test-py:
	$(SETUP) run-python -P -m pytest $(PYTEST_ARGS)

bench: setup
	@# Peers that only the benchmarks use, pinned in their own file.
	@$(SETUP) peers requirements/bench.txt
	$(SETUP) run-python -P bench/run.py $(BENCH_ARGS)
	@# Each other script is one benchmark printing its own ratio table.
	@for f in bench/*.py; do case $$(basename $$f) in run.py|workloads.py) ;; *) echo "== $$f"; $(SETUP) run-python -P "$$f" || exit 1;; esac; done

# "$(make -C DIR python)" is the interpreter alone: no "Entering directory" lines around it, which make
# prints under -C or inside another make. GNU make 4.4 and later take this from here; 4.3 prints those
# lines before it reads a makefile, so there only the caller's --no-print-directory removes them.
ifeq ($(MAKECMDGOALS),python)
MAKEFLAGS += --no-print-directory
endif

python:
	@$(SETUP) venv >/dev/null && $(SETUP) python

# Every build of this checkout: build/ (its environment with the installed package, the engine builds)
# and the engine `make dev` puts beside the sources. Waits for the commands running on them to end.
clean:
	@$(SETUP) clean

# Development loop: builds the engine beside the sources so that `$(make python) -m pytest`
# run from the checkout imports the working tree.
dev:
	@$(SETUP) dev
