# Front door of the build: `make` builds vandu and its tests, `make run ARGS=...` builds and runs vandu
# alone, `make test` builds vandu and its tests and runs the tests.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
RELEASE_DIR ?= build-release
JOBS ?= $(shell nproc)
# Compiles run two more at a time than JOBS (ninja's own default): a processor whose compile waits
# for the disk, or for its share of a busy machine, is not left idle.
BUILD_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
CMAKE_FLAGS ?=
# ccache (when present) shares its cache between build folders and clones at other paths.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build run test test-sanitize clean release

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

# Settings given on the command line are applied to an existing build folder too.
configure: $(BUILD_DIR)/build.ninja
ifneq ($(strip $(CMAKE_FLAGS)),)
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
endif

build: deps configure
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS)

# Only the program itself: the tests are built by `make test` (and `make`).
run: deps configure
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS) --target vandu
	@./$(BUILD_DIR)/vandu $(ARGS)

# Every skipped test is listed with its reason after the run (scripts/skipped-tests.py); a skip
# without a reason fails the run. CTest scales its time limits by the machine's slowdown factor
# (VANDU_TEST_SLOWDOWN, measured when the run starts unless set; tests/support/slowdown.hpp).
CTEST_RUN = ctest --output-on-failure -j $(JOBS) --output-junit ctest-results.xml; rc=$$?; \
	python3 $(CURDIR)/scripts/skipped-tests.py ctest-results.xml || rc=1; exit $$rc

# The bench's shared installs (Node 22 and OpenClaw, the npm packages, the release inputs: the
# set-up steps labelled shared-install, which need only the set-up program) mostly wait for the
# network, so `make test` starts them beside the compile; the test run's own set-up steps then
# find them done. Their output goes to $(BUILD_DIR)/shared-installs.log. A failure there is only
# reported: the test run tries them again and fails if they fail again.

test: deps configure
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS) --target vandu_test_setup
	@cd $(BUILD_DIR) && { ctest -L '^shared-install$$' -j $(JOBS) > shared-installs.log 2>&1 || echo "[bench] the \
	shared installs beside the build failed ($(BUILD_DIR)/shared-installs.log); the test run tries them again" >&2; } & \
	echo "[bench] the shared installs run beside the build ($(BUILD_DIR)/shared-installs.log)"; \
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS); rc=$$?; wait; exit $$rc
	cd $(BUILD_DIR) && $(CTEST_RUN)

$(SANITIZE_DIR)/build.ninja: | deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANDU_SANITIZE=ON $(CMAKE_FLAGS)

test-sanitize: deps $(SANITIZE_DIR)/build.ninja
	cmake --build $(SANITIZE_DIR) -j $(BUILD_JOBS)
	cd $(SANITIZE_DIR) && export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 && $(CTEST_RUN)

# The self-contained release executable $(RELEASE_DIR)/vandu-linux-amd64 (scripts/release/build.sh);
# VERSION, COMMIT and DATE override what is taken from git and the clock.
release:
	@./scripts/install-deps.sh --release
	./scripts/release/build.sh $(RELEASE_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(RELEASE_DIR)
