# make demo  - install what is missing, build, run the demo against the simulator
# make test  - install what is missing, build, run the C++ and the Python tests
PYTHON ?= python3
PY := $(shell $(PYTHON) -c 'import sys; print(sys.executable)' 2>/dev/null || echo $(PYTHON))
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= 2
export PYTHONPATH := $(CURDIR)/python$(if $(PYTHONPATH),:$(PYTHONPATH))

.PHONY: all deps build test test-cpp test-python demo test-asan fuzz bench format format-check clean

all: build

deps:
	@PYTHON=$(PY) scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(PY) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(PY) -m pytest -q tests/python

demo: build
	$(PY) -m zorvel_sdk.demo $(DEMO_ARGS)

# The Python tests against an extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the interpreter itself is not instrumented,
# so the runtime is preloaded).
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVEL_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(PY) -DZORVEL_PY_OUT=$(CURDIR)/$(ASAN_BUILD)/pkg/zorvel_sdk >/dev/null
	@rm -rf $(ASAN_BUILD)/pkg && mkdir -p $(ASAN_BUILD)/pkg && cp -r python/zorvel_sdk $(ASAN_BUILD)/pkg/ \
	  && rm -f $(ASAN_BUILD)/pkg/zorvel_sdk/*.so
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/pkg LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q -p no:cacheprovider tests/python

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) python/zorvel_sdk/*.so
