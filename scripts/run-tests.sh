#!/usr/bin/env bash
# Runs every test suite and adds their counts up into one closing line.
set -uo pipefail
cd "$(dirname "$0")/.."
out=build/test-output
mkdir -p "$out"
passed=0
failed=0
status=0

# Runs one ctest tree and adds its counts; `name` labels its log.
add_ctest() {
  local dir=$1 name=$2
  shift 2
  ctest --test-dir "$dir" -j 2 --output-on-failure "$@" 2>&1 | tee "$out/$name.log"
  [[ ${PIPESTATUS[0]} -eq 0 ]] || status=1
  if line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out/$name.log" | tail -n 1); then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    echo "run-tests: ctest printed no summary ($name)" >&2
    status=1
  fi
}

# C++: unit and API tests built with AddressSanitizer+UBSan in build/asan,
# then the threaded suites again under ThreadSanitizer in build/tsan (the server binary too).
add_ctest build/asan ctest
if [[ -d build/tsan ]]; then
  TSAN_OPTIONS="second_deadlock_stack=1" add_ctest build/tsan ctest-tsan
fi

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

if [[ -f client/package.json ]]; then
  (cd client && npx vitest run --reporter=default --reporter=json --outputFile="../$out/vitest-unit.json") || status=1
  add_vitest "$out/vitest-unit.json"
  if [[ -f client/vitest.e2e.config.ts ]]; then
    (cd client && TESSALY_BIN="$PWD/../build/release/tessaly" npx vitest run --config vitest.e2e.config.ts \
      --reporter=default --reporter=json --outputFile="../$out/vitest-e2e.json") || status=1
    add_vitest "$out/vitest-e2e.json"
  fi
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 && $status -eq 0 ]]
