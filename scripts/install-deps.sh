#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there.
# Safe to run any number of times.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libsqlite3-dev sqlite3 sqlite3-tools libssl-dev libcurl4-openssl-dev libmagic-dev
  googletest libgtest-dev
  clang-22 clang-format-22 clang-tidy-22  # from Debian's security archive; `make lint` explains why 22
  nodejs npm
  chromium chromium-headless-shell fonts-wqy-microhei
  wrk
  dpkg-dev file systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from elsewhere than Debian; only ask for the packages when the tools are absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Client packages: reinstall only when the lock file changed since the last install.
if [[ -f client/package-lock.json ]]; then
  stamp=client/node_modules/.install-stamp
  if [[ ! -f $stamp || client/package-lock.json -nt $stamp ]]; then
    (cd client && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
