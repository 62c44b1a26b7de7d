#!/usr/bin/env bash
# Installs what building, testing and the benchmark need and a fresh machine
# may lack.
# Packages already present are left alone; nothing is downloaded otherwise.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev tmux clang clang-format libclang-rt-dev sqlite3 libcli11-dev
  libboost1.81-dev libssl-dev libsodium-dev pkg-config chromium chromium-driver python3-selenium wrk
  python3 time hyperfine gnuplot-nox shellcheck acl postgresql nginx-light)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
