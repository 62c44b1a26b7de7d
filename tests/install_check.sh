#!/usr/bin/env bash
# Installs the build under a scratch prefix and checks that the programs and
# their manual pages land there, that personnel-data, when it is built, is
# built beside personnel, and that its bash completion is installed and
# completes its subcommands, kinds, options and formats.
#
#   bash tests/install_check.sh CMAKE BUILD_DIR WITH_DATA_PROGRAM(0|1) [WITH_WEB_PROGRAM(0|1)]
set -euo pipefail

cmake=$1
build=$2
with_data=$3
with_web=${4:-0}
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

  completion="$prefix/share/bash-completion/completions/personnel-data"
  test -f "$completion" || fail "the bash completion of personnel-data is not installed"
  # completes EXPECTED WORD...: completing the last WORD (the one under the
  # cursor, '' for a new one) after the others gives EXPECTED.
  completes() {
    local expected=$1 got
    shift
    # shellcheck disable=SC2016 # expanded by the inner bash
    got=$(bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _personnel_data
                   echo "${COMPREPLY[*]}"' completion "$completion" "$@")
    [[ $got == "$expected" ]] || fail "completing '$*': got '$got', expected '$expected'"
  }
  completes "export import report find scrub check journal --help --version" personnel-data ""
  completes "export" personnel-data ex
  completes "persenel hoghughi vamp" personnel-data export ""
  completes "hoghughi" personnel-data scrub h
  completes "csv json sql" personnel-data export vamp --format ""
  completes "table csv json" personnel-data report --format ""
  completes "json" personnel-data find ali --format j
  completes "persenel hoghughi vamp" personnel-data find ali --format json ""
  completes "" personnel-data find ""
  completes "persenel hoghughi vamp" personnel-data check vamp ""
  completes "--format --bom --table --dir --help" personnel-data export vamp -
  completes "--dir --help" personnel-data scrub -
  completes "--dir --help" personnel-data check -
  completes "--dir --help" personnel-data journal verify -
  completes "--into --encoding --delimiter --keep-bytes --dry-run --replace --dir --help" personnel-data import vamp -
  completes "tab" personnel-data import vamp --delimiter t
  completes ', \; tab' personnel-data import vamp --delimiter ""
  completes "persenel hoghughi vamp" personnel-data import --into x.dat ""
  completes "--format --dir --help" personnel-data find x -
  completes "--dir" personnel-data report --d
  completes "verify" personnel-data journal ""
  completes "table json" personnel-data journal --format ""
  completes "vamp" personnel-data journal --kind v
  completes "--format --kind --who --code --since --dir --help" personnel-data journal -
  # --dir takes a folder, and its value is not an operand.
  completes "$prefix/share" personnel-data report --dir "$prefix/sha"
  completes "persenel hoghughi vamp" personnel-data scrub --dir "$prefix" ""
  completes "" personnel-data journal --who ""
fi
if [[ $with_web == 1 ]]; then
  test -x "$build/personnel-web" || fail "personnel-web is not built at $build/personnel-web"
  test -x "$prefix/bin/personnel-web" || fail "personnel-web is not installed"
  test -f "$prefix/share/man/man1/personnel-web.1" || fail "personnel-web.1 is not installed"
fi
