#!/usr/bin/env bash
# Installs the build under a scratch prefix and checks that the programs and
# their manual pages land there, and that personnel-data, when it is built,
# is built beside personnel.
#
#   bash tests/install_check.sh CMAKE BUILD_DIR WITH_DATA_PROGRAM(0|1)
set -euo pipefail

cmake=$1
build=$2
with_data=$3
prefix="$build/install-check"

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

fail() {
  echo "install check: $1" >&2
  exit 1
}

test -x "$build/personnel" || fail "personnel is not built at $build/personnel"
test -x "$prefix/bin/personnel" || fail "personnel is not installed"
test -f "$prefix/share/man/man1/personnel.1" || fail "personnel.1 is not installed"
if [[ $with_data == 1 ]]; then
  test -x "$build/personnel-data" || fail "personnel-data is not built at $build/personnel-data"
  test -x "$prefix/bin/personnel-data" || fail "personnel-data is not installed"
  test -f "$prefix/share/man/man1/personnel-data.1" || fail "personnel-data.1 is not installed"
fi
