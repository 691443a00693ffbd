#!/usr/bin/env bash
# Runs every check and adds their counts up into one closing line. Expects the
# release build and the package (`make test` builds them first).
#
# Two cores go far when the work is laid out well: the browser tests run
# from the start in the background, while the sanitizer builds and the
# linters take what the browsers leave (at the lowest priority, so the pages
# never wait for a compiler), and each C++ suite runs as soon as its build is
# done.
set -uo pipefail
cd "$(dirname "$0")/.."
out=build/test-output
mkdir -p "$out"
rm -f "$out"/*.log "$out"/*.json
passed=0
failed=0
status=0

# background NAME COMMAND...: starts a step whose output goes to its log.
declare -A running
background() {
  local name=$1
  shift
  "$@" >"$out/$name.log" 2>&1 &
  running[$name]=$!
}

# finish NAME: waits for a background step, shows its output and returns its status.
finish() {
  local name=$1 rc
  wait "${running[$name]}"
  rc=$?
  cat "$out/$name.log"
  mark "$name"
  return "$rc"
}

# mark STEP: when a step ended, in seconds since the checks began.
mark() { echo "run-tests: $1 done at +${SECONDS}s"; }

# Adds the counts of a ctest run's log; no summary counts as a failure.
add_ctest() {
  local log=$out/$1.log line f t
  if line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1); then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    echo "run-tests: ctest printed no summary ($1)" >&2
    status=1
    failed=$((failed + 1))
  fi
}

# Reads a Vitest JSON report and adds its counts; a suite that failed to load counts as failed.
add_vitest() {
  local report=$1
  if [[ ! -f $report ]]; then
    echo "run-tests: no report $report" >&2
    status=1
    failed=$((failed + 1))
    return
  fi
  read -r p f <<<"$(node -e '
    const r = require(process.argv[1]);
    const brokenSuites = (r.testResults || []).filter(s => s.status === "failed" && (s.assertionResults || []).length === 0).length;
    console.log(r.numPassedTests, r.numFailedTests + brokenSuites);' "$PWD/$report")"
  passed=$((passed + p))
  failed=$((failed + f))
}

# Each linter is one check: "lint: NAME ok" or "lint: NAME FAILED".
add_lint() {
  local ok bad
  ok=$(grep -cE '^lint: [a-z-]+ ok' "$out/lint.log")
  bad=$(grep -cE '^lint: [a-z-]+ FAILED' "$out/lint.log")
  ((ok + bad > 0)) || bad=1
  passed=$((passed + ok))
  failed=$((failed + bad))
}

# The client's unit tests, then the browser flows against the release binary and Chromium.
client_suites() {
  local rc=0
  (cd client && npx vitest run --reporter=default --reporter=json --outputFile="../$out/vitest-unit.json") || rc=1
  (cd client && TESSALY_BIN="$PWD/../build/release/tessaly" npx vitest run --config vitest.e2e.config.ts \
    --reporter=default --reporter=json --outputFile="../$out/vitest-e2e.json") || rc=1
  return "$rc"
}

export TSAN_OPTIONS="second_deadlock_stack=1"
ctest_tree() { ctest --test-dir "build/$1" -j 2 --output-on-failure; }

background client client_suites

# C++ under AddressSanitizer+UBSan; its tests run while the ThreadSanitizer
# tree builds; those run while the linters read the sources.
nice -n 19 make --no-print-directory asan || status=1
mark asan-build
background ctest ctest_tree asan
nice -n 19 make --no-print-directory tsan || status=1
mark tsan-build
finish ctest || status=1
add_ctest ctest
background ctest-tsan ctest_tree tsan
nice -n 19 make --no-print-directory lint 2>&1 | tee "$out/lint.log"
[[ ${PIPESTATUS[0]} -eq 0 ]] || status=1
mark lint
add_lint
finish ctest-tsan || status=1
add_ctest ctest-tsan

# The Debian package: contents, dependencies, a start of its binary, the systemd unit.
tests/package/check.sh 2>&1 | tee "$out/package.log"
[[ ${PIPESTATUS[0]} -eq 0 ]] || status=1
if line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out/package.log" | tail -n 1); then
  passed=$((passed + ${line%% *}))
  f=${line#*, }
  failed=$((failed + ${f%% *}))
else
  echo "run-tests: the package checks printed no summary" >&2
  status=1
  failed=$((failed + 1))
fi

finish client || status=1
add_vitest "$out/vitest-unit.json"
add_vitest "$out/vitest-e2e.json"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 && $status -eq 0 ]]
