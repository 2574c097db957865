# The two commands of the README:
#   make demo   the main job
#   make test   installs what is missing, builds and runs every test, normal
#               and sanitizer builds
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps build build-asan test test-release test-asan demo bench fuzz stress clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/release -j$(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=address,undefined
	cmake --build $(BUILD)/asan -j$(JOBS)

test-release: build
	cd $(BUILD)/release && ctest --output-on-failure -j$(JOBS) --timeout 900

test-asan: build-asan
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(JOBS) --timeout 900

test: test-release test-asan

demo: build
	$(BUILD)/release/tools/qelavi demo --dir $(BUILD)/demo

# Benchmarks: writes several GiB into BENCH_DIR (default: the build tree).
BENCH_DIR ?= $(BUILD)/bench-data
bench: build
	mkdir -p $(BENCH_DIR)
	$(BUILD)/release/bench/qel_bench --dir $(BENCH_DIR) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
