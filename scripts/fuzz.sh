#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang) and runs each one
# for SECONDS seconds, starting from a scratch copy of its seed corpus under
# tests/fuzz/corpus (the checked-in corpus is never written to).
#
#   bash scripts/fuzz.sh [SECONDS]      default 60
#
# Exits non-zero when a target finds a fault (a failed check, a sanitizer
# report, a crash, an input over the time or memory limit). The input that
# shows it is kept in build/fuzz/findings/; run it again with
#   build/fuzz/tests/fuzz/<target> build/fuzz/findings/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: bash scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=(fuzz_readers fuzz_scan fuzz_csv fuzz_web fuzz_web_records)
bin="$root/build/fuzz/tests/fuzz"
findings="$root/build/fuzz/findings"
mkdir -p "$findings"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/personnel-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Inputs of the answer readers may be longer than the console's 4 KiB read
# buffer, so that answers also straddle its refills.
declare -A max_len=([fuzz_readers]=12000 [fuzz_scan]=4096 [fuzz_csv]=4096 [fuzz_web]=1024 [fuzz_web_records]=64)

failed=()
for target in "${targets[@]}"; do
  corpus="$scratch/$target"
  mkdir -p "$corpus"
  if [[ -d tests/fuzz/corpus/$target ]]; then cp -R "tests/fuzz/corpus/$target/." "$corpus/"; fi
  log="$scratch/$target.log"
  echo "== $target: ${seconds}s"
  # Paths are absolute: a target may change its working directory.
  if "$bin/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
    -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$findings/$target-" "$corpus" >"$log" 2>&1; then
    grep -E '^#[0-9]+ +DONE|^Done [0-9]+ runs' "$log" || true
  else
    failed+=("$target")
    echo "-- $target found a fault:"
    grep -E "^$target: |ERROR: |SUMMARY: |^artifact_prefix|Test unit written" "$log" || tail -n 40 "$log"
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
echo "fuzzing found no fault"
