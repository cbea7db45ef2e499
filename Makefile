# Entry points; the build itself is CMake (see CMakePresets.json).
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-release test-asan bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build
	./build/tessel

test: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset release -j $(JOBS)
	ctest --preset asan -j $(JOBS)

bench:
	@scripts/install-deps bench
	@bench/run

clean:
	rm -rf build build-debug build-asan build-bench
