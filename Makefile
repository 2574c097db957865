# The two commands of the README:
#   make demo   the main job
#   make test   installs what is missing, builds and runs every test, normal
#               and sanitizer builds
# and the developer's loop:
#   make check  builds and runs the release tests alone
JOBS ?= $(shell nproc)
# Most tests wait on processes, streams and the disk more than they compute,
# so twice as many run at once as there are cores (at most 16).
TEST_JOBS ?= $(shell n=$$(( $$(nproc) * 2 )); [ $$n -gt 16 ] && n=16; echo $$n)
BUILD ?= build

# `make test` builds the three trees (release, ASan/UBSan with the fuzz
# targets, ThreadSanitizer) and runs their stages side by side: one make with
# STAGE_SLOTS job slots, from which every tree's compiler jobs are taken too,
# so the trees share the cores instead of each taking all of them. One slot
# more than the cores: a stage that runs tests holds a slot while its tests
# mostly wait.
STAGE_SLOTS ?= $(shell echo $$(( $(JOBS) + 1 )))
# A tree built under a make that hands out job slots takes its jobs from
# them; built alone, it takes JOBS.
CMAKE_JOBS = $(if $(findstring jobserver,$(MAKEFLAGS)),,-j$(JOBS))

# The sanitizer tree: clang with AddressSanitizer and UndefinedBehaviorSanitizer,
# at -O1 with line tables (assertions on), and the libFuzzer targets beside
# the tests.
ASAN_CMAKE = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  '-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1' '-DCMAKE_C_FLAGS_DEBUG=-O1 -g1' \
  -DQEL_SANITIZE=address,undefined -DQEL_FUZZ=ON

.PHONY: soak all deps build build-asan check test test-release test-asan demo bench bench-recorder fuzz stress clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
	+cmake --build $(BUILD)/release $(CMAKE_JOBS)

build-asan: deps
	cmake -S . -B $(BUILD)/asan $(ASAN_CMAKE)
	+cmake --build $(BUILD)/asan $(CMAKE_JOBS)

test-release: build
	cd $(BUILD)/release && ctest --output-on-failure -j$(TEST_JOBS) --timeout 900

check: test-release

test-asan: build-asan
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(TEST_JOBS) --timeout 900

test: deps
	+@$(MAKE) --no-print-directory -j$(STAGE_SLOTS) --output-sync=target \
	  test-asan test-release test-tsan test-fuzz

demo: build
	$(BUILD)/release/tools/qelavi demo --dir $(BUILD)/demo

# Benchmarks: writes several GiB into BENCH_DIR (default: the build tree).
BENCH_DIR ?= $(BUILD)/bench-data
bench: build
	mkdir -p $(BENCH_DIR)
	$(BUILD)/release/bench/qel_bench --dir $(BENCH_DIR) $(BENCH_ARGS)

# The recorder service under the load of a site: 32 cameras of 720p30 H.264
# at 2 Mbit/s, each a file read in real time, for 60 s.
bench-recorder: build
	mkdir -p $(BENCH_DIR)
	./bench/recorder_bench.py --tool $(BUILD)/release/tools/qelavi --dir $(BENCH_DIR)/recorder

# ---- Hostile input: libFuzzer targets, built in the sanitizer tree ----------
# `make fuzz` runs each target for FUZZ_RUNS inputs; `make test` runs each for
# FUZZ_TEST_SECONDS. FUZZ_JOBS targets run side by side (default: one per
# core). New inputs go to $(BUILD)/fuzz/corpus/<target> (the seeds in
# fuzz/corpus stay as they are); an input that stops a target is saved in
# $(BUILD)/fuzz/artifacts: copy it to fuzz/regressions/<target>/ so the normal
# suite runs it (fuzz_regression_test and the camera_/recording_ ones), and
# run the target on that one file to see why.
.PHONY: build-fuzz test-fuzz fuzz-seeds build-tsan test-tsan
FUZZ_TARGETS = reader_scan legacy_continue live_index qelavi_parse qelavi_repair mjpeg_split \
  annexb frame_time recorder_config serve_request
FUZZ_TEST_TARGETS ?= $(FUZZ_TARGETS)
FUZZ_RUNS ?= 10000000
FUZZ_TEST_SECONDS ?= 10
FUZZ_JOBS ?= $(JOBS)
FUZZ_ARGS ?=

# The fuzz targets alone, without the tests of the tree.
build-fuzz: deps
	cmake -S . -B $(BUILD)/asan $(ASAN_CMAKE)
	+cmake --build $(BUILD)/asan $(CMAKE_JOBS) --target qel_fuzzers

# $(1): the libFuzzer limit (-max_total_time=S or -runs=N), $(2): the targets,
# FUZZ_JOBS of them side by side (scripts/run_fuzzers.sh prints a line per
# target in this order once all have ended, and the end of the log of any
# that failed).
define run_fuzzers
	@./scripts/run_fuzzers.sh $(BUILD) $(FUZZ_JOBS) '$(1)' '$(FUZZ_ARGS)' $(2)
endef

# After the whole tree: in `make test` it is built once, for the tests too.
test-fuzz: build-asan
	$(call run_fuzzers,-max_total_time=$(FUZZ_TEST_SECONDS),$(FUZZ_TEST_TARGETS))

fuzz: build-fuzz
	$(call run_fuzzers,-runs=$(FUZZ_RUNS),$(FUZZ_TARGETS))

# Rewrites the seed corpora in fuzz/corpus from recordings made by the
# library's writers.
fuzz-seeds: build-fuzz
	+cmake --build $(BUILD)/asan $(CMAKE_JOBS) --target fuzz_make_seeds
	rm -rf fuzz/corpus && $(BUILD)/asan/fuzz/fuzz_make_seeds fuzz/corpus

# ---- Load and threads ---------------------------------------------------------
# `make stress`: the multi-process load test for STRESS_SECONDS (its default
# in `make test` is a few seconds).
STRESS_SECONDS ?= 120
stress: build
	cd $(BUILD)/release && QEL_STRESS_SECONDS=$(STRESS_SECONDS) \
	  ctest -V -L stress --timeout $$(( $(STRESS_SECONDS) * 3 + 300 ))

# `make soak`: the recorder with 16 cameras and retention on a small store,
# qelavi serve with 100 live and 20 playback viewers, for SOAK_SECONDS;
# fails unless memory and descriptors stay flat after the first minute, no
# frame is missing and no viewer saw an error. Not part of `make test`.
SOAK_SECONDS ?= 600
soak: build
	python3 scripts/soak.py --tool $(BUILD)/release/tools/qelavi --seconds $(SOAK_SECONDS)

# ThreadSanitizer: the tests that share one writer, reader or WAV recorder
# between threads, and the recorder's and serve's own threads (camera loops,
# retention, a reload; live feeds, playback), run through the tool built with
# ThreadSanitizer (at -O1 with line tables, for a quicker build), 200
# viewers of one camera among them. Each entry is BINARY:FILTER. Every process
# writes what it finds to $(BUILD)/tsan/reports, and any report fails the
# stage, also one from a tool process a test started. (platform_sync_test is
# not among them: it locks named mutexes from forked processes, which
# ThreadSanitizer cannot follow, and unlocks from a thread that does not own
# the mutex on purpose.)
TSAN_TESTS = stress_threads_test:* \
  tool_recorder_test:*CamerasOfEveryKind*:*Reload*:*AFullDiskDeletes* \
  serve_http_test:*LiveCameraFollowedAcrossItsRecordings:*LiveH264AsFragmentedMp4:*SnapshotAndPlaybackByTime:*ManyViewersOfOneCamera:*CameraNumberStillPlaysBetweenItsRecordings
TSAN_BINARIES = $(foreach t,$(TSAN_TESTS),$(firstword $(subst :, ,$(t))))

build-tsan: deps
	cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=thread \
	  '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG' '-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG'
	+cmake --build $(BUILD)/tsan $(CMAKE_JOBS) $(addprefix --target ,$(TSAN_BINARIES))

test-tsan: build-tsan
	@set -e; reports=$(abspath $(BUILD))/tsan/reports; rm -rf $$reports; mkdir -p $$reports; \
	for t in $(TSAN_TESTS); do \
	  bin=$${t%%:*}; filter=$${t#*:}; \
	  echo "tsan $$bin $$filter"; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$$reports/race \
	    $(BUILD)/tsan/$$bin --gtest_filter="$$filter" || { cat $$reports/race* 2>/dev/null; exit 1; }; \
	  if ls $$reports/race* >/dev/null 2>&1; then cat $$reports/race*; \
	    echo "tsan $$bin: ThreadSanitizer reports above"; exit 1; fi; \
	done

clean:
	rm -rf $(BUILD)
