# Tessaly: `make run` to try it, `make test` to check it.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
LINT_DIR := build/lint
# ccache (installed by `make deps`) keeps compiled units across trees and
# clones: paths are taken relative to this folder, so a second clone hits too.
CCACHE := $(shell command -v ccache 2>/dev/null)
CMAKE_FLAGS := -G Ninja -Wno-dev $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)
# The precompiled headers are included with -include: ccache may reuse units built with them.
export CCACHE_SLOPPINESS := pch_defines,time_macros

.PHONY: all deps build package run test asan tsan fuzz test-cpp test-client bench lint format clean

all: build

deps:
	@scripts/install-deps.sh

# The release binary, with the web client built and embedded, at build/tessaly.
build: deps
	@cmake -S . -B $(RELEASE_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) --target tessaly -j $(JOBS)
	@cp $(RELEASE_DIR)/tessaly build/tessaly.new && mv -f build/tessaly.new build/tessaly

# A Debian package of the release binary with its systemd unit, at build/tessaly_<version>_<arch>.deb.
package: build
	@rm -rf $(RELEASE_DIR)/package build/tessaly_*.deb
	@cd $(RELEASE_DIR) && cpack -G DEB >/dev/null
	@mv $(RELEASE_DIR)/package/tessaly_*.deb build/
	@ls build/tessaly_*.deb

# Serves on http://localhost:3001 with a local data folder and sign-in switched off.
run: build
	@scripts/sample-data.sh ./data test-user
	@echo "WARNING: authentication is OFF (AUTH_DISABLED=true): everyone who can reach port 3001 acts as 'test-user'."
	@echo "         To sign in through OpenID Connect instead, run build/tessaly with OIDC_CLIENT_ID, OIDC_CLIENT_SECRET,"
	@echo "         OIDC_ISSUER_URI (or the endpoint settings), OIDC_REDIRECT_URL and SESSION_SECRET set (see README.md)."
	@AUTH_DISABLED=true DATA_DIR=./data ./build/tessaly

# Lint: clang-format and Prettier check the layout, clang-tidy (.clang-tidy)
# the server and the tests, ESLint the client; fails on any finding. Quick on
# two cores from a fresh clone: clang-tidy reads the compile database of
# build/lint, which is configured and never built; it reads the same batches
# of files the build compiles, so the shared headers are parsed once a batch;
# and version 22 skips the system headers when matching, three times faster
# than 19 over our Boost-heavy units.
lint: deps
	@cmake -S . -B $(LINT_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTESSALY_WERROR=OFF -DTESSALY_PCH=OFF -DTESSALY_UNITY=ON >/dev/null
	@JOBS=$(JOBS) LINT_DIR=$(LINT_DIR) scripts/lint.sh

# Rewrites the C++ sources and the client's in the layout `make lint` checks.
format: deps
	@find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format-22 -i
	@cd client && npx --no-install prettier --write --log-level warn .

# Everything: the linters, C++ unit and API tests under AddressSanitizer+UBSan, the
# threaded ones again under ThreadSanitizer, the client's unit tests, the
# browser tests and the package checks; ends with "N passed, N failed".
# scripts/run-tests.sh runs them side by side once the release build is done.
test: package
	@scripts/run-tests.sh

# The C++ tests and the server under AddressSanitizer+UBSan (run by scripts/run-tests.sh).
asan: build
	@cmake -S . -B $(ASAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=ON \
		-DTESSALY_CLIENT_DIST=$(CURDIR)/$(RELEASE_DIR)/dist >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

# The C++ tests and the server under ThreadSanitizer (run by scripts/run-tests.sh).
tsan: build
	@cmake -S . -B $(TSAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_TSAN=ON \
		-DTESSALY_CLIENT_DIST=$(CURDIR)/$(RELEASE_DIR)/dist >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)

# The fuzz run of every endpoint, longer than in `make test`: FUZZ_SECONDS (300) and FUZZ_SEED (random).
fuzz: asan
	@TESSALY_FUZZ_SECONDS=$${FUZZ_SECONDS:-300} TESSALY_FUZZ_SEED=$${FUZZ_SEED:-$$RANDOM} \
		$(ASAN_DIR)/api_tests --gtest_filter='Fuzz.*'

bench: build
	@bench/run.sh

clean:
	rm -rf build
