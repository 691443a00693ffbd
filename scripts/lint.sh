#!/usr/bin/env bash
# Runs every linter to its end, prints each one's time, and fails when any of
# them found something. Expects the tools from install-deps.sh, the client's
# node_modules and a configured build/lint tree (`make lint` sees to all three).
set -uo pipefail
cd "$(dirname "$0")/.."
lint_dir=${LINT_DIR:-build/lint}
jobs=${JOBS:-$(nproc)}
status=0

# step NAME COMMAND...: runs one tool, reports its time and remembers a failure.
step() {
  local name=$1 start=$SECONDS
  shift
  if "$@"; then
    echo "lint: $name ok ($((SECONDS - start)) s)"
  else
    echo "lint: $name FAILED ($((SECONDS - start)) s)"
    status=1
  fi
}

cxx_files() { find src tests bench -name '*.cpp' -o -name '*.hpp' | sort; }

clang_format() { cxx_files | xargs clang-format-22 --dry-run -Werror; }

# Every translation unit of the server and the tests, in parallel: the
# layers and suites that build in batches are read a batch at a time. The
# tests keep their own settings (tests/.clang-tidy), which a batch file in the
# build tree would not find by itself. A header's findings are reported once,
# under its src/ name rather than the one it has in the layer include roots.
clang_tidy() {
  local out rc=0 batch='\.dir/Unity/unity_[0-9]+_cxx\.cxx'
  out=$(mktemp)
  run-clang-tidy-22 -p "$lint_dir" -j "$jobs" -quiet \
    "^$PWD/(src/.*\.cpp|$lint_dir/CMakeFiles/tessaly_[a-z]+$batch)\$" >"$out" 2>&1 || rc=1
  run-clang-tidy-22 -p "$lint_dir" -j "$jobs" -quiet -config-file=tests/.clang-tidy \
    "^$PWD/(tests/.*\.cpp|$lint_dir/CMakeFiles/(unit|api)_tests$batch)\$" >>"$out" 2>&1 || rc=1
  grep -E ': (error|warning): ' "$out" | sed -E "s#$PWD/##; s#^$lint_dir/layers/[^/]+/#src/#" | awk '!seen[$0]++'
  if ((rc != 0)) && ! grep -qE ': (error|warning): ' "$out"; then cat "$out"; fi
  rm -f "$out"
  return "$rc"
}

# The layer fence that the include roots cannot see: an include that climbs
# out of its folder ("../") reaches any layer, and the engine's header belongs
# to src/service/sqlite alone.
layer_fence() {
  local found
  found=$(grep -rnE '^\s*#\s*include\s*["<][^">]*\.\./' src tests bench;
    grep -rnE '^\s*#\s*include\s*[<"]sqlite3\.h[">]' src | grep -v '^src/service/sqlite/')
  [[ -z $found ]] && return 0
  echo "$found"
  return 1
}

eslint() { (cd client && npx --no-install eslint --max-warnings 0 .); }

prettier() { (cd client && npx --no-install prettier --check --log-level warn .); }

step layer-fence layer_fence
step clang-format clang_format
step clang-tidy clang_tidy
step eslint eslint
step prettier prettier
exit "$status"
