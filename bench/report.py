"""Turns the benchmark suite's raw figures into bench/results.md and bench/tick_intervals.png.

    report.py <raw-dir> <results.md> <plot.png>

<raw-dir> holds can.json and the sample files of run_can_bench.py, and frame_path.json (Google
Benchmark's JSON output of bench_frame_path) with frame_path_env.json (where it ran).
"""

from __future__ import annotations

import bisect
import json
import math
import random
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ARM64_HEADING = "## arm64, emulated"

TICK_NS = 10_000_000
DRIFT_LIMIT_PPM = 100.0  # a tick in 10,000: well above what timestamp jitter leaves on the mean
CPU_RATIO_TARGET = 0.9  # node CPU at nominal load against the reference relay's, same run


def load_ns(path: Path) -> list[int]:
    return [int(line) for line in path.read_text().split()]


def percentile(values, q: float) -> float:
    """Nearest-rank percentile of a non-empty sequence."""
    ordered = sorted(values)
    rank = max(1, math.ceil(q / 100.0 * len(ordered)))
    return ordered[rank - 1]


def tick_stats(stamps: list[int]) -> dict:
    # Bus order is timestamp order: frames queued on different CPUs can reach a socket in
    # another order than the kernel stamped them.
    stamps = sorted(stamps)
    intervals = [(b - a) / 1e6 for a, b in zip(stamps, stamps[1:])]
    deviations = [abs(i - TICK_NS / 1e6) for i in intervals]
    # Drift of the mean rate, apart from jitter: frame k's offset from a perfect 10 ms schedule is
    # its lateness plus the drift so far. Lateness is never negative and is near its least in
    # any stretch of seconds, so the least offset near the start and near the end of the capture
    # tell the drift between them; a late frame, or a burst catching up, does not move them.
    n = len(stamps)
    offsets = [s - stamps[0] - k * TICK_NS for k, s in enumerate(stamps)]
    edge = max(1, n // 5)
    first = min(range(edge), key=lambda k: offsets[k])
    last = min(range(n - edge, n), key=lambda k: offsets[k])
    drift = (offsets[last] - offsets[first]) / ((last - first) * TICK_NS) if last > first else 0.0
    mean = (stamps[-1] - stamps[0]) / 1e6 / (n - 1)
    return {
        "frames": len(stamps),
        "span_s": (stamps[-1] - stamps[0]) / 1e9,
        "p50_ms": percentile(intervals, 50),
        "p99_ms": percentile(intervals, 99),
        "p99_dev_ms": percentile(deviations, 99),
        "max_dev_ms": max(deviations),
        "mean_ms": mean,
        "drift_ppm": drift * 1e6,
        "intervals": intervals,
        "deviations": deviations,
        "stamps": stamps,
    }


def latency_stats(samples_ns: list[int]) -> dict:
    ms = [s / 1e6 for s in samples_ns]
    return {"n": len(ms), "p50_ms": percentile(ms, 50), "p99_ms": percentile(ms, 99),
            "max_ms": max(ms), "min_ms": min(ms), "samples_ms": ms}


def p99_difference(node: list, reference: list, resamples: int = 400) -> tuple:
    """The p99 of the node's samples less the reference's, with a 95 % bootstrap interval: each
    side resampled with replacement, seeded so that a report made again from the same raw figures
    reads the same. An interval across 0 means the run cannot tell the two p99s apart."""
    rng = random.Random(25)
    diffs = sorted(percentile(rng.choices(node, k=len(node)), 99) -
                   percentile(rng.choices(reference, k=len(reference)), 99)
                   for _ in range(resamples))
    return percentile(node, 99) - percentile(reference, 99), percentile(diffs, 2.5), \
        percentile(diffs, 97.5)


def not_worse(difference: tuple) -> bool:
    """Met unless the whole interval of node less reference lies above 0: a tie counts."""
    return difference[1] <= 0.0


def odom_split(latency_ns: list[int], received_ns: list[int], ticks_ns: list[int]) -> dict:
    """Each wheel → /odom latency cut at the first speed command on the bus after the wheel frame:
    the wait for that tick, and from it to /odom received. Both programs send their speed command
    in the tick that samples the wheels, the node after its read of the socket. The node reads
    again after its sends, for the /odom sample: a frame that lands between its speed command and
    that second read has a negative second part."""
    ticks = sorted(ticks_ns)
    wait, rest = [], []
    for latency, received in zip(latency_ns, received_ns):
        on_bus = received - latency
        i = bisect.bisect_right(ticks, on_bus)
        if i < len(ticks):
            wait.append((ticks[i] - on_bus) / 1e6)
            rest.append((received - ticks[i]) / 1e6)
    return {"wait_p50": percentile(wait, 50), "wait_p99": percentile(wait, 99),
            "rest_p50": percentile(rest, 50), "rest_p99": percentile(rest, 99)}


def fmt(value, digits=2) -> str:
    if isinstance(value, int):
        return f"{value:,}"
    return f"{value:,.{digits}f}"


def yes(ok: bool) -> str:
    return "yes" if ok else "**no**"


def node_delivered_and_lost(flood: dict) -> tuple:
    """The frames the kernel queued on the node's socket in a flood phase (matched, without its
    own, less its drops) and how many of them the handler never took."""
    delivered = flood["node_matched"] - flood["node_own_frames"] - flood["node_kernel_drops"]
    return delivered, delivered - flood["node_processed"]


def main() -> int:
    raw, results_md, plot_png = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    can = json.loads((raw / "can.json").read_text())
    env = can["environment"]
    flood, nominal = can["flood"], can["nominal"]
    peer, footprint = nominal["peer"], nominal["footprint"]

    # 1. Saturated bus.
    node_delivered, lost = node_delivered_and_lost(flood)
    # candump drains its socket before it is stopped: what it logged is what was delivered to it,
    # and its drop count (SO_RXQ_OVFL) is what the kernel dropped on its full buffer.
    candump_delivered = flood["candump_processed"]
    candump_matched = candump_delivered + flood["candump_drops"]
    node_cpu_gross = flood["node_cpu_s_in_flood"] / flood["node_processed_in_flood"]
    background = flood["node_quiet_cpu_per_s"] * flood["node_flood_window_s"]
    node_cpu_net = (flood["node_cpu_s_in_flood"] - background) / flood["node_processed_in_flood"]
    candump_cpu = flood["candump_cpu_s"] / flood["candump_processed"]
    allocs_gross = flood["node_allocations_in_flood"] / flood["node_processed_in_flood"]

    # 2. Tick.
    node_tick = tick_stats(load_ns(raw / "tick_node.txt"))
    cangen_tick = tick_stats(load_ns(raw / "tick_cangen.txt"))
    relay_tick = tick_stats(load_ns(raw / "tick_relay.txt"))
    native = env["where"] == "native"

    # 3. Latency.
    cmd = latency_stats(load_ns(raw / "latency_cmd_vel.txt"))
    odom = latency_stats(load_ns(raw / "latency_odom.txt"))
    relay_cmd = latency_stats(load_ns(raw / "latency_cmd_vel_relay.txt"))
    relay_odom = latency_stats(load_ns(raw / "latency_odom_relay.txt"))

    # 5. Frame path.
    bench = json.loads((raw / "frame_path.json").read_text())
    bench_env = json.loads((raw / "frame_path_env.json").read_text())
    frame_rows = []
    medians = [b for b in bench["benchmarks"] if b.get("aggregate_name") == "median"]
    for b in medians or bench["benchmarks"]:
        if not medians and b.get("run_type", "iteration") != "iteration":
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
        frame_rows.append((b.get("run_name", b["name"]), b["cpu_time"] * scale, b["real_time"] * scale,
                           b.get("allocs_per_frame", float("nan"))))

    rows = []

    def row(figure, node, reference, ratio, target, met):
        rows.append(f"| {figure} | {node} | {reference} | {ratio} | {target} | {met} |")

    row("1. frames sent by the flooder", fmt(flood["sent"]), "", "", "", "")
    row("1. frames the kernel matched to the reader's receive filter (node: without its own "
        "frames / candump)",
        fmt(flood["node_matched"] - flood["node_own_frames"]), fmt(candump_matched), "", "", "")
    row("1. of those, dropped by the kernel on the reader's full receive buffer",
        fmt(flood["node_kernel_drops"]), fmt(flood["candump_drops"]), "", "(context)", "")
    row("1. frames the kernel delivered (matched − dropped)", fmt(node_delivered),
        fmt(candump_delivered), "", "", "")
    row("1. frames the reader processed (node: the CAN handler's count / candump: lines logged)",
        fmt(flood["node_processed"]), fmt(flood["candump_processed"]), "", "", "")
    row("1. frames lost after delivery (delivered − processed)", fmt(lost), "", "", "0",
        yes(lost == 0))
    row("1. CPU µs per frame, node net of its quiet cost / candump",
        fmt(node_cpu_net * 1e6), fmt(candump_cpu * 1e6),
        fmt(node_cpu_net / candump_cpu) + "×", "≤ 3×", yes(node_cpu_net <= 3 * candump_cpu))
    row("1. CPU µs per frame, node gross (with its 100 Hz work) / candump",
        fmt(node_cpu_gross * 1e6), fmt(candump_cpu * 1e6),
        fmt(node_cpu_gross / candump_cpu) + "×", "(context)", "")
    row("1. node heap allocations in the flood per frame processed, all its tasks (the 100 Hz "
        "/odom and /vehicle_state publications allocate)",
        fmt(allocs_gross, 4), "", "", "(context; the handler's path: 5)", "")
    paced = can.get("paced")
    if paced:
        _, p_lost = node_delivered_and_lost(paced)
        p_rate = paced["sent"] / paced["seconds"]
        row(f"1. paced flood ({fmt(p_rate, 0)} frames a second for {paced['seconds']:.0f} s, a "
            "1 Mbit/s bus full): frames sent", fmt(paced["sent"]), "", "", "", "")
        row("1. paced flood: dropped by the kernel on the reader's full receive buffer (node / "
            "candump)", fmt(paced["node_kernel_drops"]), fmt(paced["candump_drops"]), "", "0",
            yes(paced["node_kernel_drops"] == 0))
        row("1. paced flood: frames lost after delivery (delivered − processed)", fmt(p_lost), "",
            "", "0", yes(p_lost == 0))
    row("2. speed commands / cangen frames captured", fmt(node_tick["frames"]),
        fmt(cangen_tick["frames"]), "", "", "")
    row("2. tick interval p50 (ms)", fmt(node_tick["p50_ms"], 3), fmt(cangen_tick["p50_ms"], 3),
        "", "10", "")
    row("2. tick interval p99 (ms)", fmt(node_tick["p99_ms"], 3), fmt(cangen_tick["p99_ms"], 3),
        "", "", "")
    # Two samples of the same emulation's noise: judged by the interval of their difference.
    tick_difference = p99_difference(node_tick["deviations"], cangen_tick["deviations"])
    tick_ok = not_worse(tick_difference) and (not native or node_tick["p99_dev_ms"] <= 1.0)
    row("2. p99 deviation from 10 ms (ms)", fmt(node_tick["p99_dev_ms"], 3),
        fmt(cangen_tick["p99_dev_ms"], 3),
        fmt(node_tick["p99_dev_ms"] / cangen_tick["p99_dev_ms"]) + "×",
        "≤ cangen's, or a tie (node − cangen: its 95 % interval not wholly above 0)" +
        ("; ≤ 1 ms natively" if native else " (1 ms applies natively only)"),
        yes(tick_ok))
    row("2. context: node p99 deviation − cangen's with its 95 % bootstrap interval (ms)",
        "{:+.3f} ({:+.3f} to {:+.3f})".format(*tick_difference), "", "", "(context)", "")
    row("2. largest deviation from 10 ms (ms)", fmt(node_tick["max_dev_ms"], 3),
        fmt(cangen_tick["max_dev_ms"], 3), "", "", "")
    row("2. mean interval (ms) / drift of the mean rate (ppm, from the least offsets in the first "
        "and last fifth)",
        f'{fmt(node_tick["mean_ms"], 4)} / {fmt(node_tick["drift_ppm"], 0)}',
        f'{fmt(cangen_tick["mean_ms"], 4)} / {fmt(cangen_tick["drift_ppm"], 0)}', "",
        f"no drift (|drift| ≤ {DRIFT_LIMIT_PPM:.0f} ppm)",
        yes(abs(node_tick["drift_ppm"]) <= DRIFT_LIMIT_PPM))
    row("2. context: the reference relay's 10 ms roscpp wall timer, p99 deviation / drift (ppm)",
        f'{fmt(relay_tick["p99_dev_ms"], 3)} / {fmt(relay_tick["drift_ppm"], 0)}', "", "",
        "(context)", "")
    differences = [p99_difference(cmd["samples_ms"], relay_cmd["samples_ms"]),
                   p99_difference(odom["samples_ms"], relay_odom["samples_ms"])]
    for label, node_lat, relay_lat, difference in (
            ("/cmd_vel published → speed frame on the bus", cmd, relay_cmd, differences[0]),
            ("wheel frame on the bus → /odom received", odom, relay_odom, differences[1])):
        # Natively the 12 ms bound holds as such; under emulation every process stalls for tens
        # of milliseconds, so there the node is held to the reference relay's p99 in the same
        # run, both p99s being the grid's wait plus the same publication chain: a tie within the
        # bootstrap interval counts as met.
        enough = node_lat["n"] >= 1000 and relay_lat["n"] >= 1000
        if native:
            ok = node_lat["p99_ms"] <= 12.0 and enough
        else:
            ok = (node_lat["p99_ms"] <= 12.0 or not_worse(difference)) and enough
        row(f"3. {label}, p50 / p99 / max (ms), n = {node_lat['n']:,} / {relay_lat['n']:,}",
            f'{fmt(node_lat["p50_ms"])} / {fmt(node_lat["p99_ms"])} / {fmt(node_lat["max_ms"])}',
            f'{fmt(relay_lat["p50_ms"])} / {fmt(relay_lat["p99_ms"])} / {fmt(relay_lat["max_ms"])}',
            fmt(node_lat["p99_ms"] / relay_lat["p99_ms"]) + "× (p99)",
            "p99 ≤ 12 ms, n ≥ 1,000" + ("" if native else
                                         "; under emulation: ≤ the reference relay's p99, or a "
                                         "tie (the interval below not wholly above 0)"),
            yes(ok))
    row("3. context: node p99 − relay p99 with its 95 % bootstrap interval (ms), /cmd_vel; "
        "wheel → /odom (an interval across 0: the run cannot tell the two apart)",
        "; ".join(f"{d:+.3f} ({lo:+.3f} to {hi:+.3f})" for d, lo, hi in differences), "", "",
        "(context)", "")
    if (raw / "odom_received.txt").exists():
        splits = [odom_split(load_ns(raw / f"latency_odom{suffix}.txt"),
                             load_ns(raw / f"odom_received{suffix}.txt"),
                             load_ns(raw / f"tick_{name}.txt"))
                  for name, suffix in (("node", ""), ("relay", "_relay"))]
        row("3. context: wheel frame → /odom cut at the next speed command on the bus: the wait "
            "for it, p50 / p99; from it to /odom received, p50 / p99 (ms)",
            *(f'{fmt(s["wait_p50"])} / {fmt(s["wait_p99"])}; '
              f'{fmt(s["rest_p50"])} / {fmt(s["rest_p99"])}' for s in splits),
            "", "(context)", "")
    n_rss, r_rss = footprint["node"]["rss_kib_max"], footprint["reference"]["rss_kib_max"]
    row("4. RSS at nominal load, largest sample (MiB)", fmt(n_rss / 1024), fmt(r_rss / 1024),
        fmt(n_rss / r_rss) + "×", "≤ 1.5×", yes(n_rss <= 1.5 * r_rss))
    activity = footprint["activity"]
    n_cpu, m_cpu = activity["node"]["cpu_percent"], activity["reference"]["cpu_percent"]
    relay_cpu = activity["relay"]["cpu_percent"]
    cpu_ok = n_cpu <= CPU_RATIO_TARGET * relay_cpu
    row("4. CPU at nominal load (% of one core), node / reference relay", fmt(n_cpu, 1),
        fmt(relay_cpu, 1), fmt(n_cpu / relay_cpu) + "×", f"≤ {CPU_RATIO_TARGET}×", yes(cpu_ok))
    row("4. context: CPU of the minimal roscpp node (% of one core)", fmt(n_cpu, 1),
        fmt(m_cpu, 1), fmt(n_cpu / m_cpu) + "×", "(context)", "")
    row("4. context: idle time of the machine the CAN parts ran on, over the same window "
        "(% of all its CPUs; near 0, the side-by-side load fills it)",
        fmt(footprint["machine_idle_percent"], 1), "", "", "(context)", "")

    def switches(name, kind=("voluntary_per_s", "nonvoluntary_per_s")):
        return sum(t[k] for t in activity[name]["threads"] for k in kind)

    node_threads, relay_threads = len(activity["node"]["threads"]), len(activity["relay"]["threads"])
    row("4. threads at steady state, node / reference relay", fmt(node_threads), fmt(relay_threads),
        "", "≤ the relay's", yes(node_threads <= relay_threads))
    row("4. context switches per second, all threads (voluntary: waits that ended in a wake-up / "
        "involuntary), node / reference relay",
        f'{fmt(switches("node"), 0)} ({fmt(switches("node", ("voluntary_per_s",)), 0)} / '
        f'{fmt(switches("node", ("nonvoluntary_per_s",)), 0)})',
        f'{fmt(switches("relay"), 0)} ({fmt(switches("relay", ("voluntary_per_s",)), 0)} / '
        f'{fmt(switches("relay", ("nonvoluntary_per_s",)), 0)})',
        fmt(switches("node") / switches("relay")) + "×", "(context)", "")
    def thread_named(name, wanted):
        return [t for t in activity[name]["threads"] if t["name"] == wanted]

    # The node's own speed commands match its filter but are not handed back to it.
    node_taken = activity["node"]["can_frames_per_s"] - peer["speed_commands"] / peer["seconds"]
    node_reader = thread_named("node", "dv-beat")
    relay_reader = thread_named("relay", "relay-reader")
    if node_reader and relay_reader and node_taken > 0:
        row("4. wake-ups of the thread that reads CAN per frame it takes (node: the beat's worker, "
            "which also sends to the chassis / relay: its reader thread)",
            fmt(node_reader[0]["voluntary_per_s"] / node_taken),
            fmt(relay_reader[0]["voluntary_per_s"] / activity["relay"]["can_frames_per_s"]),
            "", "(context)", "")
        row("4. wake-ups of the thread that reads CAN per 10 ms beat (target: at most 1)",
            fmt(node_reader[0]["voluntary_per_s"] / 100.0), "", "", "(context)", "")
    syscalls = footprint.get("syscalls") or {}
    if syscalls.get("node") and syscalls.get("relay"):
        def per_beat(count: dict, calls: float) -> float:
            return calls / (count["seconds"] / 0.01)

        n_calls, r_calls = syscalls["node"], syscalls["relay"]
        n_all = per_beat(n_calls, sum(n_calls["threads"].values()))
        r_all = per_beat(r_calls, sum(r_calls["threads"].values()))
        row("4. system calls per 10 ms beat: the beat's thread (reads, sends, its timer)",
            fmt(per_beat(n_calls, n_calls["threads"].get("dv-beat", 0)), 1), "", "", "(reported)",
            "")
        row("4. system calls per 10 ms, all threads, node / reference relay (perf's count of "
            "raw_syscalls:sys_enter)", fmt(n_all, 1), fmt(r_all, 1), fmt(n_all / r_all) + "×",
            "(reported)", "")
    row("4. CAN frames per second its receive filter matched (node: every frame of its chassis, "
        "its own commands included / relay: its chassis' wheel frames)",
        fmt(activity["node"]["can_frames_per_s"], 0), fmt(activity["relay"]["can_frames_per_s"], 0),
        "", "(context)", "")
    def by_kind(name):
        kinds = footprint[name]["rss_kib_by_kind"]
        return (f'{fmt(kinds["file"] / 1024)} / '
                f'{fmt((kinds["heap"] + kinds["anonymous"] + kinds["stack"]) / 1024)}')

    row("4. resident in the last sample (MiB): pages of files (shared libraries) / anonymous (heap, "
        "malloc arenas, stacks)", by_kind("node"), by_kind("reference"), "", "(context)", "")
    for name, cpu_ns, real_ns, allocs in frame_rows:
        row(f"5. {name}: CPU ns per frame / heap allocations per frame",
            f"{fmt(cpu_ns, 0)} / {fmt(allocs, 3)}", "", "", "0 allocations", yes(allocs == 0))

    intro = f"""# Benchmark results

Produced by `scripts/bench` (see [README](../README.md#benchmarks)); raw figures of the run are in
the build directory's `bench-raw/`. The node runs beside reference tools doing the same work on the
same bus in the same run; where the kernel runs under emulation, those ratios are what count, and
absolute times are context.

| Environment | |
|---|---|
| CAN parts ran | {"natively on vcan" if native else "in the test VM (qemu, " + env.get("accel", "TCG") + ") on vcan"} |
| kernel | {env["kernel"]} |
| CPUs | {env["cpus"]} ({env["cpu_model"]}) |
| date | {env["date"]} |
| frame path benchmark | on the host: {bench_env["kernel"]}, {bench_env["cpus"]} CPUs, {bench_env["date"]} |

"""
    table = ["| Figure | Node | Reference | Ratio | Target | Met? |", "|---|---|---|---|---|---|"]
    notes = f"""
Notes on the figures:

- 1: the flooder (`bench/bench_flood.cpp`) writes heartbeat, status, motion feedback, wheel and
  error frames of the main chassis back to back (wheel readings unchanging) for
  {flood["seconds"]:.0f} s, after
  {flood.get("quiet_seconds", 3):.0f} s of 100 Hz heartbeats that measure the node's cost without a
  flood. The node here is `bench_counted_node`: the node's own `main.cpp` plus a thread that
  reports the CAN handler's frame counter, the process' CPU time and its heap allocations every
  50 ms, and the kernel's drop count of its CAN socket (SO_MEMINFO). "Matched" is the kernel's
  count for the reader's receive filter (/proc/net/can/rcvlist_*); a matched frame is either
  queued on the reader's socket (delivered) or dropped by the kernel because the socket's receive
  buffer is full, which happens when the reader runs slower than the writer. candump (`candump -L -d`, writing its log to a tmpfs file) reads the
  same stream at the same time; its CPU per frame is the floor cost of reading SocketCAN at all.
  The node's net CPU per frame subtracts its quiet CPU rate (100 Hz tick, /odom and /vehicle_state
  timers) over the flood window; the gross figure keeps it. The allocation figure counts every
  allocation of the process during the flood; the time-driven publishers make most of them, so
  subtracting their quiet rate would not isolate the handler; item 5 measures the handler's path
  alone. The paced flood repeats the phase with a fresh node, the
  same frames written evenly spaced at the rate of a 1 Mbit/s bus full of 8-byte extended frames
  (about 7,600 a second, `bench_flood`'s last argument): what a real bus at its limit delivers,
  where nothing may be dropped.
- 2: bus times are the kernel's receive timestamps (SO_TIMESTAMPNS) of `bench_peer`'s socket.
  cangen runs as `cangen -g 10 -I 7FF -L 8` on the same interface during the same
  {peer["seconds"]:.0f} s. Deviation is |interval − 10 ms|. Drift compares each frame's time with a
  perfect 10 ms schedule from the first frame: the smallest offset in the first fifth of the
  capture and in the last fifth differ by the drift accumulated in between (lateness only adds to
  an offset, so single late ticks and the ticks that make them up do not count as drift). The
  node keeps its schedule without bursts: a tick late by d is made up over the following ticks,
  each scheduled 1 ms sooner than a period after the one before, 2 ms while more than two periods
  behind (one interval d too long, then intervals of 9 to 10 ms, or 8 after a longer stall), a step
  a wake-up delay on every tick does not use up; cangen's gap-based timing just slips (and drifts). The node's beat (reading the bus, deciding
  and sending the tick's frames) runs on a thread of its own that nothing but its timer wakes.
  The reference relay's roscpp wall timer, which fires missed ticks back to back, is shown for
  context. Until the test VM's watchdog on the host stopped starting a few processes every
  second, on a host with two cores each of those bursts held up every program in the guest, the
  node and cangen alike, by several milliseconds (their late ticks came every 1.09 s, the
  watchdog's period; tick p99 deviation 6.1 ms for both, and latency p99s of 19 to 21 ms, in
  such a run, against 1.3 to 2.0 ms and about 12 ms since).
- 3: `bench_peer` publishes /cmd_vel once in every 40 ms slot, at a random moment of its first
  quarter, with a new speed, and sends wheel frames at 100 Hz, each at a random moment of its 10 ms
  cycle, carrying 5 mm more travel each (a fixed phase against the node's 10 ms sampling would
  make each run's latency a different constant); a sample runs from CLOCK_REALTIME at publication
  to the
  kernel timestamp of the first speed command carrying it, and from the kernel timestamp of a wheel
  frame to CLOCK_REALTIME in the /odom callback whose x first includes it. Both paths include the
  node's 10 ms period (up to 10 ms of waiting for the next tick or the next /odom publication).
  The reference is `bench/ref_can_relay_node.cpp`: plain roscpp and a raw CAN socket doing the
  same two paths with the same 10 ms sampling (a roscpp wall timer sends the latest command and
  publishes the latest wheel reading; a reader thread takes the wheel frames) for a second chassis
  number on the same bus; `bench_peer` sends it the same commands, each at a random moment of the
  slot's third quarter, and measures it the same way. Apart, because roscpp writes a
  publication's bytes later on the publisher's network thread, serving its connections in
  descriptor order: commands published back to back went out in the order the two subscribers
  had connected, settled per run, and the second's latency carried the first's write. The node's beat takes the wheel frames queued since the last beat
  and, after its sends, those that came in meanwhile, and hands its /odom sample to the topic
  thread, which the push wakes; roscpp's network thread stores each /cmd_vel in the callback that
  reads it. The context row cuts each wheel → /odom
  sample at the next speed command on the bus, which both programs send in the tick that samples
  the wheels: the first part is the wait for that tick, the second the tick's own work up to
  /odom received (negative for a frame the node's second read took). From run to run in
  this VM, the two ratios move by about ±10 % (on a busier host, by more). Part of that is
  phase: the node's and the relay's 10 ms grids often keep one phase against each other for a
  whole run (with CPU to spare, the relay's timer drifts by a few ppm in most runs, by a few
  hundred in some), so which of the two has the guest's CPUs first is settled per run, not per
  sample. Each /odom is received by a listener process of its own, forked by `bench_peer`:
  through its one network thread, two streams arriving together were read one after the other,
  in the order their connections had been made, and the second's latency carried the first's
  read (in runs of 2026-12-18 the two were never taken within about 0.1 ms of each other; in two
  runs where the node's came second in nine close pairs of ten, its /odom p99 was 1.02 and 1.03×
  the relay's). A command
  overtaken by the next one before it went out has no sample: here {peer["cmd_vel_matched"]:,} of {peer["cmd_vel_published"]:,} published to the node
  were seen on the bus, {peer["relay_cmd_matched"]:,} for the relay. Both paths wait up to one period
  at a random phase, so a p99 is that wait's p99 (9.9 ms) plus about the mean of what comes after
  it, and a p99 of a few thousand samples moves by about ±0.1 ms from sampling alone: the bootstrap
  row resamples each side's latencies 400 times and gives the 95 % interval of the difference
  between the two p99s. On a host with 15 cores (2027-01-03; the VM with 4 CPUs, 86 to 89 %
  idle, its watchdog and the held perf count as above), in eight runs in a row of the same node
  code, seven of 60 s and one of 300 s, every row was met by the table's rule; both p99s were
  10.4 to 10.9 ms, and the node's less the relay's was −0.14 to +0.07 ms for /cmd_vel and −0.06
  to +0.03 ms for /odom (in the 300 s run −0.02 ms, interval −0.07 to +0.03, and +0.02 ms, −0.005
  to +0.05). Of the sixteen intervals, fourteen were across 0 and two below it (the node's p99
  the lower), none above: with the host's noise out of the way, the node's two paths take what
  the relay's take, the least a roscpp program doing the same sampling can, and which of the two
  p99s comes out lower is settled by the run's samples. The largest /cmd_vel latency of the node
  (12 to 18 ms in five of those runs, against at most 11.4 ms for the relay) was each time the
  run's first command.
- 4: nominal load is `bench_peer` playing the chassis (heartbeat, status, motion feedback, wheel
  and error frames at 100 Hz each), publishing /cmd_vel at 25 Hz and subscribing /odom; the node
  also publishes /vehicle_state at 10 Hz. CPU and context switches are taken over the middle of
  the window from /proc/<pid>/stat and each thread's /proc/<pid>/task/<tid>/status (voluntary
  switches are waits that ended, so they count wake-ups); a thread's wait for a CPU is the second
  field of its schedstat file, the time it was ready to run but another ran. System calls are
  perf's count of the
  raw_syscalls:sys_enter tracepoint per thread over the first 10 s of that window; one more
  count of that tracepoint, on a process that sleeps, is held through the whole phase, so that
  the kernel patches its text for perf before the programs start and after they stop, not while
  they run (under TCG that patching livelocked the guest in three of 17 runs). So every program
  takes the tracepoint's slower system-call entry through the phase, the node and the relay
  alike. The CPU target
  compares the node with
  the reference relay of item 3 in the same run; the relay's reader takes only its chassis' wheel
  frames (100 a second), the node every frame of its chassis (500 a second, in bursts of four plus
  the wheel frame). The node's threads: `main` is the topic thread (/odom as the beat
  hands over its samples, /vehicle_state, the clear-error frames), `dv-beat` the chassis link's
  beat (one wake-up every 10 ms: the frames queued on the CAN socket, the state, the frames to the
  chassis, the /odom sample), `roscpp` roscpp's own (its network thread also runs the
  subscription callbacks, which store /cmd_vel and /vehicle_control in the state), `dv-console`
  the console writer, asleep but for its work; the main thread also takes the termination
  signals once start-up is done, when the start-up watcher `dv-signals` ends. The history that follows is of
  the runtime before it was plain threads (Asio coroutines, a shared worker). How the CPU
  ratio came down, in this VM, each time in the same run as the relay: 1.41× (41.8 % against
  29.6 %) with 13 threads and 932 context switches a second against the relay's 679, when two
  shared workers each woke for every burst of frames (about 245 times a second each), a spinner
  thread ran the subscription callbacks and the CAN handler read frames as they came; 1.20 to
  1.24× (669 against 660 switches a second) with one shared worker run by the main thread and the
  callbacks run on roscpp's network thread; 1.05 to 1.09× in four runs since the CAN handler
  reads on the odometry worker's beat (its socket is watched by no reactor, so frames wake
  nobody); 0.87 to 1.03× with the beat sleeping on the clock (9 system calls a beat instead of
  14); 0.84 and 0.86× since /odom is published on roscpp's network thread, which wakes for the
  message's bytes anyway (the shared worker went from about 150 wake-ups a second to about 50);
  0.84 to 0.92× in eight runs with /odom published on the shared worker again, which costs it a
  wake-up per beat but reaches subscribers sooner under load (wheel → /odom p99 0.89 to 1.29×
  the relay's, met in four of the eight, against 1.19 to 1.55× in every one of ten runs from the
  network thread). Those runs had two CPUs, which the load side by side left no idle time; with
  four, and the VM's clock read without a trap: 0.82 to 0.93× in twelve runs (wheel → /odom p99
  0.99 to 1.11× the relay's), against 0.74 and 0.79× in two runs with /odom published from
  roscpp's network thread, whose p99 was no better (1.01 and 1.13×), and 0.75 to 0.80× in three
  with /odom published on the beat's own thread right after its sends, an experiment without
  the shared worker's hand-over (p99 1.00 to 1.20×, against 0.97 and 1.06× for the shared worker
  in runs between them): the hand-over costs CPU, not the /odom row. Nor is the VM's load what
  keeps that row just over: with 6 and 8 CPUs (47 and 64 % idle) it was 1.07 and 1.05×, the
  part after the speed command 0.8 and 0.55 ms longer at p50 than the relay's. What did: 4.4 to
  5.8 % of the wheel frames reached /odom a period late, against the relay's 2.5 to 3.1 %, for
  they landed while the beat decided and sent, after its read (about half a millisecond here).
  With a second read for the /odom sample after the sends, 0.03 to 0.13 %: wheel → /odom p99
  0.94 to 1.03× in four runs with /odom on the shared worker (CPU 0.84 to 0.94×), and 0.92 to
  1.06× in eleven runs with /odom published on roscpp's network thread again, ahead of roscpp's
  own publish queues, met in four of them, three of those in a row (CPU 0.72 to 0.85×): about
  even with the relay, more often just behind it than ahead. On a host with two cores (two CPUs
  for the VM, its watchdog quiet, the beat's make-up step 1 ms), in six runs: wheel → /odom p99
  0.99 to 1.08× the relay's, /cmd_vel p99 0.92 to 1.10×, CPU 0.72 to 0.91×, tick p99 deviation
  0.66 to 0.94× cangen's; every row met in the second and third (the third's /odom row by the
  12 ms target: 11.86 ms, 1.02× the relay's), while the host left the guest 56 to 63 % idle, and
  two rows missed in each of the last three, at 35 to 45 %. Then `bench_peer` was made to measure
  each program without the other's messages in the way (item 3): until then, the order in which
  its two connections had been made gave one side a head start for a whole run, the node in
  some runs and the relay in others. In the 14 full runs of the same node code after that
  (2026-12-18, guest 35 to 53 % idle; the last six also with the perf count held through the
  phase), wheel → /odom p99 was 1.00 to 1.19× the relay's and /cmd_vel p99 0.91 to 1.20×, met in
  one run and in four; CPU 0.80 to 0.92× and tick p99 deviation 0.63 to 1.03× cangen's, each
  missed in two; no run met every row. At p50 the two latencies are level with the relay's; at p99 the node's are level or
  behind, by a margin settled per run. In 13 more runs of that code later that day (guest 32
  to 44 % idle): wheel → /odom p99 1.00 to 1.18× the relay's, met in one; /cmd_vel p99 0.94 to
  1.21×, met in two; CPU 0.77 to 0.95×, missed in four; tick p99 deviation 0.78 to 0.97×
  cangen's, met in all; again no run met every row. The per-thread table's wait for a CPU (in
  the last eight of them) puts the node's roscpp network thread, the one that builds and sends
  /odom and takes /cmd_vel, at 48 to 222 ms a second, 302 to 953 µs per switch, and the relay's
  network thread, which only writes and reads bytes, at 43 to 157 ms and 225 to 679 µs; the
  relay's chain has two more links (its timer's thread and the spinner that serializes), which
  waited 76 to 262 µs per switch, the node's beat 66 to 219 µs.
  Memory is
  compared with `bench/ref_minimal_odom_node.cpp` (plain roscpp, one Odometry at 100 Hz, also
  subscribed). RSS is
  the largest of the samples taken every 2 s (Rss of /proc/<pid>/smaps_rollup, which counts the
  pages; VmRSS lags behind it in a process with many threads); CPU is averaged over the middle of
  the window. The node limits glibc's malloc to one arena: with an arena per thread that
  allocates (workers, blocking pool, roscpp's), the freed memory each arena kept made over 8 MB
  resident for a live heap of a few hundred KB. It also turns transparent huge pages off
  for itself: with the kernel's "always" setting (the VM's, and Debian's default), khugepaged
  made 2 MiB pages of thread stacks and of malloc's per-thread heaps (aligned, mostly empty
  regions), which added 2 MiB at a time at random moments (up to 8.5 MiB of anonymous memory in a
  run); the reference node is left as it is, so it can show the same.
- 5: `bench_frame_path` (Google Benchmark) on the host: conversion, identity check, the shared
  state's update and one odometry step per frame, inside a running io_context; every heap
  allocation of the process is counted.

![tick intervals](tick_intervals.png)

![CPU over time](cpu_over_time.png)
"""
    per_thread = ["", "Threads at nominal load, busiest first (CPU as % of one core; context switches "
                  "per second, voluntary / involuntary; time spent ready to run but waiting for a "
                  "CPU, ms per second and µs per switch):", ""]
    for name, title in (("node", "Node"), ("relay", "Reference relay")):
        per_thread += [f"| {title}: thread | CPU % | voluntary/s | involuntary/s "
                       "| waiting for a CPU, ms/s | µs per switch |",
                       "|---|---|---|---|---|---|"]
        for t in activity[name]["threads"]:
            switches = t["voluntary_per_s"] + t["nonvoluntary_per_s"]
            waiting = t.get("runnable_ms_per_s")
            per_switch = 1000.0 * waiting / switches if waiting is not None and switches else None
            per_thread.append(f'| {t["name"]} | {fmt(t["cpu_percent"], 1)} | '
                              f'{fmt(t["voluntary_per_s"], 0)} | {fmt(t["nonvoluntary_per_s"], 0)} | '
                              f'{"" if waiting is None else fmt(waiting, 2)} | '
                              f'{"" if per_switch is None else fmt(per_switch, 0)} |')
        per_thread.append("")
    # The arm64 figures come from another run (emulated, by hand): a new report keeps them.
    kept = ""
    if results_md.exists():
        previous = results_md.read_text()
        if ARM64_HEADING in previous:
            kept = "\n" + previous[previous.index(ARM64_HEADING):]
    results_md.write_text(intro + "\n".join(table + rows + per_thread) + "\n" + notes + kept)

    fig, (ax_time, ax_cdf) = plt.subplots(2, 1, figsize=(10, 8))
    for stats, label, colour in ((cangen_tick, "cangen -g 10", "tab:orange"),
                                 (relay_tick, "reference relay (roscpp wall timer)", "tab:green"),
                                 (node_tick, "node speed commands", "tab:blue")):
        t0 = stats["stamps"][0]
        times = [(s - t0) / 1e9 for s in stats["stamps"][1:]]
        ax_time.plot(times, stats["intervals"], ".", markersize=2, label=label, color=colour)
        ordered = sorted(abs(i - 10.0) for i in stats["intervals"])
        ax_cdf.plot(ordered, [(k + 1) / len(ordered) for k in range(len(ordered))], label=label,
                    color=colour)
    ax_time.axhline(10.0, color="grey", linewidth=0.8)
    ax_time.set_xlabel("time (s)")
    ax_time.set_ylabel("interval (ms)")
    ax_time.set_title(f"Intervals between frames on the bus ({'native' if native else 'test VM'})")
    ax_time.legend()
    ax_cdf.set_xscale("symlog", linthresh=0.1)
    ax_cdf.set_xlabel("|interval − 10 ms| (ms)")
    ax_cdf.set_ylabel("fraction of intervals")
    ax_cdf.axhline(0.99, color="grey", linewidth=0.8, linestyle="--")
    ax_cdf.legend()
    fig.tight_layout()
    fig.savefig(plot_png, dpi=100)
    cpu_png = plot_png.with_name("cpu_over_time.png")
    fig, ax = plt.subplots(figsize=(10, 4))
    timeline = footprint["cpu_timeline"]
    for name, label, colour in (("node", "node", "tab:blue"),
                                ("relay", "reference relay", "tab:green"),
                                ("reference", "minimal roscpp node", "tab:grey")):
        ax.plot([r["t"] for r in timeline], [r[name] for r in timeline], label=label,
                color=colour)
    ax.axhline(CPU_RATIO_TARGET * relay_cpu, color="tab:green", linewidth=0.8, linestyle="--",
               label=f"target: {CPU_RATIO_TARGET}× the relay's mean")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("CPU (% of one core, per second)")
    ax.set_ylim(bottom=0)
    ax.set_title("CPU at nominal load")
    ax.legend()
    fig.tight_layout()
    fig.savefig(cpu_png, dpi=100)
    print(f"wrote {results_md}, {plot_png} and {cpu_png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
