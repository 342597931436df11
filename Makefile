# Quick start: `make demo` and `make test`. Each sets itself up on a fresh Debian machine.
BUILD ?= build
JOBS ?= 2

.PHONY: all deps build test test-unit test-e2e test-asan test-tsan test-mbedtls test-clang test-macos fuzz-smoke demo bench clean install package

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

# Root-only tests skip in an unprivileged developer run; in CI (CI=true) or as root a skip fails,
# whatever NORVANE_REQUIRE_ROOT_TESTS the environment or the command line brings. Elsewhere a
# given value is kept (1 asks for the strict run anywhere).
override NORVANE_REQUIRE_ROOT_TESTS := $(if $(filter true 1,$(CI))$(filter 0,$(shell id -u)),1,$(if $(filter 1,$(NORVANE_REQUIRE_ROOT_TESTS)),1,0))
export NORVANE_REQUIRE_ROOT_TESTS

# Every ctest stage fails when it selects no test: a broken registration must not pass as green.
CTEST = ctest --output-on-failure --no-tests=error

# Every layer: unit and component tests, end-to-end tests in network namespaces,
# then the unit, component and end-to-end tests again under ASan+UBSan, TSan on the threaded
# parts, the macOS cross build, and the fuzz targets for a short run.
test: build
	cd $(BUILD) && $(CTEST) -j$(JOBS) -LE 'e2e|package'
	cd $(BUILD) && $(CTEST) -L package
	cd $(BUILD) && $(CTEST) -L e2e
	$(MAKE) test-mbedtls
	$(MAKE) test-clang
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-macos
	$(MAKE) fuzz-smoke

test-unit: build
	cd $(BUILD) && $(CTEST) -j$(JOBS) -LE e2e

test-e2e: build
	cd $(BUILD) && $(CTEST) -L e2e

# The second crypto backend (mbedTLS, the one the macOS build uses): the same unit and component
# tests, known answers included, against it.
test-mbedtls: deps
	cmake -S . -B build-mbedtls -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_CRYPTO=mbedtls -DNORVANE_BENCH=OFF
	cmake --build build-mbedtls -j$(JOBS)
	cd build-mbedtls && $(CTEST) -j$(JOBS) -LE 'e2e|package'

# Apple's toolchain as near as Debian gets: clang with libc++ instead of GCC with libstdc++, tests
# included, on the mbedTLS backend as on macOS. Clang refuses narrowing in braces where GCC warns,
# and libc++ brings in other standard headers on the way than libstdc++, so many a missing include
# fails here as on a Mac (not every one: newer libc++ releases, as Apple ships, bring in fewer).
# GoogleTest is built from its sources against libc++ (Debian's binaries are built for libstdc++, as
# is libbenchmark: the micro-benchmarks are off).
test-clang: deps
	CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_CRYPTO=mbedtls \
	  -DNORVANE_BENCH=OFF -DNORVANE_GTEST_SOURCE=/usr/src/googletest \
	  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
	cmake --build build-clang -j$(JOBS)
	cd build-clang && $(CTEST) -j$(JOBS) -LE 'e2e|package'

# The macOS build, cross-compiled: every program and test binary for x86_64 and arm64 against the
# SDK's own headers (zig's), warnings as errors, each checked to be a Mach-O executable for macOS
# 11.0, the service's libraries checked by the installation's own reader, and both joined into
# universal binaries in build-macos/universal. Nothing runs them. Installs what it needs into
# ~/.cache/norvane-macos (see scripts/macos-cross.sh).
test-macos: deps $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j$(JOBS) --target norvane-macho-check
	JOBS=$(JOBS) bash scripts/macos-cross.sh build-macos $(BUILD)/bin

# The end-to-end scripts run on the sanitizer build too: a use-after-free in a relay shows there.
# Every process (service, ctl, peer) writes its reports into SAN_REPORTS, and any report fails
# the run, whatever the exit statuses and the scripts' own checks said.
# An instrumented binary never gets the set-user-id bit (its runtime takes options such as
# log_path from the unprivileged caller): the set-user-id script runs on the plain build only.
SAN_REPORTS = $(CURDIR)/build-asan/sanitizer-reports
ASAN_E2E_EXCLUDED = e2e_nonroot_setuid_test
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DNORVANE_SANITIZE=ON -DNORVANE_BENCH=OFF
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) -j$(JOBS) -LE e2e
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	@echo "not on the sanitizer build (plain build only, never set-user-id when instrumented): $(ASAN_E2E_EXCLUDED)"
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:log_path=$(SAN_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_REPORTS)/ubsan \
	  $(CTEST) -L e2e -E '^$(ASAN_E2E_EXCLUDED)$$'; status=$$?; \
	  if [ -n "$$(ls -A $(SAN_REPORTS))" ]; then head -n 60 $(SAN_REPORTS)/*; \
	    echo "sanitizer reports from the end-to-end run: $(SAN_REPORTS)"; exit 1; fi; exit $$status

# The threaded parts: the client object's stop and status paths, the control channel and driver,
# the NAT64 detector thread, the route list shared by the control and driver threads, and the
# per-thread random generators of both crypto backends (test_protocol, OpenSSL and mbedTLS).
# Under TSan a termination signal can wait in the sanitizer's own queue past the test's bound,
# so that one process-level check runs in the other builds only.
TSAN_TESTS = test_client test_service test_nat64 test_hostnet test_protocol
TSAN_MBEDTLS_TESTS = test_protocol
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DNORVANE_TSAN=ON -DNORVANE_BENCH=OFF
	cmake --build build-tsan -j$(JOBS) --target $(TSAN_TESTS)
	cd build-tsan && for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS=halt_on_error=1 ./bin/$$t --gtest_filter=-ServiceProcessTest.TerminationSignal* || exit 1; done
	cmake -S . -B build-tsan-mbedtls -DCMAKE_BUILD_TYPE=Debug -DNORVANE_TSAN=ON -DNORVANE_BENCH=OFF -DNORVANE_CRYPTO=mbedtls
	cmake --build build-tsan-mbedtls -j$(JOBS) --target $(TSAN_MBEDTLS_TESTS)
	cd build-tsan-mbedtls && for t in $(TSAN_MBEDTLS_TESTS); do TSAN_OPTIONS=halt_on_error=1 ./bin/$$t || exit 1; done

# Every target runs against the default crypto backend; the ones whose inputs reach the crypto
# module run against mbedTLS (the macOS backend) as well. Each starts from its seeds in fuzz/corpus.
FUZZ_CRYPTO_TARGETS = crypto_codec_fuzz datagram_header_fuzz vpn_datagram_fuzz proxy_fetch_fuzz
.PHONY: fuzz-builds fuzz
FUZZ_CMAKE = CC=clang CXX=clang++ cmake -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_FUZZ=ON -DNORVANE_TESTS=OFF -DNORVANE_BENCH=OFF
fuzz-builds: deps
	$(FUZZ_CMAKE) -B build-fuzz
	cmake --build build-fuzz -j$(JOBS)
	$(FUZZ_CMAKE) -B build-fuzz-mbedtls -DNORVANE_CRYPTO=mbedtls
	cmake --build build-fuzz-mbedtls -j$(JOBS) --target $(FUZZ_CRYPTO_TARGETS)

# The short run of make test: a bounded number of inputs per target.
fuzz-smoke: fuzz-builds
	bash scripts/fuzz-smoke.sh build-fuzz/bin
	bash scripts/fuzz-smoke.sh build-fuzz-mbedtls/bin $(FUZZ_CRYPTO_TARGETS)

# The long run: FUZZ_SECONDS per target. The working corpora stay in FUZZ_WORK between runs,
# minimised after each; an input that found something is kept in the build folder's fuzz-findings.
# FUZZ_JOBS runs that many targets side by side.
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 1
FUZZ_WORK ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/norvane-fuzz
# A finding in the first run does not skip the second.
fuzz: fuzz-builds
	export FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_WORK=$(FUZZ_WORK); \
	  bash scripts/fuzz-smoke.sh build-fuzz/bin; first=$$?; \
	  bash scripts/fuzz-smoke.sh build-fuzz-mbedtls/bin $(FUZZ_CRYPTO_TARGETS) && exit $$first

demo: build
	bash scripts/demo.sh $(BUILD)/bin

bench: build
	bash scripts/bench.sh $(BUILD)/bin

# Installs the programs, manual pages and README under PREFIX (staged under DESTDIR when set).
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package, $(BUILD)/norvane_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-asan build-tsan build-tsan-mbedtls build-fuzz build-mbedtls build-fuzz-mbedtls build-clang build-macos
