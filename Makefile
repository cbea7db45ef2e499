# Entry points; the build itself is CMake (see CMakePresets.json).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: deps test-deps build run dev golden package test test-release test-asan test-tsan test-fuzz check lint bench fuzz soak clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build
	./build/tessel

# The example site's golden page documents, tests/golden/*.html, written
# again from the server's rendering; review them with git diff tests/golden.
golden: deps
	@scripts/refresh-golden

# The Debian package of the server, from the release build:
# build/tessel_VERSION_ARCH.deb, VERSION from git (cmake/TesselVersion.cmake).
# Builds only the programs the package ships, not the tests. The last line
# names the package and says whether uncommitted changes went into it.
package: deps
	@scripts/install-deps deploy
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target tessel_packaged
	@cd build && cpack --config CPackConfig.cmake | tee cpack-output.txt
	@deb=$$(sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p' build/cpack-output.txt); \
	  version=$$(dpkg-deb -f "$$deb" Version); \
	  case "$$version" in \
	    *.dirty*) echo "$$deb: version $$version, built from a tree with uncommitted changes (above the clean commit, below the next)" ;; \
	    *) echo "$$deb: version $$version, built from the commit as it is" ;; \
	  esac

# The development loop: rebuilds and restarts the server on changes to src/,
# rebuilds site/pkg on changes to web/, reloads the open pages.
dev: build
	@cmake --build --preset release -j $(JOBS) --target tessel_dev
	./build/tessel_dev --jobs $(JOBS)

# The browser, proxy and load tests need Chromium, nginx and wrk as well;
# the package and unit tests dpkg-dev, file and systemd-analyze.
test-deps:
	@scripts/install-deps browser bench deploy

test: test-deps
	@$(MAKE) --no-print-directory test-release test-asan test-tsan test-fuzz

test-release:
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

test-asan:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The runtime's threads under ThreadSanitizer: only what the tsan-labelled tests need.
test-tsan:
	@if [ -f tests/tsan/CMakeLists.txt ]; then \
	  cmake --preset tsan >/dev/null && \
	  cmake --build --preset tsan -j $(JOBS) --target tessel tsan_tests && \
	  ctest --preset tsan -j $(JOBS); \
	fi

# The loop to run while editing: an incremental release build, the unit tests
# and source checks, the include graph, and the lint gates (clang-tidy only on
# what was rebuilt since the last clean lint).
check: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@ctest --preset release -j $(JOBS) -L '^(unit|checks)$$' --progress --output-on-failure
	@scripts/include-graph --check src >/dev/null
	@scripts/install-deps lint
	@scripts/lint --changed --jobs $(JOBS)

# clang-format's style on every C++ file, clang-tidy's checks on every unit of src/.
lint:
	@scripts/install-deps lint
	@cmake --preset release >/dev/null
	@scripts/lint --jobs $(JOBS)

# Every fuzz target for a short, fixed time.
test-fuzz:
	@if [ -x fuzz/run ]; then fuzz/run $(FUZZ_SECONDS); fi

fuzz:
	@scripts/install-deps
	fuzz/run $${FUZZ_SECONDS:-300}

soak:
	@scripts/install-deps bench
	tests/hardening/soak

bench:
	@scripts/install-deps bench
	@bench/run

clean:
	rm -rf build build-debug build-asan build-tsan build-fuzz build-bench build-dev
