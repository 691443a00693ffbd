#!/usr/bin/env bash
# Checks the Debian package built by `make package`: what it holds, its control
# data, that apt can resolve its dependencies here (simulated, nothing is
# installed), that its binary serves with its settings file read the way the
# unit reads it, and that systemd accepts the unit. Ends with "N passed, N failed".
#   tests/package/check.sh [package.deb]
set -uo pipefail
cd "$(dirname "$0")/../.."

deb=${1:-$(ls build/tessaly_*.deb 2>/dev/null | head -n 1)}
passed=0
failed=0

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# check NAME FUNCTION: runs the function, prints its complaints on failure.
check() {
  local out
  if out=$("$2" 2>&1); then
    echo "ok - $1"
    passed=$((passed + 1))
  else
    echo "FAILED - $1"
    sed 's/^/    /' <<<"$out"
    failed=$((failed + 1))
  fi
}

if [[ ! -f $deb ]]; then
  echo "FAILED - no package under build/ (make package)"
  echo "0 passed, 1 failed"
  exit 1
fi
root=$tmp/root
dpkg-deb -x "$deb" "$root" && dpkg-deb -e "$deb" "$tmp/DEBIAN" || exit 1
field() { dpkg-deb -f "$deb" "$1"; }
unit=$root/lib/systemd/system/tessaly.service
defaults=$root/etc/default/tessaly
# The value of KEY= in the unit (last one wins, as in systemd).
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }

contents() {
  local want got
  want=$(sort <<'EOF'
-rw------- root/root ./etc/default/tessaly
-rw-r--r-- root/root ./lib/systemd/system/tessaly.service
-rwxr-xr-x root/root ./usr/bin/tessaly
-rw-r--r-- root/root ./usr/share/doc/tessaly/README.md
-rw-r--r-- root/root ./usr/share/doc/tessaly/copyright
EOF
)
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
  diff <(echo "$want") <(echo "$got") || return 1
  [[ $(cat "$tmp/DEBIAN/conffiles") == /etc/default/tessaly ]] || { echo "conffiles: $(cat "$tmp/DEBIAN/conffiles")"; return 1; }
  for script in postinst prerm postrm; do
    [[ -x $tmp/DEBIAN/$script ]] || { echo "no executable $script"; return 1; }
    sh -n "$tmp/DEBIAN/$script" || return 1
  done
  # Stripped (CPACK_STRIP_FILES).
  file -b "$root/usr/bin/tessaly" | grep -q ', stripped' || { echo "binary not stripped"; return 1; }
}

control() {
  local version project hash
  [[ $(field Package) == tessaly ]] || { echo "Package: $(field Package)"; return 1; }
  [[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || { echo "Architecture: $(field Architecture)"; return 1; }
  [[ -n $(field Description) && -n $(field Maintainer) ]] || { echo "no Description or Maintainer"; return 1; }
  grep -q '^License:' "$root/usr/share/doc/tessaly/copyright" || { echo "copyright states no licence"; return 1; }
  version=$(field Version)
  project=$(sed -nE 's/^project\(tessaly VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
  if hash=$(git rev-parse --short=7 HEAD 2>/dev/null); then
    [[ $version =~ ^${project//./\\.}\+git[0-9]{14}\.$hash$ ]] || { echo "Version $version, want $project+git<commit time>.$hash"; return 1; }
    # The packaged binary carries the same hash (it is what /api/version reports).
    grep -aq "$hash" "$root/usr/bin/tessaly" || { echo "binary lacks build hash $hash"; return 1; }
  else
    [[ $version == "$project"* ]] || { echo "Version $version, want $project..."; return 1; }
  fi
}

# Every shared library the binary needs comes from a package that Depends names.
dependencies() {
  local depends soname path pkg status=0
  depends=$(field Depends)
  grep -qw adduser <<<"$depends" || { echo "Depends lacks adduser (used by postinst)"; status=1; }
  for soname in $(readelf -d "$root/usr/bin/tessaly" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
    path=$(ldconfig -p | awk -v so="$soname" '$1 == so && /x86-64|AArch64|64bit/ {print $NF; exit}')
    [[ -n $path ]] || path=$(ldconfig -p | awk -v so="$soname" '$1 == so {print $NF; exit}')
    pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null)
    pkg=${pkg%%:*}
    # Depends: "a (>= 1), b | c, ..." -> one package name a line.
    if [[ -z $pkg ]] || ! tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$pkg"; then
      echo "$soname (package ${pkg:-?}) is not in Depends: $depends"
      status=1
    fi
  done
  return $status
}

apt_simulate() {
  local out
  out=$(apt-get install --simulate --no-install-recommends "$(realpath "$deb")" 2>&1) || { echo "$out"; return 1; }
  grep -q '^Inst tessaly ' <<<"$out" || { echo "$out"; return 1; }
}

# The settings file: plain NAME=value lines (read alike by systemd and sh), PORT and
# DATA_DIR set, DATA_DIR being the unit's state and working directory, sign-in left
# on, and every setting of README's configuration tables present.
defaults_file() {
  local status=0 name data_dir
  if grep -vnE '^(#.*|[A-Z_]+=[^ "'\''$`\\]*|)$' "$defaults"; then
    echo "lines above are not plain NAME=value"
    status=1
  fi
  grep -qE '^PORT=[0-9]+$' "$defaults" || { echo "PORT not set"; status=1; }
  data_dir=$(sed -n 's/^DATA_DIR=//p' "$defaults")
  [[ $data_dir == /var/lib/$(unit_value StateDirectory) && $data_dir == "$(unit_value WorkingDirectory)" ]] ||
    { echo "DATA_DIR=$data_dir, StateDirectory=$(unit_value StateDirectory), WorkingDirectory=$(unit_value WorkingDirectory)"; status=1; }
  [[ $(unit_value EnvironmentFile) == /etc/default/tessaly ]] || { echo "unit reads $(unit_value EnvironmentFile)"; status=1; }
  if grep -nE '^(AUTH_DISABLED|TRUST_GATEWAY_HEADERS)=' "$defaults"; then
    echo "the shipped settings must not switch sign-in off"
    status=1
  fi
  for name in $(grep -E '^\| (`-[a-z-]+` \| )?`[A-Z_]+` \|' README.md | grep -oE '`[A-Z_]+`' | tr -d '`' | sort -u); do
    grep -qE "^#?$name=" "$defaults" || { echo "README setting $name missing"; status=1; }
  done
  return $status
}

# Starts the packaged binary as the unit would: settings sourced from the packaged
# file, working directory the state directory (both moved below $tmp, on a free port).
serves_with_defaults() {
  local port state log response server status
  for _ in {1..20}; do
    port=$((20000 + RANDOM % 40000))
    (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  log=$tmp/server.log
  state=$tmp$(unit_value WorkingDirectory)
  mkdir -p "$state"
  (
    set -a
    # shellcheck disable=SC1090
    . "$defaults"
    set +a
    export PORT=$port DATA_DIR=$tmp$DATA_DIR
    cd "$state" && exec "$root$(unit_value ExecStart)"
  ) >/dev/null 2>"$log" &
  server=$!
  talk_to_server "$server" "$port" "$log"
  status=$?
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  return $status
}

talk_to_server() {
  local server=$1 port=$2 log=$3 response
  request() {
    exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$1" >&3
    tr -d '\r' <&3
    exec 3<&-
  }
  for _ in {1..100}; do
    response=$(request /health 2>/dev/null) && break
    kill -0 "$server" 2>/dev/null || { echo "server exited:"; cat "$log"; return 1; }
    sleep 0.1
  done
  [[ $(head -n 1 <<<"$response") == "HTTP/1.1 200 OK" && $(tail -n 1 <<<"$response") == '{"status":"ok"}' ]] ||
    { echo "GET /health:"; echo "$response"; cat "$log"; return 1; }
  # Sign-in is on: the API refuses a caller without a session.
  response=$(request /api/version)
  [[ $(head -n 1 <<<"$response") == "HTTP/1.1 401 Unauthorized" ]] || { echo "GET /api/version:"; echo "$response"; return 1; }
  grep -q "Starting server on :$port" "$log" || { cat "$log"; return 1; }
}

unit_verify() {
  local copy=$tmp/unit/tessaly.service out
  mkdir -p "$tmp/unit"
  # verify wants the ExecStart binary to exist: point it into the extracted tree.
  sed "s#^ExecStart=#ExecStart=$root#" "$unit" >"$copy"
  out=$(systemd-analyze verify "$copy" 2>&1) || { echo "$out"; return 1; }
  [[ -z $out ]] || { echo "$out"; return 1; }  # unknown keys and values are only warnings
  # The hardening keeps the exposure level at 2.0 or below ("OK").
  out=$(systemd-analyze security --offline=true --threshold=20 "$copy" 2>&1) || { grep -E '✗|Overall' <<<"$out"; return 1; }
}

check "package contents, conffiles and maintainer scripts" contents
check "control data and version" control
check "Depends covers every linked library" dependencies
check "apt resolves the dependencies (simulated install)" apt_simulate
check "settings file matches the unit and README" defaults_file
check "packaged binary serves /health with the packaged settings" serves_with_defaults
if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze accepts the unit" unit_verify
else
  echo "skipped - systemd-analyze not installed"
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
