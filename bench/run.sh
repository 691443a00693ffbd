#!/usr/bin/env bash
# Tessaly benchmarks (`make bench`): times the server's heavy endpoints on a
# 1,000,000-row table and, in the same run, Debian's sqlite3 shell running the
# same SQL on the same file, then prints one table of ratios against targets.
#
# Each case gets a fresh server, so its peak resident memory (VmHWM, which
# cannot be reset) belongs to that case alone. A case runs once untimed (to
# warm the page cache and to check that both sides answered the same thing),
# then BENCH_RUNS times (BENCH_SLOW_RUNS for the deep sorted page) with server
# and shell alternating who goes first; the figures are medians.
#
# Environment: BENCH_RUNS (5), BENCH_SLOW_RUNS (3), BENCH_MAX_TIME (seconds
# allowed for one request or one shell run, 120), BENCH_CASES (case numbers
# to run, e.g. "6 7" or "3f"; all when unset; case 10 is the CSV import, 11 and 11f a two-key sort, 12 facets, 13 the SQL script import, 14 screens following a file, 15 and 15d histograms, 16 comparing two files), TESSALY_BIN (build/tessaly),
# ROWS (rows of the benchmark table, 1000000; another count gets its own file).
# Exit status 1 when a target, a memory or first-byte bound, or a check fails.
set -euo pipefail
export LC_ALL=C   # decimal points in time, awk and sort

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${TESSALY_BIN:-$ROOT/build/tessaly}
WORK=$ROOT/build/bench
DATA_DIR=$WORK/data
ROWS_WANTED=${ROWS:-1000000}
[[ $ROWS_WANTED =~ ^[1-9][0-9]*$ ]] || { echo "bench: ROWS must be a positive integer" >&2; exit 2; }
DB_NAME=bench.db
((ROWS_WANTED == 1000000)) || DB_NAME=bench-$ROWS_WANTED.db
DB=$DATA_DIR/test-user/$DB_NAME
RUNS=${BENCH_RUNS:-5}
SLOW_RUNS=${BENCH_SLOW_RUNS:-3}
MAX_TIME=${BENCH_MAX_TIME:-120}
CLK_TCK=$(getconf CLK_TCK)

EXPORT_PEAK_MIB=32   # server VmHWM bound during a streamed export
FIRST_BYTE_MS=50     # an export's first byte must not wait for the query's end

# ---------------------------------------------------------------- tools ----

need=()
command -v curl >/dev/null || need+=(curl)
command -v sqlite3 >/dev/null || need+=(sqlite3)
if ((${#need[@]})); then
  echo "bench: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
[[ -x $BIN ]] || { echo "bench: $BIN is missing; run make build" >&2; exit 2; }
# A copy, so that a rebuild during the run cannot mix two servers in one table.
mkdir -p "$WORK"
cp "$BIN" "$WORK/tessaly.$$"
mv "$WORK/tessaly.$$" "$WORK/tessaly"
BIN=$WORK/tessaly

# ------------------------------------------------------------- data set ----

mkdir -p "$DATA_DIR/test-user"
stamp=$(sha256sum "$ROOT/bench/dataset.sql" | cut -d' ' -f1)
STAMP_FILE=$WORK/dataset.sha256
((ROWS_WANTED == 1000000)) || STAMP_FILE=$WORK/dataset-$ROWS_WANTED.sha256
if [[ ! -f $DB || $(cat "$STAMP_FILE" 2>/dev/null) != "$stamp" ]]; then
  echo "bench: building the data set ($ROWS_WANTED rows) in ${DB#"$ROOT"/}"
  rm -f "$DB" "$DB.tmp"
  sed "s/i < 1000000)/i < $ROWS_WANTED)/" "$ROOT/bench/dataset.sql" | sqlite3 -init /dev/null -bail "$DB.tmp" >/dev/null
  mv "$DB.tmp" "$DB"
  echo "$stamp" >"$STAMP_FILE"
fi
ROWS=$(sqlite3 -init /dev/null "$DB" "SELECT count(*) FROM t")
DEEP_PAGE=$((ROWS / 50 - 10))              # ten pages before the last
DEEP_OFFSET=$(((DEEP_PAGE - 1) * 50))

# ---------------------------------------------------------------- server ----

SERVER_PID=
RUN_DIR=
BASE=
DBID=
OUT=$WORK/out
rm -rf "$OUT"
mkdir -p "$OUT"

cleanup() {
  if [[ -n $SERVER_PID ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  [[ -n $RUN_DIR ]] && rm -rf "$RUN_DIR"
  return 0
}
trap cleanup EXIT

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts a fresh server on a free port with its own working directory and
# opens the benchmark database (DBID).
start_server() {
  local attempt port i
  for attempt in 1 2 3; do
    port=$((20000 + RANDOM % 30000))
    port_in_use "$port" && continue
    RUN_DIR=$(mktemp -d "$WORK/run.XXXXXX")
    (cd "$RUN_DIR" && AUTH_DISABLED=true PORT=$port DATA_DIR=$DATA_DIR exec "$BIN" 2>"$RUN_DIR/server.log") &
    SERVER_PID=$!
    BASE=http://127.0.0.1:$port
    for ((i = 0; i < 200; i++)); do
      if curl -sf --max-time 1 "$BASE/health" >/dev/null 2>&1; then
        open_db
        return 0
      fi
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.05
    done
    stop_server
  done
  echo "bench: the server did not start" >&2
  exit 2
}

stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
  rm -rf "$RUN_DIR"
  RUN_DIR=
}

open_db() {
  local body
  body=$(curl -sS --max-time "$MAX_TIME" -X POST -H 'Content-Type: application/json' \
    --data "{\"path\":\"$DB_NAME\"}" "$BASE/api/databases/open")
  DBID=$(sed -n 's/.*"dbID":"\([0-9a-f]*\)".*/\1/p' <<<"$body")
  [[ -n $DBID ]] || { echo "bench: open failed: $body" >&2; exit 2; }
}

# utime + stime of the server process, all threads (clock ticks).
# 0 once the process is gone: the failed request reports that.
server_ticks() {
  local s
  s=$(cat "/proc/$SERVER_PID/stat" 2>/dev/null) || { echo 0; return; }
  s=${s##*) }
  read -r -a f <<<"$s"
  echo $((f[11] + f[12]))
}

peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$SERVER_PID/status" 2>/dev/null || echo 0; }

# ------------------------------------------------------------- measuring ----

# srv OUTFILE CURL-ARGS...: one request; sets S_CODE S_WALL S_TTFB S_SIZE S_CPU.
# S_CODE is the HTTP status, or "curl exit N" when the transfer broke off.
srv() {
  local out=$1 before after exit
  shift
  before=$(server_ticks)
  read -r S_CODE S_WALL S_TTFB S_SIZE exit < <(curl -sS --max-time "$MAX_TIME" -o "$out" \
    -w '%{http_code} %{time_total} %{time_starttransfer} %{size_download} %{exitcode}\n' "$@" 2>/dev/null || true)
  after=$(server_ticks)
  [[ $exit == 0 ]] || S_CODE="curl exit $exit"
  S_CPU=$(awk -v t=$((after - before)) -v hz="$CLK_TCK" 'BEGIN {printf "%.3f", t / hz}')
}

# cli OUTFILE SQLITE3-ARGS...: one shell run; sets C_CODE C_WALL C_CPU.
cli() {
  local out=$1 real user sys
  shift
  C_CODE=0
  local TIMEFORMAT='%R %U %S'
  { time timeout "$MAX_TIME" sqlite3 -init /dev/null -bail "$@" >"$out" 2>"$OUT/cli.err" || C_CODE=$?; } 2>"$OUT/cli.time"
  read -r real user sys <"$OUT/cli.time"
  C_WALL=$real
  C_CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f", u + s}')
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

ANY_FAIL=0
ROWS_OUT=()
NOTES=()
TARGET_LINES=()   # one per target: what it asks, the figure, PASS or FAIL

fail_note() {
  NOTES+=("$1")
  ANY_FAIL=1
}

# measure LABEL TARGET RUNS WANT_CODE: runs case_srv / case_cli (defined by
# the caller) once to check (case_check) and RUNS times to time, then adds a
# result row. TARGET is a ratio bound or "-" for none. With EXPORT set, the
# peak memory and first-byte bounds apply.
measure() {
  local label=$1 target=$2 runs=$3 want=$4 shown=-
  [[ $target == - ]] || shown="<= $target"
  local -a sw=() cw=() sc=() cc=() tt=()
  local i size0 problem="" num=${label%% *}
  if [[ -n ${BENCH_CASES:-} && " $BENCH_CASES " != *" $num "* ]]; then return; fi
  start_server

  case_srv "$OUT/srv.body"
  [[ $S_CODE == "$want" ]] || problem="server answered $S_CODE"
  size0=$S_SIZE
  case_cli "$OUT/cli.out"
  [[ $C_CODE == 0 ]] || problem="sqlite3 failed ($C_CODE): $(head -c 200 "$OUT/cli.err")"
  [[ -n $problem ]] || problem=$(case_check "$OUT/srv.body" "$OUT/cli.out") || true

  for ((i = 0; i < runs; i++)); do
    [[ -z $problem ]] || break
    # FRESH: every timed request meets a new server, so nothing it kept helps.
    if [[ -n ${FRESH:-} ]]; then
      stop_server
      start_server
    fi
    if ((i % 2 == 0)); then
      case_srv /dev/null
      case_cli /dev/null
    else
      case_cli /dev/null
      case_srv /dev/null
    fi
    if [[ $S_CODE != "$want" ]]; then problem="server answered $S_CODE in a timed run"; fi
    if [[ -n ${EXPORT:-} && $S_SIZE != "$size0" ]]; then problem="export size changed: $S_SIZE, not $size0"; fi
    [[ $C_CODE == 0 ]] || problem="sqlite3 failed ($C_CODE) in a timed run"
    sw+=("$S_WALL") cw+=("$C_WALL") sc+=("$S_CPU") cc+=("$C_CPU") tt+=("$S_TTFB")
  done
  local peak
  peak=$(peak_kib)
  stop_server

  if [[ -n $problem ]]; then
    # Kept for a look: what each side answered in the checked run.
    mv "$OUT/srv.body" "$OUT/case$num.server" 2>/dev/null || true
    mv "$OUT/cli.out" "$OUT/case$num.sqlite3" 2>/dev/null || true
    ROWS_OUT+=("$(printf '| %-34s | %9s | %9s | %7s | %7s | %-6s | %9s | %8s | %10s |' \
      "$label" - - - "$shown" CHECK - - -)")
    fail_note "$label: $problem"
    [[ $target == - ]] || TARGET_LINES+=("$label $shown: CHECK")
    return
  fi

  rm -f "$OUT/srv.body" "$OUT/cli.out"
  local s c ratio cpu result first mem
  s=$(median "${sw[@]}")
  c=$(median "${cw[@]}")
  ratio=$(awk -v s="$s" -v c="$c" 'BEGIN {printf "%.2f", s / c}')
  # Process CPU is counted in clock ticks: below 50 ms the ratio means nothing.
  cpu=$(awk -v s="$(median "${sc[@]}")" -v c="$(median "${cc[@]}")" \
    'BEGIN {if (s >= 0.05 && c >= 0.05) printf "%.2fx", s / c; else print "-"}')
  mem=$(awk -v k="$peak" 'BEGIN {printf "%.1f MiB", k / 1024}')
  first=$(awk -v t="$(median "${tt[@]}")" 'BEGIN {printf "%.1f ms", t * 1000}')
  if [[ $target == - ]]; then
    result=info
  elif awk -v r="$ratio" -v t="$target" 'BEGIN {exit !(r <= t)}'; then
    result=PASS
  else
    result=FAIL
    fail_note "$label: ratio ${ratio}x exceeds ${target}x"
  fi
  if [[ -n ${EXPORT:-} ]]; then
    if ((peak >= EXPORT_PEAK_MIB * 1024)); then
      result=FAIL
      fail_note "$label: server peak memory $mem, bound $EXPORT_PEAK_MIB MiB"
    fi
    if ! awk -v t="$(median "${tt[@]}")" -v b="$FIRST_BYTE_MS" 'BEGIN {exit !(t * 1000 < b)}'; then
      result=FAIL
      fail_note "$label: first byte after $first, bound $FIRST_BYTE_MS ms"
    fi
  else
    first=-
  fi
  if [[ -n ${PEAK_MIB:-} ]] && ((peak >= PEAK_MIB * 1024)); then
    result=FAIL
    fail_note "$label: server peak memory $mem, bound $PEAK_MIB MiB"
  fi
  ROWS_OUT+=("$(printf '| %-34s | %7.3f s | %7.3f s | %6sx | %7s | %-6s | %9s | %8s | %10s |' \
    "$label" "$s" "$c" "$ratio" "$shown" "$result" "$cpu" "$mem" "$first")")
  [[ $target == - ]] || TARGET_LINES+=("$label $shown: ${ratio}x $result")
  printf '  %-34s server %7.3f s  sqlite3 %7.3f s  ratio %sx  %s\n' "$label" "$s" "$c" "$ratio" "$result"
}

# ---------------------------------------------------------------- checks ----
# Each check prints nothing when the server's answer agrees with the shell's,
# and one line saying how it differs otherwise.

# json_value FILE PATH: one value of a JSON file, read by the shell itself.
json_value() { sqlite3 -init /dev/null :memory: "SELECT json_extract(readfile('$1'), '$2')"; }
# page_ids FILE: the "id" of each row of a row-listing answer, comma-separated.
page_ids() {
  sqlite3 -init /dev/null :memory: \
    "SELECT group_concat(json_extract(value, '\$.id')) FROM json_each(readfile('$1'), '\$.rows')"
}
# cli_ids FILE: the first field of every line after the first (the count).
cli_ids() { tail -n +2 "$1" | cut -d'|' -f1 | paste -sd,; }

check_page() {
  local total ids
  total=$(json_value "$1" '$.total')
  ids=$(page_ids "$1")
  [[ $total == "$(head -n 1 "$2")" ]] || { echo "total $total, sqlite3 counts $(head -n 1 "$2")"; return; }
  [[ -n $ids && $ids == "$(cli_ids "$2")" ]] || echo "page rows differ: server ids ${ids:0:60}..., sqlite3 ids $(cli_ids "$2" | head -c 60)..."
}

# ----------------------------------------------------------------- cases ----

# What the shell spends before any SQL of a case: start, open, schema read.
starts=()
for ((i = 0; i < RUNS; i++)); do
  cli /dev/null "$DB" "SELECT 1"
  starts+=("$C_WALL")
done
CLI_START_MS=$(awk -v t="$(median "${starts[@]}")" 'BEGIN {printf "%.1f", t * 1000}')
SERVER_ID="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT" diff --quiet HEAD -- src 2>/dev/null || echo '+src changes'), binary $(sha256sum "$BIN" | cut -c1-12)"
echo "bench: server $SERVER_ID; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "sqlite3 $(sqlite3 --version | cut -d' ' -f1) (start-up + open: $CLI_START_MS ms);" \
  "data set $((($(stat -c %s "$DB") + 524288) / 1048576)) MB, $ROWS rows; $RUNS runs per case ($SLOW_RUNS for the deep page)"

api() { echo "$BASE/api/databases/$DBID$1"; }
EXPORT=

case_srv() { srv "$1" -X POST -H 'Content-Type: application/json' --data "{\"path\":\"$DB_NAME\"}" "$BASE/api/databases/open"; }
case_cli() { cli "$1" "$DB" ".tables"; }
case_check() {
  local tables
  tables=$(json_value "$1" '$.tables')
  # The server lists in the engine's order, the shell by name.
  local listed served
  listed=$(tr -s ' \n' '\n' <"$2" | sed '/^$/d' | sort | paste -sd,)
  served=$(sqlite3 -init /dev/null :memory: \
    "SELECT group_concat(value, ',') FROM (SELECT value FROM json_each('$tables') ORDER BY value)")
  [[ $served == "$listed" ]] || echo "tables $tables, sqlite3 lists $(cat "$2")"
}
measure "1 open + list tables" - "$RUNS" 201

case_srv() { srv "$1" "$(api /tables/t/rows)?page=1&pageSize=50"; }
case_cli() { cli "$1" "$DB" "SELECT count(*) FROM t; SELECT * FROM t LIMIT 50 OFFSET 0"; }
case_check() { check_page "$@"; }
measure "2 first page of 50" 1.15 "$RUNS" 200

# The same page without the BLOB column (a view of the other columns): what
# the page's BLOB cells cost is case 2 against this one.
case_srv() { srv "$1" "$(api /tables/t_noblob/rows)?page=1&pageSize=50"; }
case_cli() { cli "$1" "$DB" "SELECT count(*) FROM t_noblob; SELECT * FROM t_noblob LIMIT 50 OFFSET 0"; }
measure "2p first page, no BLOB column" 1.15 "$RUNS" 200

case_srv() { srv "$1" "$(api /tables/t/rows)?page=$DEEP_PAGE&pageSize=50&sortBy=score"; }
case_cli() { cli "$1" "$DB" "SELECT count(*) FROM t; SELECT * FROM t ORDER BY score LIMIT 50 OFFSET $DEEP_OFFSET"; }
measure "3 page $DEEP_PAGE sorted by a real" 0.5 "$SLOW_RUNS" 200
FRESH=1
measure "3f same page, first sort (fresh server)" 0.3 "$SLOW_RUNS" 200
FRESH=

FILTER='[{"column":"email","operator":"contains","value":"777"}]'
LIKE="email LIKE '%777%' ESCAPE '\\'"
case_srv() { srv "$1" -G --data-urlencode "filters=$FILTER" "$(api /tables/t/rows)"; }
case_cli() { cli "$1" "$DB" "SELECT count(*) FROM t WHERE $LIKE; SELECT * FROM t WHERE $LIKE LIMIT 50 OFFSET 0"; }
measure "4 contains filter, first page" 1.15 "$RUNS" 200
FRESH=1
measure "4f same filter, first time (fresh server)" 1.15 "$RUNS" 200
FRESH=

TABLE_COUNTS=$(sqlite3 -init /dev/null "$DB" \
  "SELECT group_concat('SELECT count(*) FROM \"' || replace(name, '\"', '\"\"') || '\"', '; ')
   FROM (SELECT name FROM sqlite_master WHERE type IN ('table', 'view')
         AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name)")
case_srv() { srv "$1" "$(api /tables)"; }
case_cli() { cli "$1" "$DB" "$TABLE_COUNTS"; }
case_check() {
  local counts
  counts=$(sqlite3 -init /dev/null :memory: \
    "SELECT group_concat(json_extract(value, '\$.rowCount'), ' ') FROM json_each(readfile('$1'))")
  [[ $counts == "$(paste -sd' ' "$2")" ]] || echo "row counts $counts, sqlite3 counts $(paste -sd' ' "$2")"
}
measure "5 table list with exact counts" 1.15 "$RUNS" 200

# The export checks compare record counts: no value of the data set holds a
# line feed or a quote, so a line (CSV) or an "id" key (JSON) is one row.
EXPORT=1
case_srv() { srv "$1" -G --data-urlencode "sql=SELECT * FROM t" --data-urlencode "format=csv" "$(api /export)"; }
case_cli() { cli "$1" -csv -header "$DB" "SELECT * FROM t"; }
case_check() {
  local a b
  a=$(wc -l <"$1")
  b=$(wc -l <"$2")
  [[ $a == "$b" && $(head -c 12 "$1") == "id,name,emai" ]] || echo "CSV has $a lines, sqlite3 wrote $b"
}
measure "6 export CSV, all rows" 1.1 "$RUNS" 200

case_srv() { srv "$1" -G --data-urlencode "sql=SELECT * FROM t" --data-urlencode "format=json" "$(api /export)"; }
case_cli() { cli "$1" -json "$DB" "SELECT * FROM t"; }
case_check() {
  local a b
  a=$(grep -o '"id":' "$1" | wc -l)
  b=$(grep -o '"id":' "$2" | wc -l)
  [[ $a == "$b" && $(tail -c 2 "$1") == "}]" ]] || echo "JSON has $a rows, sqlite3 wrote $b"
}
measure "7 export JSON, all rows" 1.25 "$RUNS" 200
EXPORT=

case_srv() {
  srv "$1" -X POST -H 'Content-Type: application/json' --data '{"sql":"SELECT * FROM t LIMIT 100000"}' "$(api /query)"
}
case_cli() { cli "$1" -json "$DB" "SELECT * FROM t LIMIT 100000"; }
case_check() {
  local a b
  a=$(sqlite3 -init /dev/null :memory: "SELECT json_array_length(readfile('$1'), '\$.rows')")
  b=$(grep -c '"id":' "$2")
  [[ $a == "$b" ]] || echo "query answered $a rows, sqlite3 wrote $b"
}
measure "8 console SELECT of 100,000 rows" 1.5 "$RUNS" 200

case_srv() {
  srv "$1" -X POST -H 'Content-Type: application/json' --data '{"sql":"SELECT * FROM t LIMIT 10000"}' "$(api /query)"
}
case_cli() { cli "$1" -json "$DB" "SELECT * FROM t LIMIT 10000"; }
measure "8s console SELECT of 10,000 rows" 1.5 "$RUNS" 200

# A deep page sorted by two keys (city ascending, score descending): the
# kept list of row ids, as for one key. The shell's order ends with the row
# id, as the server's does.
case_srv() { srv "$1" "$(api /tables/t/rows)?page=$DEEP_PAGE&pageSize=50&sort=city&sort=-score"; }
case_cli() {
  cli "$1" "$DB" "SELECT count(*) FROM t; SELECT * FROM t ORDER BY city, score DESC, rowid LIMIT 50 OFFSET $DEEP_OFFSET"
}
case_check() { check_page "$@"; }
measure "11 page $DEEP_PAGE sorted by two keys" 0.5 "$SLOW_RUNS" 200
FRESH=1
measure "11f same page, first sort (fresh server)" 0.3 "$SLOW_RUNS" 200
FRESH=

# Facets of two columns (the 20 most frequent values with their counts): the
# row count and one GROUP BY statement per column, as the shell runs them.
FACET_SQL="SELECT v, c FROM (SELECT %s AS v, count(*) AS c FROM t GROUP BY %s) ORDER BY c DESC, v LIMIT 20"
case_srv() { srv "$1" "$(api /tables/t/facets)?column=city&column=name"; }
case_cli() { cli "$1" "$DB" "SELECT count(*) FROM t; $(printf "$FACET_SQL" city city); $(printf "$FACET_SQL" name name)"; }
case_check() {
  local first
  first=$(json_value "$1" '$.facets[0].values[0].count')
  [[ "|$first" == "$(sed -n 2p "$2" | grep -o '|.*')" ]] || echo "first city count $first, sqlite3 $(sed -n 2p "$2")"
}
measure "12 facets of two columns" 1.15 "$RUNS" 200

# Histograms (the table chart with kind=histogram) of a real and of a
# date-time column: the server reads the column's count, kinds and range in
# one statement, then counts the rows per bin in one GROUP BY. The shell runs
# the same two statements, with the bins the server chose (the width and the
# first bin for numbers, the unit for dates, read from its checked answer).
HIST_STATS="SELECT count(*), count(v), count(CASE WHEN n THEN 1 END), min(CASE WHEN n THEN v END),
  max(CASE WHEN n THEN v END), count(CASE WHEN n AND typeof(v) = 'real' THEN 1 END), count(j), min(j), max(j),
  count(CASE WHEN j - 0.5 <> CAST(j - 0.5 AS INTEGER) THEN 1 END), count(CASE WHEN typeof(v) = 'text' THEN 1 END),
  count(CASE WHEN typeof(v) IN ('integer', 'real') THEN 1 END)
  FROM (SELECT v, (CASE typeof(v) WHEN 'integer' THEN 1 WHEN 'real' THEN abs(v) < 9e999 ELSE 0 END) AS n,
  CASE WHEN typeof(v) = 'text' AND v GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' THEN julianday(v) END AS j
  FROM (SELECT %s AS v FROM t))"
HIST_BINS=
# hist_bins FILE COLUMN: the shell's GROUP BY for the bins of the server's answer in FILE.
hist_bins() {
  local type width from count unit bin
  type=$(json_value "$1" '$.bins.type')
  if [[ $type == number ]]; then
    width=$(json_value "$1" '$.bins.width')
    from=$(json_value "$1" '$.groups[0][0]')
    count=$(sqlite3 -init /dev/null :memory: "SELECT json_array_length(readfile('$1'), '\$.groups')")
    bin="max(0, min(CAST(v / $width - $(awk -v f="$from" -v w="$width" 'BEGIN {printf "%d", f / w + (f < 0 ? -0.5 : 0.5)}') AS INTEGER), $((count - 1))))"
    HIST_BINS="SELECT $bin AS bin, count(*) FROM (SELECT $2 AS v FROM t)
      WHERE (CASE typeof(v) WHEN 'integer' THEN 1 WHEN 'real' THEN abs(v) < 9e999 ELSE 0 END) GROUP BY bin ORDER BY bin"
  else
    unit=$(json_value "$1" '$.bins.unit')
    case $unit in
      hour) bin="(unixepoch(v) + 62167219200) / 3600" ;;
      day) bin="(unixepoch(v) + 62167219200) / 86400" ;;
      month) bin="CAST(strftime('%Y', v) AS INTEGER) * 12 + CAST(strftime('%m', v) AS INTEGER) - 1" ;;
      *) bin="CAST(strftime('%Y', v) AS INTEGER) / $(json_value "$1" '$.bins.step')" ;;
    esac
    HIST_BINS="SELECT $bin AS bin, count(*) FROM (SELECT $2 AS v FROM t)
      WHERE typeof(v) = 'text' AND v GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' AND julianday(v) IS NOT NULL
      GROUP BY bin ORDER BY bin"
  fi
}
# The counts of the non-empty bins agree, and add up to every row.
hist_check() {
  local served shell
  served=$(sqlite3 -init /dev/null :memory: \
    "SELECT group_concat(c) FROM (SELECT json_extract(value, '\$[2]') AS c FROM json_each(readfile('$1'), '\$.groups')) WHERE c > 0")
  shell=$(tail -n +2 "$2" | cut -d'|' -f2 | paste -sd,)
  [[ -n $served && $served == "$shell" ]] || { echo "bins ${served:0:60}..., sqlite3 ${shell:0:60}..."; return; }
  [[ $(tr ',' '\n' <<<"$served" | awk '{n += $1} END {print n}') == "$ROWS" ]] || echo "the bins do not add up to $ROWS rows"
}
for hist in "15 score" "15d created"; do
  read -r hist_case hist_column <<<"$hist"
  case_srv() {
    srv "$1" "$(api /tables/t/chart)?kind=histogram&x=$hist_column"
    # The checked run: the shell's statements follow the bins the server chose.
    [[ $1 == /dev/null || $S_CODE != 200 ]] || hist_bins "$1" "$hist_column"
  }
  case_cli() { cli "$1" "$DB" "$(printf "$HIST_STATS" "$hist_column"); $HIST_BINS"; }
  case_check() { hist_check "$@"; }
  measure "$hist_case histogram of $hist_column" 1.3 "$RUNS" 200
done

# Import of the table as CSV into a new table of a new file: the server's
# upload in 8 MiB pieces and its run (what the client does), against the
# shell's ".import --csv". The BLOB column stays out of the file.
IMPORT_PEAK_MIB=64
IMPORT_CSV=$WORK/import-$ROWS_WANTED.csv
IMPORT_PIECE=$((8 * 1024 * 1024))
if [[ -z ${BENCH_CASES:-} || " $BENCH_CASES " == *" 10 "* ]]; then
  if [[ ! -f $IMPORT_CSV || $IMPORT_CSV -ot $DB ]]; then
    sqlite3 -init /dev/null -csv -header "$DB" "SELECT id, name, email, city, note, score, created FROM t" >"$IMPORT_CSV.tmp"
    mv "$IMPORT_CSV.tmp" "$IMPORT_CSV"
  fi
fi
IMPORT_COLUMNS='[{"name":"id","type":"INTEGER"},{"name":"name","type":"TEXT"},{"name":"email","type":"TEXT"},{"name":"city","type":"TEXT"},{"name":"note","type":"TEXT"},{"name":"score","type":"REAL"},{"name":"created","type":"TEXT"}]'
import_runs=0
# import_run OUT FILE RUN-BODY: one server import of FILE into a fresh file,
# as the client does it (POST /imports, PUT in 8 MiB pieces, POST /run with
# RUN-BODY); sets S_* like srv, timed from the first request to the run's
# last line (with IMPORT_TIMED=run: the run alone, the upload's time added
# to UPLOAD_WALLS), with IMPORT_ROWS the rows of t in the new file.
UPLOAD_WALLS=()
import_run() {
  local out=$1 file=$2 run=$3 name body id importid size offset before after t0 t1 tr code
  import_runs=$((import_runs + 1))
  name=import-$$-$import_runs.db
  curl -sS -o /dev/null -X POST -H 'Content-Type: application/json' --data "{\"path\":\"$name\"}" "$BASE/api/files/create" || true
  body=$(curl -sS -X POST -H 'Content-Type: application/json' --data "{\"path\":\"$name\"}" "$BASE/api/databases/open" || true)
  id=$(sed -n 's/.*"dbID":"\([0-9a-f]*\)".*/\1/p' <<<"$body")
  size=$(stat -c %s "$file")
  before=$(server_ticks)
  t0=$(date +%s.%N)
  importid=$( (curl -sS -X POST "$BASE/api/databases/$id/imports" || true) | sed -n 's/.*"importID":"\([^"]*\)".*/\1/p')
  S_CODE=200
  for ((offset = 0; offset < size; offset += IMPORT_PIECE)); do
    code=$(dd if="$file" bs="$IMPORT_PIECE" skip=$((offset / IMPORT_PIECE)) count=1 status=none |
      curl -sS -o /dev/null -w '%{http_code}' --max-time "$MAX_TIME" -X PUT -H 'Content-Type: application/octet-stream' \
        --data-binary @- "$BASE/api/databases/$id/imports/$importid?offset=$offset" || true)
    [[ $code == 200 ]] || { S_CODE="piece at $offset: $code"; break; }
  done
  tr=$(date +%s.%N)
  if [[ ${IMPORT_TIMED:-} == run ]]; then
    UPLOAD_WALLS+=("$(awk -v a="$t0" -v b="$tr" 'BEGIN {printf "%.3f", b - a}')")
    t0=$tr
    before=$(server_ticks)
  fi
  if [[ $S_CODE == 200 ]]; then
    S_CODE=$(curl -sS -o "$out" -w '%{http_code}' --max-time "$MAX_TIME" -X POST -H 'Content-Type: application/json' \
      --data "$run" "$BASE/api/databases/$id/imports/$importid/run" || true)
  fi
  t1=$(date +%s.%N)
  after=$(server_ticks)
  S_WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')
  S_TTFB=0 S_SIZE=0
  S_CPU=$(awk -v t=$((after - before)) -v hz="$CLK_TCK" 'BEGIN {printf "%.3f", t / hz}')
  IMPORT_ROWS=$(sqlite3 -init /dev/null "$DATA_DIR/test-user/$name" "SELECT count(*) FROM t" 2>/dev/null || echo 0)
  curl -sS -o /dev/null -X POST "$BASE/api/databases/$id/close" || true
  rm -f "$DATA_DIR/test-user/$name" "$DATA_DIR/test-user/$name-journal"
}
import_check() {
  [[ $(tail -n 1 "$1") == *'"done":true'* ]] || { echo "the import answered $(tail -c 200 "$1")"; return; }
  [[ $IMPORT_ROWS == "$ROWS" && $(tail -n 1 "$2") == "$ROWS" ]] || echo "imported $IMPORT_ROWS rows, sqlite3 $(tail -n 1 "$2"), table has $ROWS"
}
case_srv() { import_run "$1" "$IMPORT_CSV" "{\"table\":\"t\",\"create\":true,\"columns\":$IMPORT_COLUMNS}"; }
case_cli() {
  rm -f "$WORK/import-cli.db"
  cli "$1" "$WORK/import-cli.db" ".import --csv $IMPORT_CSV t"
  [[ $1 == /dev/null ]] || sqlite3 -init /dev/null "$WORK/import-cli.db" "SELECT count(*) FROM t" >"$1"
}
case_check() { import_check "$@"; }
PEAK_MIB=$IMPORT_PEAK_MIB
measure "10 import CSV into a new table" 1.5 "$SLOW_RUNS" 200
PEAK_MIB=
rm -f "$WORK/import-cli.db"

# Import of an SQL script into a new file: the shell's dump of the data set
# (the table's CREATE, an INSERT a row, the index and the view, in one
# BEGIN TRANSACTION ... COMMIT; 188 MB at 1,000,000 rows), made once, uploaded
# as the client does, its run timed against the shell reading the same
# script into a new file. The upload is transport, timed apart: on a loaded
# machine it is mostly dd's and curl's wait for a core. The server's time
# must grow with the script's size alone, and its memory not at all: the
# script is mapped, its read pages given back.
SCRIPT_PEAK_MIB=64
IMPORT_SQL=$WORK/script-$ROWS_WANTED.sql
if [[ -z ${BENCH_CASES:-} || " $BENCH_CASES " == *" 13 "* ]]; then
  if [[ ! -f $IMPORT_SQL || $IMPORT_SQL -ot $DB ]]; then
    echo "bench: dumping the data set to ${IMPORT_SQL#"$ROOT"/}"
    sqlite3 -init /dev/null "$DB" .dump >"$IMPORT_SQL.tmp"
    mv "$IMPORT_SQL.tmp" "$IMPORT_SQL"
  fi
fi
case_srv() { import_run "$1" "$IMPORT_SQL" '{"format":"sql"}'; }
case_cli() {
  rm -f "$WORK/import-cli.db"
  cli "$1" "$WORK/import-cli.db" <"$IMPORT_SQL"
  [[ $1 == /dev/null ]] || sqlite3 -init /dev/null "$WORK/import-cli.db" "SELECT count(*) FROM t" >"$1"
}
case_check() { import_check "$@"; }
PEAK_MIB=$SCRIPT_PEAK_MIB
IMPORT_TIMED=run
measure "13 import SQL script, new file" 2 "$SLOW_RUNS" 200
if ((${#UPLOAD_WALLS[@]})); then
  NOTES+=("13 import SQL script: the upload before each run (not in the figures) took $(median "${UPLOAD_WALLS[@]}") s (median)")
  printf '  %-34s upload before the run %s s (median, not timed)\n' "13 import SQL script" "$(median "${UPLOAD_WALLS[@]}")"
fi
IMPORT_TIMED=
PEAK_MIB=
rm -f "$WORK/import-cli.db"

# First-page throughput beside /health: wrk with 2 threads and 8 kept-alive
# connections for BENCH_WRK_SECONDS each, on one server, back to back, so the
# figures share the machine's load and their ratios compare: /health (the
# server's floor), the page of t (with its BLOB column) and the page of
# t_noblob (the same rows without it), taking turns for BENCH_WRK_ROUNDS
# rounds; the figures are medians. Each URL is asked once untimed first, so
# the count is kept.
WRK_SECONDS=${BENCH_WRK_SECONDS:-3}
WRK_ROUNDS=${BENCH_WRK_ROUNDS:-3}
THROUGHPUT_BLOB_TARGET=0.8     # page with BLOB cells / the same page without them
THROUGHPUT_HEALTH_TARGET=0.2   # plain page / /health

# wrk_rate URL: requests per second (0 when any answer was not a 2xx).
wrk_rate() {
  local out
  out=$(wrk -t2 -c8 -d"${WRK_SECONDS}s" "$1" 2>&1) || { echo 0; return; }
  if grep -q 'Non-2xx' <<<"$out"; then echo 0; return; fi
  awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out"
}

throughput_row() {
  ROWS_OUT+=("$(printf '| %-34s | %9s | %9s | %7s | %7s | %-6s | %9s | %8s | %10s |' "$@")")
}

if [[ -z ${BENCH_CASES:-} || " $BENCH_CASES " == *" 9 "* ]]; then
  if ! command -v wrk >/dev/null; then
    echo "bench: installing wrk"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
  fi
  start_server
  PAGE_BLOB="$(api /tables/t/rows)?page=1&pageSize=50"
  PAGE_PLAIN="$(api /tables/t_noblob/rows)?page=1&pageSize=50"
  for url in "$BASE/health" "$PAGE_BLOB" "$PAGE_PLAIN"; do curl -sS -o /dev/null "$url"; done
  hs=() bs=() ps=()
  for ((i = 0; i < WRK_ROUNDS; i++)); do
    hs+=("$(wrk_rate "$BASE/health")")
    bs+=("$(wrk_rate "$PAGE_BLOB")")
    ps+=("$(wrk_rate "$PAGE_PLAIN")")
  done
  rate_health=$(median "${hs[@]}")
  rate_blob=$(median "${bs[@]}")
  rate_plain=$(median "${ps[@]}")
  stop_server
  ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print 0}'; }
  holds() { awk -v r="$1" -v t="$2" 'BEGIN {exit !(r >= t)}' && echo PASS || echo FAIL; }
  r_health=$(ratio_of "$rate_blob" "$rate_health")
  r_plain=$(ratio_of "$rate_plain" "$rate_health")
  r_blob=$(ratio_of "$rate_blob" "$rate_plain")
  res_health=$(holds "$r_health" "$THROUGHPUT_HEALTH_TARGET")
  res_blob=$(holds "$r_blob" "$THROUGHPUT_BLOB_TARGET")
  throughput_row "9 /health, wrk -t2 -c8" "$rate_health/s" - - - info - - -
  throughput_row "9 first page (t, BLOB column)" "$rate_blob/s" - "${r_health}x" ">= $THROUGHPUT_HEALTH_TARGET" "$res_health" - - -
  throughput_row "9 first page (t_noblob)" "$rate_plain/s" - "${r_plain}x" - info - - -
  throughput_row "9 BLOB page / page without" - - "${r_blob}x" ">= $THROUGHPUT_BLOB_TARGET" "$res_blob" - - -
  [[ $res_health == PASS ]] || fail_note "9 first page: ${r_health}x of /health, target ${THROUGHPUT_HEALTH_TARGET}x"
  [[ $res_blob == PASS ]] || fail_note "9 first page with BLOB cells: ${r_blob}x of the page without, target ${THROUGHPUT_BLOB_TARGET}x"
  TARGET_LINES+=("9 first page (t) >= ${THROUGHPUT_HEALTH_TARGET}x /health: ${r_health}x $res_health")
  TARGET_LINES+=("9 first page with BLOBs >= ${THROUGHPUT_BLOB_TARGET}x without: ${r_blob}x $res_blob")
  printf '  %-34s /health %s/s, t %s/s, t_noblob %s/s: t/health %sx, t/t_noblob %sx\n' \
    "9 first-page throughput" "$rate_health" "$rate_blob" "$rate_plain" "$r_health" "$r_blob"
fi

# Screens that follow a file: BENCH_FOLLOWERS (500) change-notice streams
# open on one small file. Idle (nobody writing): the server's CPU share of one
# core and its resident memory growth. Then, while another program commits to
# that file 10 times a second, /health and the page of t_noblob (another
# file) against the same requests without any stream: medians of 30 each.
FOLLOWERS=${BENCH_FOLLOWERS:-500}
FOLLOW_CPU_TARGET=5      # % of one core, idle
FOLLOW_RSS_MIB=64        # resident memory growth with every stream open
FOLLOW_SLOWDOWN=1.2      # request time while followed / without
if [[ -z ${BENCH_CASES:-} || " $BENCH_CASES " == *" 14 "* ]]; then
  LIVE=$DATA_DIR/test-user/follow.db
  rm -f "$LIVE"
  sqlite3 -init /dev/null "$LIVE" "CREATE TABLE c(v)"
  start_server
  live_body=$(curl -sS -X POST -H 'Content-Type: application/json' --data '{"path":"follow.db"}' "$BASE/api/databases/open")
  LIVEID=$(sed -n 's/.*"dbID":"\([0-9a-f]*\)".*/\1/p' <<<"$live_body")
  PAGE_OTHER="$(api /tables/t_noblob/rows)?page=1&pageSize=50"
  # times URL: 30 request times (s), one a line.
  times() { for ((i = 0; i < 30; i++)); do curl -sS -o /dev/null -w '%{time_total}\n' "$1"; done; }
  rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status" 2>/dev/null || echo 0; }
  times "$PAGE_OTHER" >/dev/null
  h0=$(median $(times "$BASE/health"))
  p0=$(median $(times "$PAGE_OTHER"))
  rss0=$(rss_kib)
  python3 "$ROOT/bench/followers.py" 127.0.0.1 "${BASE##*:}" "/api/databases/$LIVEID/events" "$FOLLOWERS" 16 >"$OUT/followers.out" &
  followers_pid=$!
  sleep 4
  t0=$(server_ticks)
  sleep 5
  t1=$(server_ticks)
  rss1=$(rss_kib)
  ( for ((i = 0; i < 60; i++)); do sqlite3 -init /dev/null "$LIVE" "INSERT INTO c VALUES ($i)"; sleep 0.1; done ) &
  writer_pid=$!
  sleep 0.5
  h1=$(median $(times "$BASE/health"))
  p1=$(median $(times "$PAGE_OTHER"))
  wait "$writer_pid" || true
  wait "$followers_pid" || true
  read -r follow_open follow_events <"$OUT/followers.out" || { follow_open=0; follow_events=0; }
  stop_server
  rm -f "$LIVE" "$LIVE-journal"
  cpu_pct=$(awk -v t=$((t1 - t0)) -v hz="$CLK_TCK" 'BEGIN {printf "%.1f", 100 * t / hz / 5}')
  rss_mib=$(awk -v a="$rss0" -v b="$rss1" 'BEGIN {printf "%.1f", (b - a) / 1024}')
  r_h=$(awk -v a="$h1" -v b="$h0" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  r_p=$(awk -v a="$p1" -v b="$p0" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  within() { awk -v v="$1" -v t="$2" 'BEGIN {exit !(v <= t)}' && echo PASS || echo FAIL; }
  res_cpu=$(within "$cpu_pct" "$FOLLOW_CPU_TARGET")
  res_rss=$(within "$rss_mib" "$FOLLOW_RSS_MIB")
  res_h=$(within "$r_h" "$FOLLOW_SLOWDOWN")
  res_p=$(within "$r_p" "$FOLLOW_SLOWDOWN")
  ((follow_open == FOLLOWERS)) || { res_cpu=CHECK; fail_note "14 followers: $follow_open of $FOLLOWERS streams opened"; }
  ((follow_events > 0)) || { res_h=CHECK; fail_note "14 followers: no change reached the streams"; }
  throughput_row "14 $FOLLOWERS followers idle, CPU" "$cpu_pct%" - - "<= $FOLLOW_CPU_TARGET%" "$res_cpu" - "+$rss_mib MiB" -
  throughput_row "14 /health while followed" "$(awk -v v="$h1" 'BEGIN {printf "%.1f ms", v * 1000}')" - "${r_h}x" "<= $FOLLOW_SLOWDOWN" "$res_h" - - -
  throughput_row "14 page of t_noblob while followed" "$(awk -v v="$p1" 'BEGIN {printf "%.1f ms", v * 1000}')" - "${r_p}x" "<= $FOLLOW_SLOWDOWN" "$res_p" - - -
  [[ "$res_cpu $res_rss $res_h $res_p" == "PASS PASS PASS PASS" ]] ||
    fail_note "14 followers: idle CPU $cpu_pct%, RSS +$rss_mib MiB, /health ${r_h}x, page ${r_p}x"

  TARGET_LINES+=("14 $FOLLOWERS followers idle: CPU $cpu_pct% (<= $FOLLOW_CPU_TARGET%) $res_cpu, RSS +$rss_mib MiB (<= $FOLLOW_RSS_MIB) $res_rss")
  TARGET_LINES+=("14 while followed and written 10/s: /health ${r_h}x $res_h, page of another file ${r_p}x $res_p (<= $FOLLOW_SLOWDOWN)")
  NOTES+=("14 followers: $follow_open streams, $follow_events change events delivered in all")
  printf '  %-34s idle CPU %s%%, RSS +%s MiB; /health %sx, page %sx while written\n' \
    "14 $FOLLOWERS followers" "$cpu_pct" "$rss_mib" "$r_h" "$r_p"
fi

# Comparing two files: two copies of the table t that differ in 1% of its
# rows (a third deleted, a third changed, a third new), the summary endpoint
# against Debian's sqldiff on the same pair, checked by the counts of
# sqldiff's DELETE, UPDATE and INSERT lines. Both sides are walked in key
# order in lockstep, never loaded: the server's memory must not grow with
# the table.
COMPARE_PEAK_MIB=64
CMP_LEFT=$DATA_DIR/test-user/compare-left-$ROWS_WANTED.db
CMP_RIGHT=$DATA_DIR/test-user/compare-right-$ROWS_WANTED.db
if [[ -z ${BENCH_CASES:-} || " $BENCH_CASES " == *" 16 "* ]]; then
  if ! command -v sqldiff >/dev/null; then
    echo "bench: installing sqlite3-tools"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sqlite3-tools >/dev/null
  fi
  if [[ ! -f $CMP_RIGHT || $CMP_RIGHT -ot $DB ]]; then
    echo "bench: making the pair to compare"
    rm -f "$CMP_LEFT" "$CMP_RIGHT"
    sqlite3 -init /dev/null "$CMP_LEFT" "ATTACH '$DB' AS b;
      $(sqlite3 -init /dev/null "$DB" "SELECT sql FROM sqlite_schema WHERE name = 't'");
      INSERT INTO t SELECT * FROM b.t;"
    cp "$CMP_LEFT" "$CMP_RIGHT"
    sqlite3 -init /dev/null "$CMP_RIGHT" "BEGIN;
      DELETE FROM t WHERE id % 300 = 1;
      UPDATE t SET score = score + 1, note = 'changed' WHERE id % 300 = 2;
      INSERT INTO t SELECT id + $ROWS_WANTED, name, email, city, 'new', score, created, tag FROM t WHERE id % 300 = 3;
      COMMIT;"
  fi
fi
case_srv() { srv "$1" "$(api /compare)?path=${CMP_RIGHT##*/}"; }
case_cli() {
  local out=$1 real user sys
  C_CODE=0
  local TIMEFORMAT='%R %U %S'
  { time timeout "$MAX_TIME" sqldiff "$CMP_LEFT" "$CMP_RIGHT" >"$out" 2>"$OUT/cli.err" || C_CODE=$?; } 2>"$OUT/cli.time"
  read -r real user sys <"$OUT/cli.time"
  C_WALL=$real
  C_CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f", u + s}')
}
case_check() {
  local ours theirs
  ours=$(sqlite3 -init /dev/null :memory: "SELECT sum(json_extract(value, '\$.onlyLeft')) || ' ' ||
    sum(json_extract(value, '\$.changed')) || ' ' || sum(json_extract(value, '\$.onlyRight'))
    FROM json_each(readfile('$1'), '\$.tables')")
  theirs="$(grep -c '^DELETE FROM' "$2" || true) $(grep -c '^UPDATE' "$2" || true) $(grep -c '^INSERT INTO' "$2" || true)"
  [[ $ours == "$theirs" ]] || echo "server counts $ours (deleted changed new), sqldiff $theirs"
}
BENCH_DB_NAME=$DB_NAME
DB_NAME=${CMP_LEFT##*/}
PEAK_MIB=$COMPARE_PEAK_MIB
measure "16 compare two files 1% apart" 1.0 "$SLOW_RUNS" 200
PEAK_MIB=
DB_NAME=$BENCH_DB_NAME

# ---------------------------------------------------------------- report ----

{
  echo
  echo "| case                               |    server |   sqlite3 |   ratio |  target | result | CPU ratio | peak RSS | first byte |"
  echo "|------------------------------------|-----------|-----------|---------|---------|--------|-----------|----------|------------|"
  printf '%s\n' "${ROWS_OUT[@]}"
  echo
  echo "Medians; ratio = server / sqlite3 wall time; CPU ratio = server process CPU / shell CPU;"
  echo "peak RSS = the fresh server's VmHWM after the case; first byte = curl time_starttransfer."
  echo "Server $SERVER_ID; sqlite3 start-up + open (SELECT 1): $CLI_START_MS ms, included in every sqlite3 time;"
  echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores."
  for n in "${NOTES[@]}"; do echo "- $n"; done
  echo
  echo "Targets:"
  for n in "${TARGET_LINES[@]}"; do echo "  $n"; done
} | tee "$WORK/results.md"
exit "$ANY_FAIL"
