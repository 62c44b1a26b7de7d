#!/usr/bin/env python3
"""Benchmark of personnel's record operations, each beside a baseline doing the same work.

hyperfine does the timing (warm-up runs, outlier detection, JSON export);
this script makes the data, drives the program through standard input with no
terminal, checks what every run did, and prints the tables:

  start, Exit      beside starting cat on an empty file
  search, change   beside one plain read of the data file, and for
                   information sqlite3 scanning a table of the same rows
  delete           beside copying the data file with a sync at the end
  show list        beside writing the listing's exact output once
  data export      personnel-data's CSV, JSON and SQL, each beside cat
                   writing that export's output once into a file
  data report, find  beside the three CSV exports
  data import      personnel-data's, beside writing the file's bytes with a
                   sync, into no file and into a file of as many records
                   (the data rows only when the build has personnel-data)
  web list page    personnel-web's last page beside the first page of a
                   1,000-record folder; its search by code beside the
                   console's search; list pages' throughput with wrk,
                   beside nginx serving the same page bytes; the server's
                   peak memory during a download of 1,000,000 records and a
                   search matching most of 2,000,000, beside 1,000
  web people page  personnel-web's people page of 2,000,000 codes: the
                   read of the three files, a page with the table kept
                   beside a list's first page, and the server's memory
  data entry       100,000 records in one run: peak memory beside 10 records,
                   and time per record
  deletes          10,000 deletes in one run: peak memory beside 10 deletes,
                   and time per delete

usage: bench/run.py [--quick] [--check] [--record] [options]
  --quick            sizes 1,000 and 100,000 only, fewer runs
  --check            exit with status 1 when a target is missed
  --record           write the figures into bench/RESULTS.md and the chart
                     into bench/results.svg
  --rounds N         hyperfine runs over all commands of a row, in turn
                     (default 5, 3 with --quick)
  --runs N           timed runs of each command in a round (default 6, 4 with --quick)
  --warmup N         warm-up runs of each command in the first round (default
                     3, 1 with --quick); one in each later round
  --sizes N,N,...    file sizes in records (default 1000,100000,1000000)
  --only WORD        only the rows whose action contains WORD
  --build DIR        build directory (default build/bench, configured if needed)
  --program PATH     measure this personnel instead of DIR/personnel
  --data-program PATH  measure this personnel-data instead of the build's

Data, answers, outputs and hyperfine's JSON go under the build directory.
Missed targets are reported in the table and after it; without --check the
script still ends with status 0. It ends with status 2 when it cannot measure:
a tool or the build is missing, or a run did not do what it should.
"""

import argparse
import datetime
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Callable, Optional

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent

# Menu number and record size of each kind.
KINDS = {"persenel": (1, 72), "hoghughi": (2, 36), "vamp": (3, 56)}
SIZES = (1000, 100000, 1000000)
QUICK_SIZES = (1000, 100000)

WANTED = -424242  # code of the matching records; every other record has a code from 1 up
MATCHES = 3
ENTRY_TURNS = 100000
DELETE_TURNS = 10000
SMALL_TURNS = 10
# The delete series runs on a file of 200 records: the first 100 deletes each
# remove one record (the work file replaces the data file), the rest ask for a
# code that no record has (the work file is written and discarded).
DELETE_FILE_RECORDS = 200
DELETE_REMOVING = 100
MEMORY_SLACK_KIB = 1024  # flat memory: within this of the smaller run
SLACK_TEXT = "1 MiB"
WIDTH = 112  # every table line fits this many columns

# Untimed before a run that writes: nothing written before is left unsynced
# for the run's own writes and syncs to pay.
SETTLE = "sync -f {work}"
RESTORE = "cp {src} {file} && sync -f {work}"


class Wrong(Exception):
    """A run did not do what it should: its figures would mean nothing."""


@dataclass
class Baseline:
    name: str
    command: str
    target: Optional[float] = None  # at most this many times the baseline
    prepare: str = ""


@dataclass
class Row:
    """One comparison: the program's command beside its baselines.

    Commands are shell lines run by hyperfine with fields from the context
    (see context()). The program's command is a simple command with
    redirections, so that /usr/bin/time can be put in front of it.
    """

    action: str
    command: str
    baselines: list = field(default_factory=list)
    status: int = 0  # the program's exit status in every run
    prepare: str = ""  # untimed, before every run of the program
    sizes: str = "all"  # "all", "largest" or "none" (no data file)
    kinds: tuple = tuple(KINDS)
    tool: str = "program"  # "data_program" for the rows of personnel-data, "web_program" for the server's
    all_files: bool = False  # the work folder holds the data files of all three kinds
    server: bool = False  # personnel-web serves the work folder and a 1,000-record folder
    check: Optional[Callable] = None  # check(ctx) after a run, raises Wrong
    # A series: the command runs `turns` turns in one process; `small` is the
    # same with SMALL_TURNS turns, measured for its peak memory only.
    turns: int = 0
    small: str = ""


def lines_with(path, text):
    with open(path, "rb") as f:
        return sum(1 for line in f if text.encode() in line)


def expect(what, got, want):
    if got != want:
        raise Wrong(f"{what}: expected {want}, got {got}")


def size_of(path):
    return os.path.getsize(path) if os.path.exists(path) else -1


def check_search(ctx):
    expect("records shown", lines_with(f"{ctx.out}/search.out", "-" * 29), MATCHES)


def check_change(ctx):
    expect("records changed", lines_with(f"{ctx.out}/change.out", "new data"), MATCHES)
    expect("file length after change", size_of(ctx.file), ctx.bytes)


def save_listing(ctx):
    listed = f"{ctx.out}/list.out"
    expect("records listed", lines_with(listed, "-next user-"), ctx.size)
    shutil.copyfile(listed, f"{ctx.out}/list-saved.out")


def check_delete(ctx):
    expect("file length after delete", size_of(ctx.file), ctx.bytes - MATCHES * ctx.record)
    expect("temp.dat left behind", os.path.exists(f"{ctx.work}/temp.dat"), False)


def check_entry(ctx):
    expect("file length after data entry", size_of(ctx.file), ENTRY_TURNS * ctx.record)


def check_deletes(ctx):
    records = DELETE_FILE_RECORDS - DELETE_REMOVING
    expect("file length after the deletes", size_of(ctx.file), records * ctx.record)


def saving_export(fmt):
    """The check of an export row: one more run keeps the export's output,
    for its baseline and (the CSV) for the import rows."""

    def check(ctx):
        saved = f"{ctx.out}/export-{ctx.kind}.{fmt}"
        with open(saved, "wb") as f:
            run([ctx.data_program, "export", ctx.kind, ctx.file, "--format", fmt], stdout=f, cwd=ctx.work)
        got = lines_with(saved, "\n")
        # CSV has a heading line; an SQL script four lines around its inserts.
        if fmt != "sql" and got not in (ctx.size, ctx.size + 1):
            raise Wrong(f"exported lines: expected {ctx.size}, got {got}")

    return check


THREE_EXPORTS = (
    "{data_program} export persenel > /dev/null && {data_program} export hoghughi > /dev/null && "
    "{data_program} export vamp > /dev/null"
)


def check_import(ctx):
    expect("file length after import", size_of(f"{ctx.work}/new.dat"), ctx.bytes)


def check_import_full(ctx):
    expect("file length after import", size_of(f"{ctx.work}/full.dat"), 2 * ctx.bytes)


# The rows, in the order they run. Fields of the commands: see context().
ROWS = [
    # What every run pays before any file work.
    Row(
        "start, Exit",
        "{program} < {inputs}/exit.in > /dev/null",
        [Baseline("cat, no file", "cat /dev/null > /dev/null")],
        status=1,
        sizes="none",
        kinds=("-",),
    ),
    Row(
        "search",
        "{program} < {inputs}/search-{kind}.in > {out}/search.out",
        [
            Baseline("plain read", "cat {file} > /dev/null", 1.5),
            Baseline("sqlite3 scan", "sqlite3 {db} {query} > /dev/null"),
        ],
        check=check_search,
    ),
    # The change gives each match new values and its old code back, so every
    # run finds the same records.
    Row(
        "change",
        "{program} < {inputs}/change-{kind}.in > {out}/change.out",
        [
            Baseline("plain read", "cat {file} > /dev/null", 1.5),
            Baseline("sqlite3 scan", "sqlite3 {db} {query} > /dev/null"),
        ],
        check=check_change,
    ),
    Row(
        "show list",
        "{program} < {inputs}/list-{kind}.in > {out}/list.out",
        [Baseline("write output", "cat {out}/list-saved.out > {out}/list-copy.out", 3, SETTLE)],
        prepare=SETTLE,
        check=save_listing,
    ),
    # Every delete starts from the full file. The copy overwrites its copy of
    # the run before, so both free the blocks of a file of the same size: the
    # delete when its work file replaces the data file.
    Row(
        "delete",
        "{program} < {inputs}/delete-{kind}.in > /dev/null",
        [Baseline("copy+sync", "dd if={src} of={work}/copy.dat bs=1M conv=fsync status=none", 1.5, SETTLE)],
        status=1,
        prepare=RESTORE,
        check=check_delete,
    ),
    # Each format of the export beside cat writing that export's own output
    # once (saved by the check of the run before the timed ones) into a file,
    # each overwriting its own file of the run before.
    *[
        Row(
            f"data export {fmt}",
            "{data_program} export {kind} {file} --format " + fmt + " > {work}/export." + fmt,
            [Baseline("write output", "cat {out}/export-{kind}." + fmt + " > {work}/copy." + fmt, 3, SETTLE)],
            prepare=SETTLE,
            sizes="largest",
            kinds=("persenel",),
            tool="data_program",
            check=saving_export(fmt),
        )
        for fmt in ("csv", "json", "sql")
    ],
    # report and find read the three files: beside the three CSV exports.
    Row(
        "data report",
        "{data_program} report --format csv > /dev/null",
        [Baseline("3 exports", THREE_EXPORTS, 2)],
        sizes="largest",
        kinds=("-",),
        tool="data_program",
        all_files=True,
    ),
    Row(
        "data find",
        "{data_program} find Newname > /dev/null",
        [Baseline("3 exports", THREE_EXPORTS, 2)],
        status=1,
        sizes="largest",
        kinds=("-",),
        tool="data_program",
        all_files=True,
    ),
    Row(
        "data import",
        "{data_program} import {kind} --into {work}/new.dat < {out}/export-{kind}.csv > /dev/null",
        [
            Baseline(
                "write bytes",
                "dd if={file} of={work}/copy.dat bs=1M conv=fsync status=none",
                2,
                prepare="rm -f {work}/copy.dat && sync -f {work}",
            )
        ],
        prepare="rm -f {work}/new.dat && sync -f {work}",
        sizes="largest",
        kinds=("persenel",),
        tool="data_program",
        check=check_import,
    ),
    # Import makes the data file anew through a work file: into a file that
    # holds records already, it pays one copy of them. The baseline writes
    # the resulting bytes, old and new, with a sync.
    Row(
        "data import, full",
        "{data_program} import {kind} --into {work}/full.dat < {out}/export-{kind}.csv > /dev/null",
        [
            Baseline(
                "write bytes",
                "cat {file} {file} | dd of={work}/copy.dat bs=1M conv=fsync status=none",
                2,
                prepare="rm -f {work}/copy.dat && sync -f {work}",
            )
        ],
        prepare="cp {file} {work}/full.dat && sync -f {work}",
        sizes="largest",
        kinds=("persenel",),
        tool="data_program",
        check=check_import_full,
    ),
    # personnel-web serves the work folder (the row's file) and, for the
    # baseline of a list page, a folder of 1,000 records.
    Row(
        "web list page",
        "{fetch} {port} {list_path} {cookie} > /dev/null",
        [Baseline("first page, 1,000", "{fetch} {port_small} /{kind} {cookie_small} > /dev/null", 1.5)],
        sizes="largest",
        kinds=("persenel",),
        tool="web_program",
        server=True,
    ),
    Row(
        "web search",
        "{fetch} {port} {search_path} {cookie} > /dev/null",
        [Baseline("console search", "{program} < {inputs}/search-{kind}.in > /dev/null", 2)],
        sizes="largest",
        kinds=("persenel",),
        tool="web_program",
        server=True,
    ),
    Row(
        "data entry",
        "{program} < {inputs}/entry-{kind}.in > /dev/null",
        status=1,
        prepare="rm -f {file}",
        sizes="none",
        check=check_entry,
        turns=ENTRY_TURNS,
        small="{program} < {inputs}/entry-small-{kind}.in > /dev/null",
    ),
    Row(
        "deletes",
        "{program} < {inputs}/deletes-{kind}.in > /dev/null",
        status=1,
        prepare="cp {inputs}/small-{kind}.dat {file} && sync -f {work}",
        sizes="none",
        check=check_deletes,
        turns=DELETE_TURNS,
        small="{program} < {inputs}/deletes-small-{kind}.in > /dev/null",
    ),
]


# ---- running ----------------------------------------------------------------


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def die(text):
    log(text)
    sys.exit(2)


def run(argv, **kwargs):
    """Runs a command in a new session, with no controlling terminal: the
    program then takes its keys from standard input."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    try:
        done = subprocess.run(argv, start_new_session=True, **kwargs)
    except OSError as e:
        raise Wrong(f"{argv[0]}: {e}") from e
    return done


def shell(line, cwd):
    done = run(["sh", "-c", line], cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Wrong(f"`{line}` failed: {done.stderr.strip()}")


def peak_kib(command, status, ctx):
    """Runs the command once under /usr/bin/time; its peak resident set in KiB."""
    memfile = f"{ctx.out}/mem.txt"
    line = f"/usr/bin/time -f %M -o {shlex.quote(memfile)} {command}"
    done = run(["sh", "-c", line], cwd=ctx.work, stderr=subprocess.PIPE, text=True)
    expect(f"exit status of `{command}`", done.returncode, status)
    with open(memfile) as f:
        return int(f.read().split()[-1])


@dataclass
class Timing:
    rounds: int  # hyperfine runs over all commands of a row this many times
    runs: int  # timed runs of each command in a round
    warmup: int  # warm-up runs of each command in the first round, one in the others


@dataclass
class Command:
    """One command of a row as hyperfine runs it."""

    name: str
    line: str  # the shell line, its fields filled in
    prepare: str  # run untimed before each run; empty for none
    status: int  # the exit status every run must have


def hyperfine(commands, ctx, timing, name):
    """Times the commands: their median times in ms and whether hyperfine
    found statistical outliers among their runs.

    Every line runs as `sh -c 'exec LINE'` (a chain of commands as
    `sh -c 'LINE'`, which exec would cut to its first command), the program's
    and the baseline's alike, for its redirections: both pay the same shell
    start, rather than
    hyperfine subtracting an estimate of it, which is coarser than the runs of
    the small files. hyperfine times one command's runs in a row, so a row is
    timed in several rounds, each over all its commands in turn, and the
    median is taken over the runs of every round: a change in the machine's
    load then falls on the program and its baseline alike."""
    times = [[] for _ in commands]
    outliers = [False] * len(commands)
    for round_ in range(timing.rounds):
        export = f"{ctx.out}/hyperfine/{name}-{round_ + 1}.json"
        os.makedirs(os.path.dirname(export), exist_ok=True)
        warmup = timing.warmup if round_ == 0 else min(timing.warmup, 1)
        argv = ["hyperfine", "-N", "--ignore-failure", "--style", "basic", "--export-json", export]
        argv += ["--runs", str(timing.runs), "--warmup", str(warmup)]
        if any(c.prepare for c in commands):
            for c in commands:
                argv += ["--prepare", "sh -c " + shlex.quote(c.prepare or "true")]
        for c in commands:
            argv += ["--command-name", c.name]
        argv += ["sh -c " + shlex.quote(c.line if "&&" in c.line else "exec " + c.line) for c in commands]
        done = run(argv, cwd=ctx.work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise Wrong(f"hyperfine failed:\n{done.stdout}")
        # hyperfine prints its warnings under the heading of each command.
        current = -1
        for text in done.stdout.splitlines():
            heading = re.match(r"Benchmark (\d+):", text)
            if heading:
                current = int(heading.group(1)) - 1
            elif "Statistical outliers were detected" in text and current >= 0:
                outliers[current] = True
        with open(export) as f:
            results = json.load(f)["results"]
        for i, (c, r) in enumerate(zip(commands, results)):
            statuses = set(r["exit_codes"])
            if statuses != {c.status}:
                raise Wrong(f"`{c.line}` ended with status {sorted(statuses)}, expected {c.status}")
            times[i] += r["times"]
    return [(statistics.median(t) * 1000, o) for t, o in zip(times, outliers)]


# ---- data -------------------------------------------------------------------


def build(args):
    build_dir = Path(args.build).resolve()
    out = build_dir / "out"
    out.mkdir(parents=True, exist_ok=True)
    if not (build_dir / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        with open(out / "configure.log", "w") as logf:
            done = subprocess.run(
                ["cmake", "-S", str(REPO), "-B", str(build_dir), *generator,
                 "-DCMAKE_BUILD_TYPE=Release", "-DPERSONNEL_TESTS=OFF"],
                stdout=logf,
                stderr=subprocess.STDOUT,
            )
        if done.returncode != 0:
            die(f"configure failed, see {out}/configure.log")
    with open(out / "build.log", "w") as logf:
        done = subprocess.run(["cmake", "--build", str(build_dir)], stdout=logf, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        die(f"build failed, see {out}/build.log")
    return build_dir


def find_data_program(build_dir):
    """personnel-data where the build put it, at the top or beside its
    sources; the top when there is none."""
    for place in ("", "src", "src/data"):
        candidate = build_dir / place / "personnel-data"
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    return build_dir / "personnel-data"


def git(*argv):
    done = subprocess.run(["git", "-C", str(REPO), *argv], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def make_data(gen, data, sizes):
    """Data files and sqlite databases for every size, kept between runs while
    the generator and the parameters are the same."""
    stamp_text = f"{os.stat(gen).st_mtime_ns} {WANTED} {MATCHES}\n"
    for size in sizes:
        d = data / str(size)
        stamp = d / "stamp"
        if stamp.exists() and stamp.read_text() == stamp_text:
            continue
        log(f"generating {size} records of every kind")
        d.mkdir(parents=True, exist_ok=True)
        db = d / "records.sqlite"
        db.unlink(missing_ok=True)
        for kind in KINDS:
            for mode, suffix in (("data", "dat"), ("csv", "csv")):
                target = str(d / f"{kind}.{suffix}")
                done = run([gen, mode, kind, str(size), str(WANTED), str(MATCHES), target])
                if done.returncode != 0:
                    die("the generator failed")
        # The same rows in tables without an index, so a search is a full scan.
        script = (
            "CREATE TABLE persenel (code INTEGER, name TEXT, family TEXT, semat TEXT);\n"
            "CREATE TABLE hoghughi (code INTEGER, hoghughPaie INTEGER, ezafehKari INTEGER,"
            " padash INTEGER, name TEXT);\n"
            "CREATE TABLE vamp (code INTEGER, name TEXT, family TEXT, mablaghVam INTEGER);\n"
            ".mode csv\n" + "".join(f".import {d}/{kind}.csv {kind}\n" for kind in KINDS)
        )
        done = subprocess.run(["sqlite3", str(db)], input=script, text=True)
        if done.returncode != 0:
            die("sqlite3 import failed")
        for kind in KINDS:
            (d / f"{kind}.csv").unlink()
        stamp.write_text(stamp_text)


# Answers of a change: each match gets new values and its old code back.
CHANGE_VALUES = {
    "persenel": "{code}\nNewname\nNewfamily\nNewsemat\n",
    "hoghughi": "{code}\n30000\n100\n200\nNewname\n",
    "vamp": "{code}\nNewname\nNewfamily\n5000\n",
}


def make_inputs(gen, inputs):
    inputs.mkdir(parents=True, exist_ok=True)
    (inputs / "exit.in").write_text("6\n")
    for kind, (k, _) in KINDS.items():
        (inputs / f"search-{kind}.in").write_text(f"2\n{k}\n{WANTED}\n\n")
        change = f"4\n{k}\n{WANTED}\n" + CHANGE_VALUES[kind].format(code=WANTED) * MATCHES
        (inputs / f"change-{kind}.in").write_text(change)
        (inputs / f"delete-{kind}.in").write_text(f"3\n{k}\n{WANTED}\n4\n")
        (inputs / f"list-{kind}.in").write_text(f"5\n{k}\n")
        for argv in (
            ["entry", kind, str(ENTRY_TURNS), f"{inputs}/entry-{kind}.in"],
            ["entry", kind, str(SMALL_TURNS), f"{inputs}/entry-small-{kind}.in"],
            ["deletes", kind, str(DELETE_TURNS), str(DELETE_REMOVING), f"{inputs}/deletes-{kind}.in"],
            ["deletes", kind, str(SMALL_TURNS), str(DELETE_REMOVING), f"{inputs}/deletes-small-{kind}.in"],
            ["data", kind, str(DELETE_FILE_RECORDS), str(WANTED), "0", f"{inputs}/small-{kind}.dat"],
        ):
            if run([gen, *argv]).returncode != 0:
                die("the generator failed")


# ---- measuring ----------------------------------------------------------------


@dataclass
class Result:
    row: Row
    kind: str
    size: int  # records of the data file, or turns of a series, or 0
    ms: float
    outliers: bool
    kib: int
    baselines: list = field(default_factory=list)  # (Baseline, ms, outliers)
    small_kib: int = 0


def instances(rows, sizes):
    for row in rows:
        for kind in row.kinds:
            if row.sizes == "all":
                for size in sizes:
                    yield row, kind, size
            elif row.sizes == "largest":
                yield row, kind, sizes[-1]
            else:
                yield row, kind, 0


@dataclass
class Paths:
    """Where the programs, the data, the inputs, the outputs and the work
    directory are."""

    program: str
    data_program: str
    web_program: str
    data: str
    inputs: str
    out: str
    work: str


@dataclass
class Context(Paths):
    """The fields of the commands and checks for one kind and size."""

    kind: str = "-"
    size: int = 0
    file: str = ""  # the data file the program works on
    record: int = 0  # bytes a record of the kind
    src: str = ""  # the generated data file the work file is copied from
    db: str = ""
    query: str = ""
    bytes: int = 0  # the data file's length
    # personnel-web serving the work folder, and a folder of 1,000 records:
    # their ports and session cookies, the path of the list's last page and
    # of a search for the matching code.
    fetch: str = ""  # bench/fetch, the small HTTP client
    port: int = 0
    cookie: str = ""
    port_small: int = 0
    cookie_small: str = ""
    list_path: str = ""
    search_path: str = ""


def context(paths, kind, size):
    """The fields of the commands for one kind and size."""
    ctx = Context(**asdict(paths), kind=kind, size=size, file=f"{paths.work}/{kind}.dat")
    if kind in KINDS:
        ctx.record = KINDS[kind][1]
    if size:
        d = f"{paths.data}/{size}"
        ctx.src = f"{d}/{kind}.dat"
        ctx.db = f"{d}/records.sqlite"
        ctx.query = f"SELECT * FROM {kind} WHERE code = {WANTED};"
        ctx.bytes = size * ctx.record
    return ctx


class WebServer:
    """personnel-web on a free loopback port in a folder, logged in."""

    def __init__(self, program, folder):
        self.process = subprocess.Popen(
            [program, "--listen", "127.0.0.1:0", "--dir", folder],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            start_new_session=True,
        )
        line = self.process.stdout.readline()
        m = re.fullmatch(r"personnel-web: open (http://127\.0\.0\.1:\d+)/\?token=([0-9a-f]{32})\n", line)
        if not m:
            self.stop()
            raise Wrong(f"personnel-web did not start: {line!r}")
        self.base = m.group(1)
        self.port = int(self.base.rsplit(":", 1)[1])
        done = run(["curl", "-s", "-o", "/dev/null", "-D", "-", f"{self.base}/?token={m.group(2)}"],
                   stdout=subprocess.PIPE, text=True)
        cookie = re.search(r"Set-Cookie: ([^;]+);", done.stdout)
        if not cookie:
            self.stop()
            raise Wrong("personnel-web gave no session")
        self.session = cookie.group(1)
        self.cookie = "Cookie: " + self.session

    def peak_kib(self, field="VmHWM"):
        with open(f"/proc/{self.process.pid}/status") as f:
            return next(int(x.split()[1]) for x in f if x.startswith(field))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def measure(row, kind, size, paths, timing):
    ctx = context(paths, kind, size)
    work = Path(ctx.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    if size and row.all_files:
        for k in KINDS:
            shutil.copyfile(f"{paths.data}/{size}/{k}.dat", f"{work}/{k}.dat")
    elif size:
        shutil.copyfile(ctx.src, ctx.file)
    servers = []
    try:
        if row.server:
            servers = [WebServer(paths.web_program, str(work)), WebServer(paths.web_program, f"{paths.data}/1000")]
            ctx.fetch = str(Path(paths.inputs).parent.parent / "bench" / "fetch")
            ctx.port, ctx.cookie = servers[0].port, servers[0].session
            ctx.port_small, ctx.cookie_small = servers[1].port, servers[1].session
            ctx.list_path = f"/{kind}?page={max(1, (size + 49) // 50)}"
            ctx.search_path = f"/{kind}?code={WANTED}"
        return measured(row, kind, size, ctx, timing)
    finally:
        for s in servers:
            s.stop()


def measured(row, kind, size, ctx, timing):
    quoted = {k: shlex.quote(v) if isinstance(v, str) else v for k, v in asdict(ctx).items()}
    fill = lambda line: line.format(**quoted)  # noqa: E731

    # One run under /usr/bin/time for the peak memory; it also warms the page
    # cache, and its output is checked.
    if row.prepare:
        shell(fill(row.prepare), ctx.work)
    kib = peak_kib(fill(row.command), row.status, ctx)
    if row.check:
        row.check(ctx)

    commands = [Command(row.action, fill(row.command), fill(row.prepare), row.status)]
    commands += [Command(b.name, fill(b.command), fill(b.prepare), 0) for b in row.baselines]
    name = f"{row.action.replace(' ', '-').replace(',', '')}-{kind}-{size}"
    times = hyperfine(commands, ctx, timing, name)
    # The last timed run left its output: it did the same.
    if row.check:
        row.check(ctx)

    result = Result(row, kind, row.turns or size, times[0][0], times[0][1], kib)
    result.baselines = [(b, ms, o) for b, (ms, o) in zip(row.baselines, times[1:])]
    if row.small:
        shell(fill(row.prepare), ctx.work)
        result.small_kib = peak_kib(fill(row.small), row.status, ctx)
    return result


# ---- report -------------------------------------------------------------------


def table(headers, rows):
    """A Markdown table padded to line up; numbers (right) where the header
    ends with ':'."""
    right = [h.endswith(":") for h in headers]
    headers = [h.rstrip(":") for h in headers]
    cells = [headers] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]

    def line(r):
        return "| " + " | ".join(c.rjust(w) if a else c.ljust(w) for c, w, a in zip(r, widths, right)) + " |"

    rule = "|" + "|".join("-" * (w + 1) + ":" if a else "-" * (w + 2) for w, a in zip(widths, right)) + "|"
    lines = [line(cells[0]), rule] + [line(r) for r in cells[1:]]
    too_wide = max(len(x) for x in lines)
    if too_wide > WIDTH:
        raise AssertionError(f"a table is {too_wide} columns wide")
    return lines


def ms_text(ms, outliers):
    return f"{ms:.2f}" + ("*" if outliers else "")


def per_turn(ms, turns):
    us = ms * 1000 / turns
    return f"{us:.1f} µs" if us < 1000 else f"{us / 1000:.2f} ms"


def report(results):
    """The tables of the figures, and a line for each target missed."""
    missed = []
    time_rows, series_rows, memory_rows = [], [], []
    scans = {}
    for r in results:
        if r.row.turns:
            diff = r.kib - r.small_kib
            met = abs(diff) <= MEMORY_SLACK_KIB
            if not met:
                missed.append(
                    f"{r.row.action} {r.kind}: peak memory {r.kib} KiB after {r.size} turns, "
                    f"{r.small_kib} KiB after {SMALL_TURNS}: {diff:+d} KiB, more than {MEMORY_SLACK_KIB}"
                )
            series_rows.append(
                [r.row.action, r.kind, r.size, per_turn(r.ms, r.size), r.kib, r.small_kib, f"{diff:+d}",
                 SLACK_TEXT, "yes" if met else "MISSED"]
            )
            continue
        if r.row.sizes == "all":
            scans.setdefault((r.row.action, r.kind), []).append(r)
        for b, bms, bout in r.baselines:
            ratio = r.ms / bms if bms > 0 else float("inf")
            met = "-"
            if b.target is not None:
                met = "yes" if ratio <= b.target else "MISSED"
                if met == "MISSED":
                    missed.append(
                        f"{r.row.action} {r.kind} {r.size} records: {ratio:.2f}x the {b.name}, "
                        f"target at most {b.target:g}x"
                    )
            time_rows.append(
                [r.row.action, r.kind, r.size or "-", ms_text(r.ms, r.outliers), b.name, ms_text(bms, bout),
                 f"{ratio:.2f}", f"<= {b.target:g}x" if b.target else "-", met]
            )
    for (action, kind), rs in scans.items():
        if len(rs) < 2:
            continue
        small, large = rs[0], rs[-1]
        diff = large.kib - small.kib
        met = abs(diff) <= MEMORY_SLACK_KIB
        if not met:
            missed.append(
                f"{action} {kind}: peak memory {diff:+d} KiB from {small.size} to {large.size} records, "
                f"more than {MEMORY_SLACK_KIB}"
            )
        memory_rows.append(
            [action, kind, f"{small.size} / {large.size}", small.kib, large.kib, f"{diff:+d}",
             SLACK_TEXT, "yes" if met else "MISSED"]
        )

    out = []
    if time_rows:
        out += table(
            ["action", "kind", "records:", "ms:", "baseline", "base ms:", "ratio:", "target", "met"],
            time_rows,
        )
        out += ["", "ms: median of the timed runs; * hyperfine found statistical outliers among them."]
    if series_rows:
        out += [""] + table(
            ["series", "kind", "turns:", "per turn:", "peak KiB:", f"{SMALL_TURNS} turns KiB:", "diff:",
             "within", "met"],
            series_rows,
        )
        out += ["", f"Peak memory of the whole series beside a run of {SMALL_TURNS} turns; no time ratio."]
    if memory_rows:
        out += [""] + table(
            ["peak memory", "kind", "records:", "KiB, fewer:", "KiB, more:", "diff:", "within", "met"],
            memory_rows,
        )
    out += [""]
    if missed:
        out += [f"**Targets missed: {len(missed)}.**", ""] + [f"- MISSED: {m}" for m in missed]
    else:
        out += ["Every target is met."]
    return out, missed


def machine(paths, timing, built_from, program, load):
    cpu = next((x.split(":", 1)[1].strip() for x in open("/proc/cpuinfo") if x.startswith("model name")), "?")
    mem = next(int(x.split()[1]) for x in open("/proc/meminfo") if x.startswith("MemTotal"))
    df = subprocess.run(["df", "-T", "-h", paths.work], capture_output=True, text=True).stdout.splitlines()
    dev, fs, disk = (df[1].split() + ["?"] * 3)[:3] if len(df) > 1 else ("?", "?", "?")
    try:
        rota = Path(f"/sys/block/{os.path.basename(dev)}/queue/rotational").read_text().strip()
    except OSError:
        rota = "?"
    version = subprocess.run(["hyperfine", "--version"], capture_output=True, text=True).stdout.strip()
    where = os.path.relpath(paths.work, REPO) if paths.work.startswith(str(REPO)) else paths.work
    return [
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"- Machine: {os.cpu_count()} CPUs, {cpu}; {mem / 1048576:.1f} GiB memory;"
        f" kernel {os.uname().release}",
        f"- Disk: {dev}, {fs}, {disk} (rotational flag {rota}); runs in {where}",
        f"- Load average (1 min) of the machine: {load[0]:.1f} at the start, {os.getloadavg()[0]:.1f} at the end",
        f"- Program: {program}, built from {built_from}",
        f"- Timing: {version}, {timing}",
        "- Peak memory: /usr/bin/time %M of one more run",
    ]


CHART_ACTIONS = ("search", "change", "show list", "delete")


def chart(results, svg, out):
    """Draws each action's time against file size beside its baseline; the
    reason when it cannot."""
    if not shutil.which("gnuplot"):
        return "gnuplot is not installed (scripts/install-deps.sh installs gnuplot-nox)"
    series = {}
    for r in results:
        if r.row.action in CHART_ACTIONS and r.row.sizes == "all" and r.baselines:
            series.setdefault((r.row.action, r.kind), []).append((r.size, r.ms, r.baselines[0][1]))
    if not any(len(v) > 1 for v in series.values()):
        return "fewer than two file sizes were measured"
    plots = []
    for i, action in enumerate(a for a in CHART_ACTIONS if any(k[0] == a for k in series)):
        baseline = next(r.baselines[0][0].name for r in results if r.row.action == action and r.baselines)
        lines = []
        for j, kind in enumerate(KINDS):
            points = series.get((action, kind))
            if not points:
                continue
            dat = out / f"chart-{action.replace(' ', '-')}-{kind}.dat"
            dat.write_text("".join(f"{s} {ms:.4f} {bms:.4f}\n" for s, ms, bms in points))
            lines.append(f"'{dat}' using 1:2 with linespoints lc {j + 1} dt 1 pt 7 title '{kind}'")
            lines.append(f"'{dat}' using 1:3 with linespoints lc {j + 1} dt 2 pt 6 notitle")
        title = f"set title '{action} (solid) beside {baseline} (dashed)'"
        plots.append(title + "\nplot " + ", \\\n  ".join(lines))
    rows = (len(plots) + 1) // 2
    sizes = sorted({p[0] for v in series.values() for p in v})
    script = "\n".join(
        [
            f"set terminal svg size 1000,{380 * rows} dynamic font 'sans,11'",
            f"set output '{svg}'",
            "set logscale xy",
            f"set xrange [{sizes[0] / 2}:{sizes[-1] * 2}]",
            "set xlabel 'records in the file'",
            "set ylabel 'ms (median)'",
            "set key left top font ',9'",
            "set grid",
            "set format x '%.0s%c'",
            f"set multiplot layout {rows},2",
            *plots,
            "unset multiplot",
        ]
    )
    (out / "chart.gp").write_text(script + "\n")
    done = subprocess.run(["gnuplot", str(out / "chart.gp")], capture_output=True, text=True)
    if done.returncode != 0:
        return f"gnuplot failed: {done.stderr.strip()}"
    return None


BEGIN = "<!-- figures: written by bench/run.py --record -->"
END = "<!-- end of figures -->"


def record(figures):
    results_md = BENCH / "RESULTS.md"
    text = results_md.read_text() if results_md.exists() else ""
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        text = head + BEGIN + "\n" + "\n".join(figures) + "\n" + END + tail
    else:
        text = "# Benchmark results\n\n" + BEGIN + "\n" + "\n".join(figures) + "\n" + END + "\n"
    results_md.write_text(text)


# ---- personnel-web under load ------------------------------------------------------


NGINX_CONF = """daemon off;
master_process on;
worker_processes auto;
{user}pid {dir}/nginx.pid;
error_log stderr;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    default_type "text/html; charset=utf-8";
    server {{
        listen 127.0.0.1:{port};
        root {dir}/pages;
    }}
}}
"""


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(folder, pages):
    """nginx serving `pages` (name -> bytes) as static files from `folder`."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(nginx, os.X_OK):
        return None, None
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "pages").mkdir(parents=True)
    for name, body in pages.items():
        (folder / "pages" / name).write_bytes(body)
    port = free_port()
    # As root nginx's workers would take the user nobody, who may not reach
    # the build folder: they stay root.
    user = "user root;\n" if os.geteuid() == 0 else ""
    (folder / "nginx.conf").write_text(NGINX_CONF.format(dir=folder, port=port, user=user))
    process = subprocess.Popen([nginx, "-p", str(folder), "-e", "stderr", "-c", str(folder / "nginx.conf")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    for _ in range(100):
        done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{port}/"],
                              stdout=subprocess.PIPE, text=True)
        if done.stdout in ("200", "403", "404"):
            return process, f"http://127.0.0.1:{port}"
        import time

        time.sleep(0.05)
    process.terminate()
    raise Wrong("nginx did not start")


def wrk_rate(url, header=None, seconds=3):
    argv = ["wrk", "-t", "4", "-c", "16", "-d", f"{seconds}s"]
    if header:
        argv += ["-H", header]
    done = run(argv + [url], stdout=subprocess.PIPE, text=True)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
    if not rate or errors:
        raise Wrong(f"wrk: {done.stdout}")
    return float(rate.group(1))


def idle_connections_kib(server, count=256):
    """The server's resident memory with `count` idle connections open to it."""
    import socket

    sockets = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", server.port))
            sockets.append(s)
        import time

        time.sleep(0.5)
        return server.peak_kib("VmRSS")
    finally:
        for s in sockets:
            s.close()


def web_throughput(programs, paths, size, rounds=5):
    """List pages a second with 16 connections, measured with wrk, beside nginx
    serving the very same page bytes as static files, in alternating runs; the
    median of `rounds` runs of each. Returns the table's lines and the missed
    targets (at least a third of nginx's rate)."""
    if not os.access(programs.web_program, os.X_OK) or not shutil.which("wrk"):
        return ["personnel-web's throughput is not measured: it is not built, or wrk is not installed."], []
    server = WebServer(str(programs.web_program), f"{paths.data}/{size}")
    nginx = None
    try:
        pages = {"first.html": "/persenel", "last.html": f"/persenel?page={max(1, (size + 49) // 50)}"}
        bodies = {}
        for name, path in pages.items():
            done = run(["curl", "-s", "-H", server.cookie, server.base + path], stdout=subprocess.PIPE)
            bodies[name] = done.stdout
        nginx, nginx_base = start_nginx(Path(paths.out) / "nginx", bodies)
        lines, missed = [], []
        for name, path in pages.items():
            ours, theirs = [], []
            for _ in range(rounds):
                ours.append(wrk_rate(server.base + path, server.cookie))
                if nginx:
                    theirs.append(wrk_rate(f"{nginx_base}/{name}"))
            what = "first page" if name == "first.html" else "last page"
            rate = statistics.median(ours)
            if nginx:
                base = statistics.median(theirs)
                share = rate / base
                mark = "" if share >= 1 / 3 else " (missed)"
                if mark:
                    missed.append(f"web throughput, {what}")
                lines.append([what, size, f"{rate:.0f}", f"{base:.0f}", f"{share:.2f}{mark}"])
            else:
                lines.append([what, size, f"{rate:.0f}", "-", "-"])
        kib = server.peak_kib()
        idle_kib = idle_connections_kib(server)
    finally:
        server.stop()
        if nginx:
            nginx.terminate()
            nginx.wait(timeout=30)
    log(f"web throughput: {lines}, peak {kib} KiB, with 256 idle connections {idle_kib} KiB")
    notes = table(["personnel-web, 16 connections", "records:", "pages a second:", "nginx, same bytes:",
                   "share of nginx (target 0.33):"], lines) + [
        "",
        f"Median of {rounds} alternating wrk runs of 3 s each. Peak memory of the server after these runs:"
        f" {kib} KiB; resident with 256 idle connections open: {idle_kib} KiB.",
    ]
    if not nginx:
        notes += ["nginx is not installed: its column is empty and the target is not checked."]
    return notes, missed


# ---- personnel-web's memory per request ------------------------------------------


MEMORY_DOWNLOAD_RECORDS = 1000000
MEMORY_SEARCH_RECORDS = 2000000
MEMORY_SMALL_RECORDS = 1000
# The generated names hold an "a" in most records: a search for it matches
# most of the file.
MEMORY_SEARCH = "/persenel?q=a"


def memory_folder(gen, data, records):
    """A folder holding a persenel.dat of `records` generated records, kept
    between runs while the generator is the same."""
    folder = data / "web-memory" / str(records)
    stamp = folder / "stamp"
    stamp_text = f"{os.stat(gen).st_mtime_ns}\n"
    if not (stamp.exists() and stamp.read_text() == stamp_text):
        log(f"generating {records} personnel records for the server's memory")
        folder.mkdir(parents=True, exist_ok=True)
        done = run([str(gen), "data", "persenel", str(records), str(WANTED), "0", str(folder / "persenel.dat")])
        if done.returncode != 0:
            die("the generator failed")
        stamp.write_text(stamp_text)
    return folder


def fetched(server, path):
    """GETs a path from the server with curl: the body's bytes (a chunked
    body decoded) and the headers."""
    done = run(["curl", "-s", "-D", "-", "-o", "/dev/stdout", "-H", server.cookie, server.base + path],
               stdout=subprocess.PIPE)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    if done.returncode != 0 or not head.startswith(b"HTTP/1.1 200"):
        raise Wrong(f"personnel-web answered {path}: {head[:200]!r}")
    return body, head.decode("latin-1")


def request_peak_kib(program, folder, request):
    """The peak resident memory (VmHWM) of a server started on the folder,
    logged in, once `request(server)` has run; and what it returned."""
    server = WebServer(str(program), str(folder))
    try:
        what = request(server)
        return server.peak_kib(), what
    finally:
        server.stop()


def download_request(server):
    body, head = fetched(server, "/persenel.csv")
    chunked = "transfer-encoding: chunked" in head.lower()
    return f"{len(body):,} bytes" + (", chunked" if chunked else "")


def search_request(server):
    """The search's first and last pages: how many records matched."""
    first, _ = fetched(server, MEMORY_SEARCH)
    pages = int(re.search(rb"page 1 of (\d+)", first).group(1))
    last, _ = fetched(server, f"{MEMORY_SEARCH}&page={pages}")
    return f"{(pages - 1) * 50 + last.count(b'>Change</a>'):,} matches"


def web_memory(programs, paths):
    """The server's peak memory over a download of a large file (CSV) and
    over a search matching most of a larger one, each in a server of its
    own, beside the same request on a folder of 1,000 records: within 1 MiB
    of it. Returns the table's lines and the missed targets."""
    if not os.access(programs.web_program, os.X_OK) or not shutil.which("curl"):
        return ["personnel-web's memory is not measured: it is not built, or curl is not installed."], []
    data = Path(paths.data)
    small = memory_folder(programs.gen, data, MEMORY_SMALL_RECORDS)
    lines, missed = [], []
    for what, records, request in (
        ("download /persenel.csv", MEMORY_DOWNLOAD_RECORDS, download_request),
        (f"search {MEMORY_SEARCH.split('?')[1]}", MEMORY_SEARCH_RECORDS, search_request),
    ):
        large = memory_folder(programs.gen, data, records)
        small_kib, small_what = request_peak_kib(programs.web_program, small, request)
        large_kib, large_what = request_peak_kib(programs.web_program, large, request)
        diff = large_kib - small_kib
        met = abs(diff) <= MEMORY_SLACK_KIB
        if not met:
            missed.append(f"web memory, {what}: {diff:+d} KiB from {MEMORY_SMALL_RECORDS} to {records} records")
        lines.append([what, f"{records:,}", large_what, small_kib, large_kib, f"{diff:+d}", SLACK_TEXT,
                      "yes" if met else "MISSED"])
        log(f"web memory, {what}: {small_kib} KiB at {MEMORY_SMALL_RECORDS} ({small_what}),"
            f" {large_kib} KiB at {records} ({large_what})")
    notes = table(["personnel-web request", "records:", "answer", f"KiB, {MEMORY_SMALL_RECORDS:,}:", "KiB:",
                   "diff:", "within", "met"], lines) + [
        "",
        "Peak resident memory (VmHWM) of a server started for the request, after it;"
        f" the same request on {MEMORY_SMALL_RECORDS:,} records beside it.",
    ]
    return notes, missed


PEOPLE_CODES = 2000000
PEOPLE_TARGET = 2  # a page with the table kept: at most this many times a list's first page


def make_people_data(gen, data):
    """A folder of PEOPLE_CODES records of every kind with codes 1 up, as
    many codes as records, kept between runs while the generator is the same."""
    folder = data / f"people-{PEOPLE_CODES}"
    stamp = folder / "stamp"
    stamp_text = f"{os.stat(gen).st_mtime_ns}\n"
    if stamp.exists() and stamp.read_text() == stamp_text:
        return folder
    log(f"generating {PEOPLE_CODES} records of every kind for the people page")
    folder.mkdir(parents=True, exist_ok=True)
    for kind in KINDS:
        if run([gen, "data", kind, str(PEOPLE_CODES), "0", "0", str(folder / f"{kind}.dat")]).returncode != 0:
            die("the generator failed")
    stamp.write_text(stamp_text)
    return folder


def timed_fetch(fetch, server, path):
    """One page fetched with bench/fetch: its time in ms and its length in bytes."""
    import time

    start = time.perf_counter()
    done = run([str(fetch), str(server.port), path, server.session], stdout=subprocess.PIPE)
    ms = (time.perf_counter() - start) * 1000
    if done.returncode != 0:
        raise Wrong(f"personnel-web did not answer {path} with 200")
    return ms, len(done.stdout)


def web_people(programs, paths, timing, rounds=3):
    """The people page of PEOPLE_CODES codes. For each of `rounds` fresh
    servers: the first page read, which reads the three files and keeps the
    table, its time and the server's resident memory before and after it
    (what the kept table holds) and its peak; then a read after a change to a
    file (the table read again), with the peak after it, and eight pages
    asked at once after another change, with the peak after them. Then, on one
    server, the time of a page with the table kept (first, middle and last
    page) beside a list's first page of the same folder, with hyperfine.
    Returns the section's lines and the missed targets."""
    import time

    if not os.access(programs.web_program, os.X_OK):
        return ["personnel-web's people page is not measured: it is not built."], []
    folder = make_people_data(programs.gen, Path(paths.data))
    fetch = programs.build_dir / "bench" / "fetch"
    pages = PEOPLE_CODES // 50
    reads, rereads, idle, kept, peak, peak_after, at_once, peak_at_once = [], [], [], [], [], [], [], []
    page_bytes = 0
    for _ in range(rounds):
        server = WebServer(str(programs.web_program), str(folder))
        try:
            idle.append(server.peak_kib("VmRSS"))
            ms, page_bytes = timed_fetch(fetch, server, "/people")
            reads.append(ms)
            kept.append(server.peak_kib("VmRSS"))
            peak.append(server.peak_kib())
            # Another program's write, as far as the table's key goes: the
            # file's times move, and the next page reads the files again.
            os.utime(folder / "vamp.dat")
            rereads.append(timed_fetch(fetch, server, "/people")[0])
            peak_after.append(server.peak_kib())
            # Eight pages asked at once after another change: one of them
            # reads, the others wait for its table.
            os.utime(folder / "vamp.dat")
            start = time.perf_counter()
            clients = [subprocess.Popen([str(fetch), str(server.port), f"/people?page={1 + k}", server.session],
                                        stdout=subprocess.DEVNULL, start_new_session=True) for k in range(8)]
            if any(c.wait() != 0 for c in clients):
                raise Wrong("personnel-web did not answer a people page with 200")
            at_once.append((time.perf_counter() - start) * 1000)
            peak_at_once.append(server.peak_kib())
        finally:
            server.stop()
    # A table read less than two seconds after a file's last change is read
    # again by the next page (the file's times might not have moved yet):
    # the files settle first, so that the pages timed find the table kept.
    time.sleep(2.5)
    server = WebServer(str(programs.web_program), str(folder))
    try:
        timed_fetch(fetch, server, "/people")
        ctx = context(paths, "-", 0)
        os.makedirs(ctx.work, exist_ok=True)
        line = f"{fetch} {server.port} {{}} {server.session} > /dev/null"
        commands = [
            Command(f"{what} page", line.format(shlex.quote(path)), "", 0)
            for what, path in (("first", "/people"), ("middle", f"/people?page={pages // 2}"),
                               ("last", f"/people?page={pages}"))
        ] + [Command("list page", line.format("/persenel"), "", 0)]
        times = hyperfine(commands, ctx, timing, "web-people")
    finally:
        server.stop()
    base = times[-1][0]
    lines, missed = [], []
    for c, (ms, outliers) in zip(commands[:-1], times[:-1]):
        ratio = ms / base
        met = "yes" if ratio <= PEOPLE_TARGET else "MISSED"
        if met == "MISSED":
            missed.append(f"web people {c.name}: {ratio:.2f}x a list's first page, target at most {PEOPLE_TARGET}x")
        lines.append([c.name + ", table kept", ms_text(ms, outliers), ms_text(base, times[-1][1]), f"{ratio:.2f}",
                      f"<= {PEOPLE_TARGET}x", met])
    median = statistics.median
    log(f"web people: read {reads} ms, again {rereads} ms, 8 at once {at_once} ms; idle {idle} KiB, kept {kept}"
        f" KiB, peak {peak} KiB, after a read again {peak_after} KiB, after 8 at once {peak_at_once} KiB;"
        f" pages {[t[0] for t in times]} ms")
    held = median(k - i for k, i in zip(kept, idle))
    notes = [f"personnel-web's people page, {PEOPLE_CODES:,} codes (one record of each kind per code):", ""]
    notes += table(["page", "ms:", "list page ms:", "ratio:", "target", "met"], lines)
    notes += [
        "",
        f"A page is {page_bytes:,} bytes. The first page read after the server starts reads the three files"
        f" and keeps the table: {median(reads):.0f} ms (median of {rounds} servers); after a change to a file"
        f" the next page reads them again: {median(rereads):.0f} ms. The server's resident memory:"
        f" {median(idle) / 1024:.1f} MiB before the first page, {median(kept) / 1024:.1f} MiB with the table"
        f" kept (the table holds {held / 1024:.0f} MiB, {int(held * 1024 // PEOPLE_CODES)} bytes a code);"
        f" peak {median(peak) / 1024:.0f} MiB during the read, {median(peak_after) / 1024:.0f} MiB after the"
        f" read again. Eight pages asked at once right after a change take {median(at_once):.0f} ms for the"
        f" last to come: one read at a time, the first too close to the change to be taken by the requests"
        f" that came after it began, the next one taken by them all; the peak after them is"
        f" {median(peak_at_once) / 1024:.0f} MiB.",
    ]
    return notes, missed


# ---- what the figures show ------------------------------------------------------


def ratios(results, action, min_size=0):
    """The ratios of an action's rows to their first baseline."""
    return [
        r.ms / r.baselines[0][1]
        for r in results
        if r.row.action == action and r.baselines and r.size >= min_size and r.baselines[0][1] > 0
    ]


def span(values, unit="x", digits=2):
    """A range of figures as the prose gives it: "1.2x to 1.6x", or one figure."""
    if not values:
        return "not measured in this run"
    low, high = min(values), max(values)
    if f"{low:.{digits}f}" == f"{high:.{digits}f}":
        return f"{low:.{digits}f}{unit}"
    return f"{low:.{digits}f}{unit} to {high:.{digits}f}{unit}"


def median_text(values, unit, digits):
    return f"about {statistics.median(values):.{digits}f}{unit}" if values else "not measured in this run"


def prose(results, missed, sizes):
    """What limits each figure, with the figures of this run."""
    by = lambda action: [r for r in results if r.row.action == action]  # noqa: E731
    start = by("start, Exit")
    start_text = (
        f"{start[0].ms:.1f} ms for the program (its C++ runtime is linked in) and {start[0].baselines[0][1]:.1f} ms "
        "for `cat`" if start else "not measured in this run"
    )
    large = 100000
    search_change = ratios(results, "search", large) + ratios(results, "change", large)
    # What a change pays beyond a search of the same file: its rewrites and
    # the sync of the file when it is closed.
    extra = [
        c.ms - s.ms
        for c in by("change")
        for s in by("search")
        if c.kind == s.kind and c.size == s.size and c.size >= large
    ]
    sqlite = [
        r.baselines[1][1] / r.ms for r in by("search") if r.size >= large and len(r.baselines) > 1 and r.ms > 0
    ]
    entry = [r.ms * 1000 / r.size for r in by("data entry") if r.size]
    deletes = [r.ms * 1000 / r.size for r in by("deletes") if r.size]
    # personnel's runs: personnel-data's import holds its records in memory.
    ours = [r for r in results if r.row.tool == "program"]
    kib = [r.kib for r in ours if r.kib] + [r.small_kib for r in ours if r.small_kib]
    delete_growth = []
    for kind in KINDS:
        rs = [r for r in by("delete") if r.kind == kind]
        if len(rs) > 1:
            delete_growth.append(rs[-1].kib - rs[0].kib)
    late = [m for m in missed if " records:" in m]
    # report's memory: the files' codes are all distinct, as many as records.
    report_runs = [r for r in by("data report") if r.size and r.kib]
    report_memory = "; ".join(
        f"{r.kib / 1024:.0f} MiB peak for {r.size:,} codes ({r.kib * 1024 // r.size} bytes a code)" for r in report_runs
    ) or "not measured"
    lines = [
        "## What limits each figure",
        "",
        "- **The machine** is a virtual machine shared with other work (see the load",
        "  average above), and its disk is a virtual disk, so sync times vary between",
        "  runs. Ratios near a target move by about 0.1 from one run to the next; a",
        "  single run a little over a target is worth measuring again before acting",
        "  on it." + (" Missed in this run:" if late else ""),
        *[f"  - {m}" for m in late],
        f"- **{sizes[0]:,} records.** Every run is dominated by starting a process: {start_text},",
        "  both started by the same `sh -c 'exec ...'`; the file work is tens of",
        "  microseconds.",
        f"- **Search and change, 100,000 and 1,000,000 records** ({span(search_change)}).",
        "  The baseline is the kernel copying the file from the page cache into `cat`'s",
        "  buffer. The program pays the same copy into its page-aligned 256 KiB read",
        "  block, then per record a look at its code where it lies in the block: only",
        "  a record with the wanted code, and the last of each block, so that the",
        "  buffer ends as a read of every record leaves it, is copied into the kind's",
        "  buffer. That look is what is left above the plain read; it weighs most with",
        "  the 36-byte hoghughi records. Change pays in addition the reading back and",
        "  rewriting of its three matches and the `fdatasync` of the file when it is",
        f"  closed, which the promise that a changed record survives a crash needs:",
        f"  {median_text(extra, ' ms', 1)} beyond a search of the same file (the median; run to run it",
        "  moves by about as much as itself).",
        f"- **Delete** ({span(ratios(results, 'delete'))}). Both the delete and the copy read and write",
        "  the whole file and sync it; the delete adds the rename and an `fsync` of",
        "  the directory.",
        f"- **Show list** ({span(ratios(results, 'show list', large))} at 100,000 records and more).",
        "  The baseline writes the finished text.",
        "  The program formats it: per line of a block one call that puts label,",
        "  value and line end straight into the output buffer (the labels are checked",
        "  to be plain text when the program is compiled; a stored text is checked",
        "  once for control bytes), and per record the separator line.",
        f"- **Data entry, {ENTRY_TURNS:,} records.** {span(entry, ' µs', 0)} per record: each",
        "  record is written and synced (`fdatasync`) before its continue question,",
        "  so that no record reported as stored can be lost, and the output is flushed",
        "  before every answer is read. At typing speed the sync is not felt. There is",
        "  no time target; memory stays flat.",
        f"- **Deletes, {DELETE_TURNS:,} in one run.** {span(deletes, ' µs', 0)} per delete on average:",
        f"  {DELETE_REMOVING} of them remove a record and pay the syncs of the work file and the",
        f"  directory, the other {DELETE_TURNS - DELETE_REMOVING:,} find no record with the code. There is no",
        "  time target; memory stays flat.",
        f"- **personnel-data, {sizes[-1]:,} records.** Each export formats every record as it",
        f"  goes: CSV {span(ratios(results, 'data export csv'))}, JSON {span(ratios(results, 'data export json'))}"
        f" and SQL {span(ratios(results, 'data export sql'))} the",
        "  time of `cat` writing the same output once (target 3x). `report` reads the three",
        f"  files once and sums per code: {span(ratios(results, 'data report'))} the three CSV exports",
        f"  (target 2x), holding one entry per distinct code: {report_memory}. `find`",
        f"  takes {span(ratios(results, 'data find'))} of the three exports (target 2x). The import parses",
        f"  and checks every line and writes the records with a sync: {span(ratios(results, 'data import'))}",
        "  writing the same bytes with `dd conv=fsync` (target 2x). Its write and sync cost",
        "  about what `dd`'s do; what is left above them is reading and checking 1,000,000",
        "  CSV lines (a plain line is split where it lies in the read buffer, its numbers",
        "  parsed and its texts checked), with the records held in memory until every",
        "  line is checked, so that a bad line leaves the file untouched. Into a file of as many",
        "  records it also copies the old ones into its work file:",
        f"  {span(ratios(results, 'data import, full'))} writing the resulting bytes (target 2x).",
        f"- **personnel-web, {sizes[-1]:,} records.** A list page reads only its own 50 records:",
        f"  the last page costs {span(ratios(results, 'web list page'))} the first page of a 1,000-record",
        "  file (target 1.5x). A search by code scans the file as the console's search does,",
        f"  and pays the page and the HTTP round trip: {span(ratios(results, 'web search'))} the console's",
        "  search (target 2x). Both are fetched by `bench/fetch`, a client that starts as",
        "  fast as `cat`; the throughput with 16 connections (wrk) is above, for",
        "  information.",
        f"- **Peak memory** is {span([k / 1024 for k in kib], ' MiB', 1)} in every run, whatever the size",
        "  of the file: the mapped C library, the 256 KiB block of each open data or",
        "  work file and the 64 KiB output buffer. A block's pages count only once",
        "  they are used, so a delete, which has two blocks, shows more at the largest",
        f"  file than at the smallest ({span(delete_growth, ' KiB', 0)}); the growth",
        "  stops at the block size.",
        f"- **sqlite3** is given for scale only: its full scan of the same rows takes",
        f"  {span(sqlite)} as long as the program's search at 100,000 records and more.",
        "- Reading the files through `mmap` was rejected: mapped pages count as",
        "  resident memory, so peak memory would grow with the file.",
    ]
    return lines


# ---- main ---------------------------------------------------------------------


@dataclass
class Options:
    """The command line, with the defaults it leaves to --quick."""

    args: argparse.Namespace
    timing: Timing
    series_timing: Timing
    timing_text: str
    sizes: tuple


def parse_options():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].split("\n")[0], add_help=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--record", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--warmup", type=int)
    parser.add_argument("--sizes")
    parser.add_argument("--only", default="")
    parser.add_argument("--build", default=str(REPO / "build" / "bench"))
    parser.add_argument("--program")
    parser.add_argument("--data-program")
    args = parser.parse_args()
    if args.help:
        return None
    rounds = args.rounds or (3 if args.quick else 5)
    runs = args.runs or (4 if args.quick else 6)
    warmup = args.warmup if args.warmup is not None else (1 if args.quick else 3)
    if rounds * runs < 2:
        die("--rounds times --runs must be at least 2")
    # A long series takes seconds and has no baseline: one round of a few runs.
    series_timing = Timing(1, max(2, min(runs, 2 if args.quick else 3)), min(warmup, 1))
    timing_text = (
        f"median of {rounds} rounds of {runs} runs after {warmup} warm-up; "
        f"{series_timing.runs} runs of a long series"
    )
    sizes = QUICK_SIZES if args.quick else SIZES
    if args.sizes:
        sizes = tuple(sorted(int(s) for s in args.sizes.split(",")))
    return Options(args, Timing(rounds, runs, warmup), series_timing, timing_text, sizes)


@dataclass
class Programs:
    program: Path
    data_program: Path
    web_program: Path
    gen: Path
    build_dir: Path
    built_from: str


def find_programs(args):
    """Builds the benchmark's build and finds the programs to measure."""
    for tool in ("hyperfine", "/usr/bin/time", "sqlite3", "dd", "cmake"):
        if not shutil.which(tool):
            die(f"{tool} is needed (scripts/install-deps.sh installs it)")
    build_dir = build(args)
    # What the program was built from, taken now: src/ may change during the run.
    built_from = git("rev-parse", "--short", "HEAD") or "?"
    if git("status", "--porcelain", "--", "src"):
        built_from += " with uncommitted changes to src/"
    program = Path(args.program).resolve() if args.program else build_dir / "personnel"
    if args.program:
        built_from = "(given with --program)"
    data_program = Path(args.data_program).resolve() if args.data_program else find_data_program(build_dir)
    if not os.access(program, os.X_OK):
        die(f"no program at {program}")
    gen = build_dir / "bench" / "gen_records"
    if not os.access(gen, os.X_OK):
        die(f"no generator at {gen}")
    web_program = data_program.parent / "personnel-web"
    return Programs(program, data_program, web_program, gen, build_dir, built_from)


def chosen_rows(options, programs):
    """The rows to run, and notes on those left out."""
    rows = [r for r in ROWS if options.args.only in r.action]
    notes = []
    if not os.access(programs.data_program, os.X_OK) and any(r.tool == "data_program" for r in rows):
        rows = [r for r in rows if r.tool != "data_program"]
        d = programs.data_program
        where = os.path.relpath(d, REPO) if str(d).startswith(str(REPO)) else d
        notes.append(f"The rows of personnel-data are skipped: there is no {where}.")
    web_ready = os.access(programs.web_program, os.X_OK) and shutil.which("curl")
    if not web_ready and any(r.tool == "web_program" for r in rows):
        rows = [r for r in rows if r.tool != "web_program"]
        notes.append("The rows of personnel-web are skipped: it is not built, or curl is not installed.")
    return rows, notes


def measure_all(rows, options, paths):
    todo = list(instances(rows, options.sizes))
    results = []
    for n, (row, kind, size) in enumerate(todo, 1):
        what = row.action if kind == "-" else f"{row.action} {kind}"
        what += f" {row.turns} turns" if row.turns else f" {size} records" if size else ""
        try:
            r = measure(row, kind, size, paths, options.series_timing if row.turns else options.timing)
        except Wrong as e:
            die(f"{what}: {e}")
        results.append(r)
        if row.turns:
            done = f"{per_turn(r.ms, r.size)} per turn, peak {r.kib} KiB beside {r.small_kib} KiB"
        else:
            b, bms, _ = r.baselines[0]
            done = f"{r.ms:.2f} ms beside {b.name} {bms:.2f} ms ({r.ms / bms:.2f}x)"
        log(f"[{n}/{len(todo)}] {what}: {done}")
    return results


def write_figures(results, notes, options, programs, paths, load):
    """Prints the figures, keeps them in the build, and with --record writes
    them with their chart into bench/; returns the targets missed."""
    out = Path(paths.out)
    tables, missed = report(results)
    program = os.path.relpath(programs.program, REPO)
    figures = machine(paths, options.timing_text, programs.built_from, program, load) + [""] + tables
    if notes:
        figures += [""] + notes
    svg = (BENCH if options.args.record else out) / "results.svg"
    why_not = chart(results, svg, out)
    figures += [""]
    if why_not:
        figures += [f"Chart skipped: {why_not}."]
    else:
        name = "results.svg" if options.args.record else str(svg)
        figures += [f"![Time of each action against file size, beside its baseline]({name})"]
    figures += [""] + prose(results, missed, options.sizes)
    print("\n".join(figures))
    (out / "latest.md").write_text("\n".join(figures) + "\n")
    if options.args.record:
        record(figures)
        log(f"figures written to {BENCH / 'RESULTS.md'}" + ("" if why_not else f" and {svg}"))
    return missed


def main():
    options = parse_options()
    if options is None:
        print(__doc__.strip())
        return 0
    programs = find_programs(options.args)
    out = programs.build_dir / "out"
    paths = Paths(
        program=str(programs.program),
        data_program=str(programs.data_program),
        web_program=str(programs.web_program),
        data=str(programs.build_dir / "data"),
        inputs=str(out / "inputs"),
        out=str(out),
        work=str(programs.build_dir / "work"),
    )
    rows, notes = chosen_rows(options, programs)
    log(f"program {programs.program}")
    make_data(programs.gen, Path(paths.data), options.sizes)
    make_inputs(programs.gen, Path(paths.inputs))
    load = os.getloadavg()
    results = measure_all(rows, options, paths)
    web_missed = []
    if options.args.only in "web throughput":
        web_notes, web_missed = web_throughput(programs, paths, options.sizes[-1])
        notes += web_notes
    if options.args.only in "web memory":
        memory_notes, memory_missed = web_memory(programs, paths)
        notes += [""] + memory_notes
        web_missed += memory_missed
    if options.args.only in "web people page":
        people_notes, people_missed = web_people(programs, paths, options.timing)
        notes += [""] + people_notes
        web_missed += people_missed
    missed = write_figures(results, notes, options, programs, paths, load) + web_missed
    if missed:
        check = options.args.check
        log(f"{len(missed)} target(s) missed" + ("" if check else " (exit status 0 without --check)"))
    return 1 if options.args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
