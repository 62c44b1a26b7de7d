#!/usr/bin/env python3
"""Builds of personnel side by side, on the console's rows of bench/run.py.

Each row (its command, baseline, preparation and check as run.py has them)
is timed for every program and the row's first baseline together, in
rounds: every round is one hyperfine run over them all, in an order that
turns round from one round to the next, so that a change in the machine's
load falls on every program and the baseline alike. The table shows the
median over the runs of all rounds, each program's ratio to the baseline and
the change of that ratio from the first program's. A long series (data
entry, deletes) has no baseline: a few runs of each program in turn, and the
time per turn beside the first program's.

usage: bench/pair.py A B [C] [--rounds N] [--runs N] [--series N] [--size N] [--only WORD] [--skip WORD] [--cpu N]
  A B [C]        two or three personnel programs, A the one compared against
  --rounds N     rounds (default 10)
  --runs N       timed runs of each command in a round (default 5)
  --series N     runs of each program in a long series (default 3)
  --size N       records in each data file (default 1000000)
  --only WORD    only the rows whose action contains WORD
  --skip WORD    not the rows whose action contains WORD
  --cpu N        run hyperfine and everything it starts on this CPU alone
  --build DIR    run.py's build directory, for its generator, data and
                 inputs (default build/bench, which run.py makes)
"""

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as bench  # noqa: E402

ACTIONS = ("start, Exit", "search", "change", "show list", "delete", "data entry", "deletes")
LABELS = "ABC"


def filler(ctx):
    """Fills a command's fields from a context, each quoted for the shell."""
    fields = {k: shlex.quote(v) if isinstance(v, str) else v for k, v in vars(ctx).items()}
    return lambda line: line.format(**fields)


def hyperfine(commands, ctx, timing, name, cpu):
    """The times in s of each command's runs, in one hyperfine run."""
    export = f"{ctx.out}/hyperfine/{name}.json"
    os.makedirs(os.path.dirname(export), exist_ok=True)
    argv = ["taskset", "-c", str(cpu)] if cpu is not None else []
    argv += ["hyperfine", "-N", "--ignore-failure", "--style", "none", "--export-json", export]
    argv += ["--runs", str(timing.runs), "--warmup", str(timing.warmup)]
    if any(c.prepare for c in commands):
        for c in commands:
            argv += ["--prepare", "sh -c " + shlex.quote(c.prepare or "true")]
    argv += ["sh -c " + shlex.quote(c.line if "&&" in c.line else "exec " + c.line) for c in commands]
    done = bench.run(argv, cwd=ctx.work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise bench.Wrong(f"hyperfine failed:\n{done.stdout}")
    with open(export) as f:
        results = json.load(f)["results"]
    for c, r in zip(commands, results):
        statuses = set(r["exit_codes"])
        if statuses != {c.status}:
            raise bench.Wrong(f"`{c.line}` ended with status {sorted(statuses)}, expected {c.status}")
    return [r["times"] for r in results]


def timed(row, kind, size, paths, programs, timing, cpu):
    """Median ms of each program and then of the row's first baseline, if it
    has one, for one kind and size."""
    ctxs = [bench.context(bench.Paths(**{**vars(paths), "program": str(p)}), kind, size) for p in programs]
    fills = [filler(c) for c in ctxs]
    work = Path(paths.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    if size:
        shutil.copyfile(ctxs[0].src, ctxs[0].file)
    # One untimed run of each, checked: they all do the same, and the page
    # cache is warm.
    for ctx, fill in zip(ctxs, fills):
        if row.prepare:
            bench.shell(fill(row.prepare), paths.work)
        done = bench.run(["sh", "-c", fill(row.command)], cwd=paths.work)
        bench.expect(f"exit status of {ctx.program}", done.returncode, row.status)
        if row.check:
            row.check(ctx)
    commands = [bench.Command(label, fill(row.command), fill(row.prepare), row.status)
                for label, fill in zip(LABELS, fills)]
    if row.baselines:
        base = row.baselines[0]
        commands.append(bench.Command(base.name, fills[0](base.command), fills[0](base.prepare), 0))
    times = [[] for _ in commands]
    name = f"pair-{row.action.replace(' ', '-').replace(',', '')}-{kind}-{size}"
    for round_ in range(timing.rounds):
        order = list(range(len(commands)))
        if round_ % 2:
            order.reverse()
        one = bench.Timing(1, timing.runs, timing.warmup if round_ == 0 else min(timing.warmup, 1))
        got = hyperfine([commands[i] for i in order], ctxs[0], one, f"{name}-{round_ + 1}", cpu)
        for i, t in zip(order, got):
            times[i] += t
    # The last timed run left its output: it did the same.
    if row.check:
        row.check(ctxs[-1])
    return [statistics.median(t) * 1000 for t in times]


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].split("\n")[0])
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--series", type=int, default=3)
    parser.add_argument("--size", type=int, default=1000000)
    parser.add_argument("--only", default="")
    parser.add_argument("--skip")
    parser.add_argument("--cpu", type=int)
    parser.add_argument("--build", default=str(bench.REPO / "build" / "bench"))
    args = parser.parse_args()
    if not 2 <= len(args.programs) <= len(LABELS):
        bench.die(f"two to {len(LABELS)} programs")
    programs = [Path(p).resolve() for p in args.programs]
    for p in programs:
        if not os.access(p, os.X_OK):
            bench.die(f"no program at {p}")
    build_dir = Path(args.build).resolve()
    gen = build_dir / "bench" / "gen_records"
    if not os.access(gen, os.X_OK):
        bench.die(f"no generator at {gen}: run bench/run.py once")
    out = build_dir / "out"
    paths = bench.Paths(program=str(programs[0]), data_program="", web_program="", data=str(build_dir / "data"),
                        inputs=str(out / "inputs"), out=str(out), work=str(build_dir / "work"))
    bench.make_data(gen, Path(paths.data), (args.size,))
    bench.make_inputs(gen, Path(paths.inputs))
    rows = [r for r in bench.ROWS if r.action in ACTIONS and args.only in r.action
            and not (args.skip and args.skip in r.action)]
    labels = LABELS[:len(programs)]
    load = os.getloadavg()[0]
    lines, series, baselines = [], [], {}
    for row in rows:
        rounds = args.series if row.turns else args.rounds
        timing = bench.Timing(rounds, 1 if row.turns else args.runs, 0 if row.turns else 3)
        for kind in row.kinds:
            size = args.size if row.sizes == "all" else 0
            try:
                ms = timed(row, kind, size, paths, programs, timing, args.cpu)
            except bench.Wrong as e:
                bench.die(f"{row.action} {kind}: {e}")
            if row.turns:
                turns = [bench.per_turn(t, row.turns) for t in ms]
                series.append([row.action, kind, row.turns, *turns, *(f"{t / ms[0]:.2f}" for t in ms[1:])])
                bench.log(f"{row.action} {kind}: " + ", ".join(f"{x} {t}" for x, t in zip(labels, turns)))
                continue
            base = ms[-1]
            ratios = [t / base for t in ms[:-1]]
            baselines.setdefault(row.baselines[0].name, []).append(row.action)
            lines.append([row.action, kind, *(f"{t:.2f}" for t in ms[:-1]), f"{base:.2f}",
                          *(f"{r:.2f}" for r in ratios), *(f"{r - ratios[0]:+.2f}" for r in ratios[1:])])
            bench.log(f"{row.action} {kind}: " + ", ".join(f"{x} {t:.2f} ms ({r:.2f}x)" for x, t, r
                                                            in zip(labels, ms, ratios)) + f", base {base:.2f} ms")
    for label, p in zip(labels, programs):
        print(f"{label}: {p}")
    print(f"{args.size:,} records; {args.rounds} rounds of {args.runs} runs of each, in alternating order; "
          f"load average (1 min) {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end"
          + (f"; pinned to CPU {args.cpu}" if args.cpu is not None else ""))
    if lines:
        headers = ["action", "kind", *(f"{x} ms:" for x in labels), "base ms:", *(f"{x} ratio:" for x in labels),
                   *(f"{x} - A:" for x in labels[1:])]
        print()
        print("\n".join(bench.table(headers, lines)))
        print()
        print("Baselines: " + "; ".join(f"{', '.join(dict.fromkeys(actions))}: {name}"
                                        for name, actions in baselines.items()) + ".")
    if series:
        headers = ["series", "kind", "turns:", *(f"{x} per turn:" for x in labels),
                   *(f"{x} / A:" for x in labels[1:])]
        print()
        print("\n".join(bench.table(headers, series)))
        print(f"\nA long series: {args.series} runs of each program in turn, their median.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
