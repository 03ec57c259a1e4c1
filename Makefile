# Front door for people: `make run` and `make test`. CMake does the real work.
JOBS ?= $(shell nproc)
PORT ?= 6379

.PHONY: all deps release server test-build run test bench fuzz stress crash repl-chaos tsan clean \
	install uninstall

all: release

deps:
	@scripts/install-deps

# The release tree is what people run (-O2, jemalloc); its tests run too, so
# the shipped allocator is tested as well as the sanitizer tree's.
build/release/CMakeCache.txt:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g"

build/test/CMakeCache.txt:
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
	  -DZOLVA_SANITIZE=ON -DZOLVA_BENCH=OFF

release: deps build/release/CMakeCache.txt
	cmake --build build/release -j$(JOBS)

test-build: deps build/test/CMakeCache.txt
	cmake --build build/test -j$(JOBS)

server: deps build/release/CMakeCache.txt
	cmake --build build/release -j$(JOBS) --target zolva-server

run: server
	build/release/src/zolva-server --port $(PORT)

# The sanitizer tree first (C library malloc, ASan/UBSan), then the release tree.
test: test-build release
	cd build/test && ctest -j$(JOBS) --output-on-failure
	cd build/release && ctest -j$(JOBS) --output-on-failure

# Fuzzing: every target of tests/fuzz for FUZZ_SECONDS each, one after the
# other, in a clang tree of its own; inputs that reach new code are merged
# into the corpora in tests/fuzz/corpus (commit them). A finding fails the
# run; its input is kept under build/fuzz/findings.
# FUZZ_RUNS=N: stop each target after N executions, SECONDS then only caps it.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_RUNS ?=

build/fuzz/CMakeCache.txt:
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
	  -DZOLVA_FUZZ=ON -DZOLVA_TESTS=OFF -DZOLVA_BENCH=OFF

fuzz:
	@scripts/install-deps fuzz
	$(MAKE) build/fuzz/CMakeCache.txt
	cmake --build build/fuzz -j$(JOBS) --target fuzz_targets
	FUZZ_RUNS=$(FUZZ_RUNS) tests/fuzz/run-fuzzers build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The network stress test against the sanitizer build, STRESS_SECONDS long.
STRESS_SECONDS ?= 1800
stress: test-build
	/usr/bin/python3 tests/stress/stress.py --server build/test/src/zolva-server --duration $(STRESS_SECONDS)

# The crash-consistency test of the append-only file: CRASH_CYCLES SIGKILL
# cycles against the sanitizer build, every acknowledged write checked.
CRASH_CYCLES ?= 1000
crash: test-build
	/usr/bin/python3 tests/stress/crash_consistency.py --server build/test/src/zolva-server --cycles $(CRASH_CYCLES)

# Replication under chaos (links killed, replicas killed, restarted and
# re-pointed) against the sanitizer build, REPL_CHAOS_SECONDS long.
REPL_CHAOS_SECONDS ?= 1800
repl-chaos: test-build
	/usr/bin/python3 tests/stress/repl_chaos.py --server build/test/src/zolva-server --duration $(REPL_CHAOS_SECONDS)

# make install [PREFIX=/usr/local] [DESTDIR=/staging]: the programs, zolva.conf,
# the systemd units, the logrotate snippet and the docs (cmake/install.cmake
# lists where). Installs the release tree, built first; INSTALL_FROM=<tree>
# installs another, already built one. make uninstall removes it again.
PREFIX ?= /usr/local
INSTALL_FROM ?= build/release
install: $(if $(filter build/release,$(INSTALL_FROM)),release)
	DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_FROM) --prefix $(PREFIX)

uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST=$(INSTALL_FROM)/install_manifest.txt -P cmake/uninstall.cmake

# The tests whose threads touch server state (module threads unblocking
# clients) against a ThreadSanitizer build; a report fails the test. Not the
# module fork test: forking a threaded process is beyond the sanitizer, and
# threads still running at a deliberate fatal exit are not races.
build/tsan/CMakeCache.txt:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
	  -DZOLVA_TSAN=ON -DZOLVA_TESTS=OFF -DZOLVA_BENCH=OFF

tsan: deps build/tsan/CMakeCache.txt
	cmake --build build/tsan -j$(JOBS) --target zolva-server hellocmd hellotype helloblock hellofilter
	cd tests/integration && ZOLVA_SERVER=$(CURDIR)/build/tsan/src/zolva-server \
	  ZOLVA_MODULES_DIR=$(CURDIR)/build/tsan/modules TSAN_OPTIONS=report_thread_leaks=0 \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider -k "not fork" test_modules.py

bench: release
	@for b in build/release/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build
