#!/usr/bin/env bash
# Benchmark of the five record operations, driven through standard input with
# no terminal, each beside a baseline measured in the same run:
#
#   search, change   against one plain read of the data file (cat > /dev/null),
#                    and, for information, sqlite3 scanning a table of the same
#                    rows without an index
#   delete           against copying the data file with a sync at the end
#   show list        against writing the listing's exact output once
#   data entry       100,000 records in one run, peak memory against 10
#   deletes          10,000 deletes in one run, peak memory against 10
#
# Wall time is the median of several runs with a warm page cache; peak memory
# is the maximum resident set size reported by /usr/bin/time. Prints one table
# with the ratios and whether each target is met.
#
# usage: bench/run.sh [--quick] [--runs N] [--build DIR] [--program PATH] [--record]
#   --quick         sizes 1,000 and 100,000 only (and 3 runs unless --runs)
#   --runs N        timed runs per measurement (default 5)
#   --build DIR     build directory (default build/bench, configured if needed)
#   --program PATH  benchmark this binary instead of DIR/personnel
#   --record        also write the figures into bench/RESULTS.md

# The commands `measure` runs are arrays named run_NAME, and it sets its
# results by name (ms_NAME, kib_NAME, rc_NAME).
# shellcheck disable=SC2034,SC2154
set -uo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$bench_dir/.." && pwd)

# Without a controlling terminal the program takes its keys from standard
# input, as it does in every measured run. Re-run the whole script in a new
# session once rather than starting each measured process through setsid.
if [[ -z "${PERSONNEL_BENCH_DETACHED:-}" ]] && (: </dev/tty) 2>/dev/null; then
    export PERSONNEL_BENCH_DETACHED=1
    exec setsid -w bash "${BASH_SOURCE[0]}" "$@" </dev/null
fi

sizes=(1000 100000 1000000)
runs=""
build="$repo/build/bench"
program=""
record=0
while (($#)); do
    case "$1" in
    --quick) sizes=(1000 100000) ;;
    --runs) runs="$2"; shift ;;
    --build) build="$2"; shift ;;
    --program) program="$2"; shift ;;
    --record) record=1 ;;
    -h | --help) sed -n '2,/^$/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
if [[ -z "$runs" ]]; then
    if ((${#sizes[@]} == 2)); then runs=3; else runs=5; fi
fi

entry_count=100000
delete_count=10000
small_count=10
# Delete series: a data file of 200 records; the first 100 deletes each remove
# one record (the work file replaces the data file), the rest ask for a code
# that no record has (the work file is written and discarded).
delete_file_records=200
delete_removing=100

wanted=-424242 # code of the matching records; every other record has a code from 1 up
matches=3

kinds=(persenel hoghughi vamp)
declare -A kind_number=([persenel]=1 [hoghughi]=2 [vamp]=3)
declare -A record_size=([persenel]=72 [hoghughi]=36 [vamp]=56)

data="$bench_dir/data"
out="$bench_dir/out"
mkdir -p "$data" "$out"

die() {
    echo "bench: $*" >&2
    exit 1
}

for tool in /usr/bin/time sqlite3 dd cmake; do
    command -v "$tool" >/dev/null || die "$tool is needed"
done

# ---- build ------------------------------------------------------------------

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DPERSONNEL_TESTS=OFF \
        >"$out/configure.log" 2>&1 || die "configure failed, see $out/configure.log"
fi
cmake --build "$build" --target personnel >"$out/build.log" 2>&1 || die "build failed, see $out/build.log"
# What the program was built from, taken now: src/ may change during the run.
built_from=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?')
git -C "$repo" diff --quiet HEAD -- src 2>/dev/null || built_from+=" with uncommitted changes to src/"
[[ -n "$program" ]] && built_from="(given with --program)"
[[ -n "$program" ]] || program="$build/personnel"
[[ -x "$program" ]] || die "no program at $program"
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

# The generator is a target of the build when bench/ is part of it; otherwise
# it is compiled here on its own.
gen="$build/bench/gen_records"
if cmake --build "$build" --target gen_records >>"$out/build.log" 2>&1 && [[ -x "$gen" ]]; then
    :
else
    gen="$out/gen_records"
    if [[ ! -x "$gen" || "$bench_dir/gen_records.cpp" -nt "$gen" ]]; then
        "${CXX:-c++}" -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion \
            "$bench_dir/gen_records.cpp" -o "$gen" || die "cannot compile the generator"
    fi
fi

# ---- measuring --------------------------------------------------------------

now_us() {
    local t=${EPOCHREALTIME//[.,]/}
    echo $((10#$t))
}

median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# measure NAME...: each NAME has an array run_NAME=(SETUP IN OUT COMMAND...):
# SETUP runs untimed before every run (: for none), then COMMAND runs with
# standard input from IN and output to OUT. Each command runs once under
# /usr/bin/time for its peak memory, which also warms the cache, and then
# `runs` rounds time every command once in turn, so that a change in the load
# of the machine falls on all of them alike. Sets ms_NAME (median wall time in
# milliseconds), kib_NAME (peak resident set in KiB) and rc_NAME (exit status
# of the first run).
measure() {
    local name memfile="$out/mem.txt" i s e
    local -A times=()
    for name in "$@"; do
        local -n job="run_$name"
        ${job[0]}
        /usr/bin/time -f %M -o "$memfile" "${job[@]:3}" <"${job[1]}" >"${job[2]}"
        printf -v "rc_$name" %s "$?"
        printf -v "kib_$name" %s "$(tail -n 1 "$memfile")"
        unset -n job
    done
    for ((i = 0; i < runs; i++)); do
        for name in "$@"; do
            local -n job="run_$name"
            ${job[0]}
            s=$(now_us)
            "${job[@]:3}" <"${job[1]}" >"${job[2]}"
            e=$(now_us)
            times[$name]+="$((e - s)) "
            unset -n job
        done
    done
    for name in "$@"; do
        # shellcheck disable=SC2086 # the times are words
        printf -v "ms_$name" %s "$(printf '%s\n' ${times[$name]} | median | awk '{printf "%.2f", $1 / 1000}')"
    done
}

rows="$out/rows.tsv" # section, action, kind, records, ms, KiB, baseline, baseline ms, target factor
memrows="$out/memory.tsv"
: >"$rows"
: >"$memrows"

row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }
memrow() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$memrows"; }

check() {
    # check ACTUAL EXPECTED WHAT: stops the benchmark when a run did not do
    # what it should, since its figures would then mean nothing.
    [[ "$1" == "$2" ]] || die "$3: expected $2, got $1"
}

file_size() { stat -c %s "$1"; }

# ---- data -------------------------------------------------------------------

echo "bench: program $program" >&2
echo "bench: generating data for sizes ${sizes[*]}" >&2
for size in "${sizes[@]}"; do
    dir="$data/$size"
    mkdir -p "$dir"
    db="$dir/records.sqlite"
    rm -f "$db"
    for kind in "${kinds[@]}"; do
        "$gen" data "$kind" "$size" "$wanted" "$matches" "$dir/$kind.dat" || die "generator failed"
        "$gen" csv "$kind" "$size" "$wanted" "$matches" "$dir/$kind.csv" || die "generator failed"
    done
    # The same rows in tables without an index, so a search is a full scan.
    sqlite3 "$db" <<SQL || die "sqlite3 import failed"
CREATE TABLE persenel (code INTEGER, name TEXT, family TEXT, semat TEXT);
CREATE TABLE hoghughi (code INTEGER, hoghughPaie INTEGER, ezafehKari INTEGER, padash INTEGER, name TEXT);
CREATE TABLE vamp (code INTEGER, name TEXT, family TEXT, mablaghVam INTEGER);
.mode csv
.import $dir/persenel.csv persenel
.import $dir/hoghughi.csv hoghughi
.import $dir/vamp.csv vamp
SQL
    rm -f "$dir"/*.csv
done

# Answers: a search, a change giving each match new values and its old code
# back (so every run finds the same records), a delete, and a show list.
declare -A change_values=(
    [persenel]=$'%s\nNewname\nNewfamily\nNewsemat\n'
    [hoghughi]=$'%s\n30000\n100\n200\nNewname\n'
    [vamp]=$'%s\nNewname\nNewfamily\n5000\n'
)
for kind in "${kinds[@]}"; do
    k=${kind_number[$kind]}
    printf '2\n%s\n%s\n\n' "$k" "$wanted" >"$out/search-$kind.in"
    {
        printf '4\n%s\n%s\n' "$k" "$wanted"
        # shellcheck disable=SC2059 # the values table holds the format
        for ((m = 0; m < matches; m++)); do printf "${change_values[$kind]}" "$wanted"; done
    } >"$out/change-$kind.in"
    printf '3\n%s\n%s\n4\n' "$k" "$wanted" >"$out/delete-$kind.in"
    printf '5\n%s\n' "$k" >"$out/list-$kind.in"
    "$gen" entry "$kind" "$entry_count" "$out/entry-$kind.in"
    "$gen" entry "$kind" "$small_count" "$out/entry-small-$kind.in"
    "$gen" deletes "$kind" "$delete_count" "$delete_removing" "$out/deletes-$kind.in"
    "$gen" deletes "$kind" "$small_count" "$delete_removing" "$out/deletes-small-$kind.in"
    "$gen" data "$kind" "$delete_file_records" "$wanted" 0 "$out/small-$kind.dat"
done

# ---- the runs ---------------------------------------------------------------

work="$out/work"
rm -rf "$work"
mkdir -p "$work"
cd "$work" || die "no work directory"

# What every run pays before any file work: the program's start and Exit from
# the main menu, beside starting cat on an empty file.
printf '6\n' >"$out/exit.in"
run_start=(: "$out/exit.in" /dev/null "$program")
run_catstart=(: /dev/null /dev/null cat /dev/null)
measure start catstart
check "$rc_start" 1 "exit from the main menu"
row "start" "start and Exit" "-" "-" "$ms_start" "$kib_start" "cat, empty file" "$ms_catstart" ""

# Setups of the runs that write: nothing written before is left unsynced for
# the run's own writes and syncs to pay.
settle() { sync -f "$work"; }
restore_data() { cp "$source" "$target" && settle; }

for size in "${sizes[@]}"; do
    echo "bench: $size records" >&2
    dir="$data/$size"
    db="$dir/records.sqlite"
    for kind in "${kinds[@]}"; do
        file="$kind.dat"
        source="$dir/$file"
        target="$work/$file"
        bytes=$(file_size "$source")
        rm -f "$work"/*.dat
        cp "$source" "$target"

        query="SELECT * FROM $kind WHERE code = $wanted;"
        check "$(sqlite3 "$db" "SELECT count(*) FROM $kind WHERE code = $wanted;")" "$matches" "sqlite rows"
        run_sqlite=(: /dev/null /dev/null sqlite3 "$db" "$query")
        run_read=(: /dev/null /dev/null cat "$target")

        # Search.
        run_search=(: "$out/search-$kind.in" "$out/search.out" "$program")
        measure search read sqlite
        check "$rc_search" 0 "search exit status"
        check "$(grep -c '^-----------------------------$' "$out/search.out")" "$matches" "search matches"
        row "time" "search" "$kind" "$size" "$ms_search" "$kib_search" "plain read" "$ms_read" 1.5
        row "time" "search" "$kind" "$size" "$ms_search" "$kib_search" "sqlite3 scan" "$ms_sqlite" ""
        printf -v "kib_search_${kind}_$size" %s "$kib_search"

        # Change: rewrites the matches in place with their own code.
        run_change=(: "$out/change-$kind.in" "$out/change.out" "$program")
        measure change read sqlite
        check "$rc_change" 0 "change exit status"
        check "$(grep -c 'new data' "$out/change.out")" "$matches" "change matches"
        check "$(file_size "$target")" "$bytes" "file length after change"
        row "time" "change" "$kind" "$size" "$ms_change" "$kib_change" "plain read" "$ms_read" 1.5
        row "time" "change" "$kind" "$size" "$ms_change" "$kib_change" "sqlite3 scan" "$ms_sqlite" ""
        printf -v "kib_change_${kind}_$size" %s "$kib_change"

        # Show list: its output saved once, then written again as the baseline.
        "$program" <"$out/list-$kind.in" >"$out/list-saved.out"
        check "$(grep -c -- '-next user-' "$out/list-saved.out")" "$size" "listed records"
        run_list=(settle "$out/list-$kind.in" "$out/list.out" "$program")
        run_write=(settle /dev/null "$out/list-copy.out" cat "$out/list-saved.out")
        measure list write
        check "$rc_list" 0 "show list exit status"
        row "time" "show list" "$kind" "$size" "$ms_list" "$kib_list" "write its output" "$ms_write" 3
        printf -v "kib_list_${kind}_$size" %s "$kib_list"
        rm -f "$out/list-saved.out" "$out/list.out" "$out/list-copy.out"

        # Delete: each run starts from the full file. The copy overwrites the
        # copy of the run before, so both free the blocks of a file of the
        # same size: the delete when its work file replaces the data file.
        run_delete=(restore_data "$out/delete-$kind.in" /dev/null "$program")
        run_copy=(settle /dev/null /dev/null dd if="$source" of="$work/copy.dat" bs=1M conv=fsync status=none)
        measure delete copy
        check "$rc_delete" 1 "delete exit status"
        check "$(file_size "$target")" $((bytes - matches * ${record_size[$kind]})) "file length after delete"
        [[ ! -e "$work/temp.dat" ]] || die "temp.dat left behind"
        row "time" "delete" "$kind" "$size" "$ms_delete" "$kib_delete" "copy with sync" "$ms_copy" 1.5
        printf -v "kib_delete_${kind}_$size" %s "$kib_delete"
        rm -f "$work"/*.dat
    done
done

echo "bench: data entry and delete series" >&2
no_data() { rm -f "$work"/*.dat; }
for kind in "${kinds[@]}"; do
    target="$work/$kind.dat"
    recsize=${record_size[$kind]}

    run_entrysmall=(no_data "$out/entry-small-$kind.in" /dev/null "$program")
    run_entry=(no_data "$out/entry-$kind.in" /dev/null "$program")
    measure entrysmall entry
    check "$rc_entry" 1 "data entry exit status"
    check "$(file_size "$target")" $((entry_count * recsize)) "records entered"
    row "time" "data entry" "$kind" "$entry_count" "$ms_entry" "$kib_entry" "$small_count records" \
        "$ms_entrysmall" ""
    memrow "data entry" "$kind" "$small_count vs $entry_count entry turns" "$kib_entrysmall" "$kib_entry" ""

    source="$out/small-$kind.dat"
    run_deletessmall=(restore_data "$out/deletes-small-$kind.in" /dev/null "$program")
    run_deletes=(restore_data "$out/deletes-$kind.in" /dev/null "$program")
    measure deletessmall deletes
    check "$rc_deletes" 1 "delete series exit status"
    check "$(file_size "$target")" $(((delete_file_records - delete_removing) * recsize)) "records left"
    row "time" "deletes" "$kind" "$delete_count" "$ms_deletes" "$kib_deletes" "$small_count deletes" \
        "$ms_deletessmall" ""
    memrow "deletes" "$kind" "$small_count vs $delete_count deletes" "$kib_deletessmall" "$kib_deletes" ""
    rm -f "$work"/*.dat
done

small=${sizes[0]}
large=${sizes[${#sizes[@]} - 1]}
for action in search change list delete; do
    for kind in "${kinds[@]}"; do
        a="kib_${action}_${kind}_$small"
        b="kib_${action}_${kind}_$large"
        label=$action
        [[ $action == list ]] && label="show list"
        memrow "$label" "$kind" "$small vs $large records" "${!a}" "${!b}" ""
    done
done
cd "$repo" || true

# ---- report -----------------------------------------------------------------

machine() {
    local cpu mem dev fs disk rota
    cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
    mem=$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
    read -r dev fs disk < <(df -T -h "$bench_dir" | awk 'NR == 2 {print $1, $2, $3}')
    rota=$(cat "/sys/block/$(basename "$dev")/queue/rotational" 2>/dev/null || echo "?")
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- Machine: $(nproc) CPUs, $cpu; $mem memory; kernel $(uname -r)"
    echo "- Disk: $dev, $fs, $disk (rotational flag $rota); data and output under bench/"
    echo "- Program: ${program#"$repo"/}, built from $built_from"
    echo "- Runs: median of $runs timed runs, warm page cache; peak memory from /usr/bin/time %M"
}

# Markdown table of the timings, then of the memory comparisons.
report() {
    echo "| action | kind | records | program ms | peak KiB | baseline | baseline ms | ratio | target | met |"
    echo "|---|---|---:|---:|---:|---|---:|---:|---|---|"
    awk -F'\t' '{
        ratio = ($8 > 0) ? $5 / $8 : 0
        target = ($9 == "") ? "-" : "<= " $9 "x"
        met = ($9 == "") ? "-" : ((ratio <= $9) ? "yes" : "NO")
        printf "| %s | %s | %s | %s | %s | %s | %s | %.2f | %s | %s |\n", $2, $3, $4, $5, $6, $7, $8, ratio, target, met
    }' "$rows"
    echo
    echo "| peak memory | kind | compared | KiB | KiB | difference | target | met |"
    echo "|---|---|---|---:|---:|---:|---|---|"
    awk -F'\t' '{
        d = $5 - $4
        met = (d <= 1024 && d >= -1024) ? "yes" : "NO"
        printf "| %s | %s | %s | %s | %s | %+d | within 1024 | %s |\n", $1, $2, $3, $4, $5, d, met
    }' "$memrows"
}

{
    machine
    echo
    report
} >"$out/latest.md"

# On the terminal: the same tables without the Markdown bars.
machine
echo
report | grep -v '^|---' | sed 's/^| //; s/ |$//' | column -t -s '|'

if ((record)); then
    results="$bench_dir/RESULTS.md"
    begin='<!-- figures: written by bench/run.sh --record -->'
    end='<!-- end of figures -->'
    if [[ -f "$results" ]] && grep -qF "$begin" "$results" && grep -qF "$end" "$results"; then
        awk -v begin="$begin" -v end="$end" -v latest="$out/latest.md" '
            $0 == begin {print; while ((getline line < latest) > 0) print line; skip = 1; next}
            $0 == end {skip = 0}
            !skip {print}' "$results" >"$results.new" && mv "$results.new" "$results"
    else
        { echo "# Benchmark results"; echo; echo "$begin"; cat "$out/latest.md"; echo "$end"; } >"$results"
    fi
    echo "bench: figures written to $results" >&2
fi
