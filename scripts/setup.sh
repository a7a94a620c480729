#!/usr/bin/env bash
# Install everything the project needs on Debian 12. Idempotent: when every
# package is already present it only checks and returns.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev openssl
  libsqlite3-dev libsqlitecpp-dev
  nlohmann-json3-dev
  libcrypt-dev uuid-dev
  libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tmux ccache binutils
  postgresql-15 libpq-dev
  haproxy
  afl++ python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(sudo)
else
  echo "setup: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
