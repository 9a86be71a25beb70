# make demo        - install what is missing, build, run the demo against the simulator
# make test        - install what is missing, build, run the C++ and the Python tests and the fuzz targets
# make check       - the everyday loop: build, then the C++ and the Python tests (no fuzzing)
# make wheel       - a self-contained binary wheel (and the sdist) in dist/
# make check-dist  - the wheel, and a build from the tree by Debian's interpreter,
#                    each installed in a fresh virtual environment and tested there
# make check-matrix - the Python tests on every interpreter and NumPy at hand (slow)
# make docs        - the documentation site in docs/_build/html (every example on it runs)
#
# PYTHON picks the interpreter (default python3). One that belongs to the
# system (PEP 668: Debian's /usr/bin/python3) gets a project-local virtual
# environment, $(VENV), made from it; any other one is used as it is.
PYTHON ?= python3
VENV ?= .venv
DEBIAN_PYTHON ?= /usr/bin/python3
MANAGED := $(shell $(PYTHON) -c 'import os, sys, sysconfig; \
  print(int(sys.prefix == sys.base_prefix and \
  os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))))' 2>/dev/null || echo 1)
ifeq ($(MANAGED),1)
PY := $(CURDIR)/$(VENV)/bin/python
DEPS_VENV := $(CURDIR)/$(VENV)
else
PY := $(shell $(PYTHON) -c 'import sys; print(sys.executable)')
DEPS_VENV :=
endif
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
JOBS ?= 2
export PYTHONPATH := $(CURDIR)/python$(if $(PYTHONPATH),:$(PYTHONPATH))
# LSL streams of the tests and the demo stay on this machine (loopback discovery only).
# The shared machine-wide file where there is one; the identical copy in tests/ elsewhere.
export LSLAPICFG ?= $(firstword $(wildcard $(CURDIR)/../shared/lsl-loopback.cfg) $(CURDIR)/tests/lsl-loopback.cfg)

.PHONY: all deps build check test demo docs test-asan fuzz bench wheel check-dist check-matrix format format-check \
  clean

all: build

deps:
	@PYTHON=$(PYTHON) VENV=$(DEPS_VENV) scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(PY) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ZORVEL_LONG_TESTS=1 $(PY) -m pytest -q tests/python

test: build fuzz check

# Every decoder has a libFuzzer target; each runs for a bounded time from its
# seed corpus (new inputs go to a scratch folder, not into the tree). A huge
# allocation counts as a failure.
fuzz: deps
	@CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEL_FUZZ=ON \
	  -DZORVEL_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for src in fuzz/*.cpp; do \
	  name=$$(basename $$src .cpp); corpus=fuzz/corpus/$${name#fuzz_}; \
	  work=$(FUZZ_BUILD)/work/$$name; rm -rf $$work; mkdir -p $$work; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/$$name -max_total_time=$(FUZZ_SECONDS) -malloc_limit_mb=256 -rss_limit_mb=2048 \
	    -print_final_stats=0 $$work $$corpus >$$work.log 2>&1 || { tail -n 60 $$work.log; exit 1; }; \
	  grep -E '^#[0-9]+ *DONE' $$work.log || tail -n 1 $$work.log; \
	done

demo: build
	$(PY) -m zorvel_sdk.demo $(DEMO_ARGS)

# The site: Sphinx, warnings as errors; the gallery and every runblock run against the simulator.
docs: build
	@rm -rf docs/_build docs/auto_tutorials docs/auto_examples
	$(PY) -m sphinx -W --keep-going -q -b html docs docs/_build/html
	$(PY) docs/check_site.py docs/_build/html $(if $(DOCS_SCREENSHOT),--screenshot $(DOCS_SCREENSHOT))
	@echo "the site: docs/_build/html/index.html"

# The Python tests against an extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the interpreter itself is not instrumented,
# so the runtime is preloaded).
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVEL_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(PY) -DZORVEL_PY_OUT=$(CURDIR)/$(ASAN_BUILD)/pkg/zorvel_sdk >/dev/null
	@rm -rf $(ASAN_BUILD)/pkg && mkdir -p $(ASAN_BUILD)/pkg && cp -r python/zorvel_sdk $(ASAN_BUILD)/pkg/ \
	  && rm -f $(ASAN_BUILD)/pkg/zorvel_sdk/*.so
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@# A build with nothing to relink copies nothing: the extension is copied in here, every time.
	@cp $(ASAN_BUILD)/_sdk*.so $(ASAN_BUILD)/pkg/zorvel_sdk/
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/pkg LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q -p no:cacheprovider tests/python

# Data-path benchmarks against the pure-Python baseline and a raw socket reader.
bench: build
	$(PY) bench/run.py $(BENCH_ARGS)

# sdist first, then the wheel built from it (so the sdist is known to carry what
# the build needs), then auditwheel grafts the libraries outside the manylinux
# policy (simdjson) into it.
wheel: deps
	@rm -rf $(BUILD)/dist dist && mkdir -p dist
	$(PY) -m build --outdir $(BUILD)/dist .
	PATH=$(dir $(PY)):$$PATH $(PY) -m auditwheel repair -w dist $(BUILD)/dist/*.whl
	@cp $(BUILD)/dist/*.tar.gz dist/
	@ls dist

check-dist: wheel
	PY=$(PY) $(PY) scripts/check-dist dist/*.whl $(DEBIAN_PYTHON)

check-matrix: deps
	PY=$(PY) $(PY) scripts/check-dist matrix $(MATRIX_PYTHONS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) dist python/zorvel_sdk/*.so
