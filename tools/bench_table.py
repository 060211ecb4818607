#!/usr/bin/env python3
"""Runs the benchmark programs and prints one table of their goals (app/bench/goals.txt).

    tools/bench_table.py [--build build] [--only REGEX] [--out DIR] [--repetitions N] [--perf] [--judge wall|cpu]
    tools/bench_table.py --from DIR [--judge wall|cpu]   print the table again from a kept run, running nothing

Each program in build/bench that has a row in goals.txt runs once, alone, with its JSON written
to the output folder (a fresh temporary one unless --out names it). The table gives for every
goal: the figure, its anchor from the same run, the goal, the ratio, whether it is met, the stones,
the threads and the result hash the benchmark reports; and per program the wall time, the CPU
time of the whole process (user + system, every thread) and, with --perf, the instructions
executed in user space. On a machine others are using, CPU time and instructions tell the work
better than wall time; the script prints the load before and after so that a table can be judged.

With --repetitions N (N > 1) every benchmark runs N times and the medians are used.

Every row shows its wall ratio and, where its figures are benchmark times (not counters), the same
ratio of CPU times (the benchmark thread's own). Verdicts follow the wall ratio; --judge cpu
judges by the CPU ratio where a row has one, for a table taken while others load the machine.
"""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GOALS = ROOT / "app" / "bench" / "goals.txt"
SUFFIX = re.compile(r"^(iterations:\d+|real_time|process_time|manual_time|min_time:[0-9.]+s?|repeats:\d+)$")
UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


class Row:
    def __init__(self, fields, line_no):
        if len(fields) != 7:
            raise SystemExit(f"{GOALS}:{line_no}: expected 7 columns, found {len(fields)}")
        self.program, self.name, self.measured, self.anchor, self.goal, self.stones, self.threads = fields


def read_goals():
    rows = []
    for no, line in enumerate(GOALS.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if line:
            rows.append(Row(line.split(), no))
    return rows


def plain_name(name):
    parts = [p for p in name.split("/") if not SUFFIX.match(p)]
    return "/".join(parts)


def load_results(path, median):
    """The benchmark entries of one program's JSON output, by their plain names."""
    try:
        data = json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None
    entries = {}
    for b in data.get("benchmarks", []):
        if median:
            if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
                continue
            name = b.get("run_name", b["name"])
        else:
            if b.get("run_type", "iteration") != "iteration":
                continue
            name = b["name"]
        entries.setdefault(plain_name(name), b)
    return entries


def figure(entries, spec, clock="real_time"):
    """The value of Name[@field][+...], or None with the reason. A name holding "+" is read whole.
    A plain name reads `clock`: real_time (wall) or cpu_time (the benchmark thread's CPU time)."""
    total = 0.0
    name = spec.partition("@")[0]
    for term in [spec] if "+" in name and name in entries else spec.split("+"):
        name, _, field = term.partition("@")
        entry = entries.get(name)
        if entry is None:
            return None, f"no benchmark {name}"
        field = field or clock
        if field in ("real_time", "cpu_time"):
            total += float(entry[field]) * UNIT_MS[entry.get("time_unit", "ns")]
        elif field in entry:
            total += float(entry[field])
        else:
            return None, f"no field {field} in {name}"
    return total, ""


def result_hash(entries, spec):
    name = spec.partition("@")[0]
    if name not in entries:
        name = spec.split("+")[0].partition("@")[0]
    entry = entries.get(name)
    if entry is None:
        return "-"
    match = re.search(r"hash=([0-9a-fA-F]+)", entry.get("label", ""))
    if match:
        return match.group(1)
    for key in ("result_hash", "position_hash"):
        if key in entry:
            return f"{int(entry[key]):08x}"
    return "-"


def fmt(value):
    if value is None:
        return "-"
    if value == 0:
        return "0"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.3g}"


def ratio_of(row, entries, clock):
    """(figure, anchor text, ratio) of one goal row read with `clock`, or None with the reason."""
    value, why = figure(entries, row.measured, clock)
    if value is None:
        return None, why
    if row.anchor in ("=", "-"):
        return (value, "(in ratio)" if row.anchor == "=" else "-", value), ""
    anchor, why = figure(entries, row.anchor, clock)
    if anchor is None:
        return (value, "-", None), why
    if row.goal.startswith(">="):
        ratio = anchor / value if value else float("inf")
    else:
        ratio = value / anchor if anchor else float("inf")
    return (value, fmt(anchor), ratio), ""


def reads_clock(spec):
    """Whether a figure is read from benchmark times (so that a CPU reading means something)."""
    return all(term.partition("@")[2] in ("", "real_time") for term in spec.split("+"))


def verdict_of(row, ratio):
    if row.goal == "-" or ratio is None:
        return ""
    if row.goal.startswith(">="):
        return "met" if ratio >= float(row.goal[2:]) else "MISSED"
    if row.goal.startswith("<="):
        return "met" if ratio <= float(row.goal[2:]) else "MISSED"
    raise SystemExit(f"goal {row.goal!r} of {row.program} {row.name}: use <=N, >=N or -")


def judge(row, entries, judge_clock):
    """(figure text, anchor text, wall ratio text, CPU ratio text, verdict) of one goal row. The
    verdict follows `judge_clock`; a row whose figures are counters has no CPU reading and is judged
    by its counters."""
    wall, why = ratio_of(row, entries, "real_time")
    if wall is None:
        return "-", "-", "-", "-", why
    cpu = None
    if reads_clock(row.measured) and (row.anchor in ("=", "-") or reads_clock(row.anchor)):
        cpu, _ = ratio_of(row, entries, "cpu_time")
    if wall[2] is None:
        return fmt(wall[0]), "-", "-", "-", why
    chosen = cpu if judge_clock == "cpu_time" and cpu is not None else wall
    return (fmt(wall[0]), wall[1], fmt(wall[2]), fmt(cpu[2]) if cpu else "-", verdict_of(row, chosen[2]))


def goal_text(goal, anchor):
    if goal == "-":
        return "-"
    n = goal[2:]
    if goal.startswith(">="):
        return f"≥ {n}× faster"
    return f"≤ {n}" if anchor == "-" else f"≤ {n}×"


def count_text(entries, spec):
    if spec == "-":
        return "-"
    if re.fullmatch(r"[0-9]+", spec):
        return spec
    value, _ = figure(entries, spec)
    return "-" if value is None else f"{value:,.0f}"


def load_average():
    try:
        return Path("/proc/loadavg").read_text().split()[0]
    except OSError:
        return "?"


def run_program(binary, out_dir, repetitions, perf, timeout):
    name = binary.name
    json_path = out_dir / f"{name}.json"
    command = [str(binary), f"--benchmark_out={json_path}", "--benchmark_out_format=json"]
    if repetitions > 1:
        command += [f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true"]
    perf_path = out_dir / f"{name}.perf"
    if perf:
        command = ["perf", "stat", "-x,", "-e", "instructions:u", "-o", str(perf_path), "--"] + command
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(out_dir / f"{name}.log", "w") as log:
        try:
            code = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            code = "timeout"
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    instructions = None
    if perf and perf_path.exists():
        for line in perf_path.read_text().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].isdigit():
                instructions = int(fields[0])
    stats = {"exit": code, "wall_s": wall, "cpu_s": cpu, "instructions": instructions}
    (out_dir / f"{name}.stats").write_text(json.dumps(stats))
    return stats


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--only", help="run only the programs whose name matches this expression")
    parser.add_argument("--out", help="keep the outputs in this folder")
    parser.add_argument("--from", dest="from_dir", help="print the table of a kept run")
    parser.add_argument("--repetitions", type=int, default=1)
    parser.add_argument("--perf", action="store_true", help="count user-space instructions with perf stat")
    parser.add_argument("--judge", choices=("wall", "cpu"), default="wall",
                        help="judge the rows read from benchmark times by their wall or their CPU ratio "
                             "(CPU: the benchmark thread's own time, steadier on a busy machine)")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds one program may take")
    args = parser.parse_args()

    rows = read_goals()
    programs = list(dict.fromkeys(r.program for r in rows))
    if args.only:
        programs = [p for p in programs if re.search(args.only, p)]
    sources = {p.stem for p in (ROOT / "app" / "bench").glob("*.cpp")}
    missing_rows = sorted(sources - {r.program for r in rows})

    if args.from_dir:
        out_dir = Path(args.from_dir)
        meta = json.loads((out_dir / "run.json").read_text())
    else:
        out_dir = Path(args.out) if args.out else Path(tempfile.mkdtemp(prefix="corv-bench-table."))
        out_dir.mkdir(parents=True, exist_ok=True)
        bench_dir = Path(args.build) / "bench"
        if args.perf and not shutil.which("perf"):
            raise SystemExit("--perf needs perf on the PATH")
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip()
        meta = {"commit": commit, "started": time.strftime("%Y-%m-%d %H:%M:%S %Z"), "cores": os.cpu_count(),
                "load_before": load_average(), "repetitions": args.repetitions}
        for program in programs:
            binary = bench_dir / program
            if not binary.is_file():
                print(f"not built: {binary}", file=sys.stderr)
                continue
            print(f"running {program} (load {load_average()})", file=sys.stderr, flush=True)
            run_program(binary, out_dir, args.repetitions, args.perf, args.timeout)
        meta["load_after"] = load_average()
        (out_dir / "run.json").write_text(json.dumps(meta))

    print(f"Commit {meta['commit']}, {meta['started']}, {meta['cores']} cores, load average "
          f"{meta['load_before']} before and {meta['load_after']} after"
          + (f", medians of {meta['repetitions']} repetitions" if meta["repetitions"] > 1 else "") + ".")
    print()
    judge_clock = "cpu_time" if args.judge == "cpu" else "real_time"
    print(f"Verdicts by the {args.judge} ratio" + (" where a row has one (counters otherwise)" if args.judge == "cpu" else "")
          + "; the CPU ratio is that of the benchmark thread's CPU time, shown where a row reads benchmark times.")
    print()
    print("| benchmark | goal row | figure | anchor | goal | ratio | CPU ratio | result | stones | threads | result hash |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    missed = 0
    for row in rows:
        if row.program not in programs:
            continue
        entries = load_results(out_dir / f"{row.program}.json", meta["repetitions"] > 1)
        if entries is None:
            print(f"| {row.program} | {row.name} | - | - | {goal_text(row.goal, row.anchor)} | - | - | not run | - | - | - |")
            continue
        value, anchor, ratio, cpu_ratio, verdict = judge(row, entries, judge_clock)
        missed += verdict not in ("", "met")
        print(f"| {row.program} | {row.name} | {value} | {anchor} | {goal_text(row.goal, row.anchor)} | {ratio} | {cpu_ratio} "
              f"| {verdict} | {count_text(entries, row.stones)} | {count_text(entries, row.threads)} "
              f"| {result_hash(entries, row.measured)} |")
    print()
    print("| program | exit | wall s | CPU s | instructions (user) |")
    print("|---|---|---|---|---|")
    for program in programs:
        stats_path = out_dir / f"{program}.stats"
        if not stats_path.exists():
            continue
        s = json.loads(stats_path.read_text())
        ins = f"{s['instructions'] / 1e9:,.1f} G" if s.get("instructions") else "-"
        print(f"| {program} | {s['exit']} | {s['wall_s']:.1f} | {s['cpu_s']:.1f} | {ins} |")
    if missing_rows:
        print()
        print("Programs without a goal row: " + ", ".join(missing_rows))
    print(f"\nOutputs in {out_dir}", file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
