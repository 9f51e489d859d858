"""The CAN parts of the benchmark suite, on a kernel with vcan (natively or inside the test VM).

    run_can_bench.py <build-dir> <out-dir> [--flood-seconds S] [--tick-seconds S]

Runs, against one ROS master and one vcan interface:
  flood:   bench_counted_node (the node plus a frame counter) and candump read the same stream
           while bench_flood writes the main chassis' feedback frames back to back;
  nominal: the node, the minimal roscpp reference node, the reference relay (the node's two timed
           paths in plain roscpp), cangen -g 10 and bench_peer (the chassis at 100 Hz per frame
           type, /cmd_vel, /odom, bus timestamps) side by side.
This script only starts processes, reads /proc and files; all timing is done by the kernel's
timestamps and the C++ tools. Writes can.json and the tools' sample files into out-dir.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import random
import re
import signal
import subprocess
import sys
import time
import xmlrpc.client
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import ros_master  # noqa: E402

DEVICE = "dvbench0"
MODEL, NUMBER = 0x05, 0xC3
RELAY_NUMBER = 0xC4  # the reference relay's chassis, beside the node's on the same bus
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(text: str) -> None:
    print(f"bench: {text}", flush=True)


def stat_cpu_seconds(stat: Path) -> float:
    """User plus system CPU time from a /proc stat file: a process' (all its threads) or a
    thread's (/proc/<pid>/task/<tid>/stat)."""
    fields = stat.read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def cpu_seconds(pid: int) -> float:
    return stat_cpu_seconds(Path(f"/proc/{pid}/stat"))


def machine_idle_seconds() -> float:
    """Idle time of all the machine's CPUs together (idle plus iowait, from /proc/stat)."""
    fields = Path("/proc/stat").read_text().splitlines()[0].split()
    return (int(fields[4]) + int(fields[5])) / CLK_TCK


def thread_stats(pid: int) -> dict:
    """Per thread: {tid: {"name", "cpu_s", "voluntary", "nonvoluntary", "runnable_s"}}; the switch
    counts are the kernel's context switch counters (a voluntary one is a wait: each wake-up ends
    one); runnable_s is the time it spent ready to run but waiting for a CPU (schedstat's second
    field). Threads that end while being read are left out."""
    found = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            cpu_s = stat_cpu_seconds(task / "stat")
            status = (task / "status").read_text()
            name = (task / "comm").read_text().strip()
        except (FileNotFoundError, ProcessLookupError):
            continue
        try:
            runnable_s = int((task / "schedstat").read_text().split()[1]) / 1e9
        except (FileNotFoundError, ProcessLookupError):  # a kernel without schedstat
            runnable_s = None
        switches = {}
        for line in status.splitlines():
            key, _, rest = line.partition(":")
            if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                switches[key.split("_")[0]] = int(rest)
        tid = int(task.name)
        found[tid] = {"name": "main" if tid == pid else name,
                      "cpu_s": cpu_s, "runnable_s": runnable_s, **switches}
    return found


def thread_rates(before: dict, after: dict, seconds: float) -> list:
    """Per thread alive at both ends: CPU (% of a core), switches per second and the wait for a CPU
    (ms per second; None where the kernel keeps no schedstat), busiest first."""
    rates = []
    for tid, b in before.items():
        a = after.get(tid)
        if a is None:
            continue
        waited = (None if a["runnable_s"] is None or b["runnable_s"] is None
                  else 1000.0 * (a["runnable_s"] - b["runnable_s"]) / seconds)
        rates.append({"tid": tid, "name": a["name"],
                      "cpu_percent": 100.0 * (a["cpu_s"] - b["cpu_s"]) / seconds,
                      "voluntary_per_s": (a["voluntary"] - b["voluntary"]) / seconds,
                      "nonvoluntary_per_s": (a["nonvoluntary"] - b["nonvoluntary"]) / seconds,
                      "runnable_ms_per_s": waited})
    return sorted(rates, key=lambda r: -(r["voluntary_per_s"] + r["nonvoluntary_per_s"]))


def memory_kib(pid: int) -> dict:
    """Resident memory (KiB): "Rss" from smaps_rollup, which counts the pages; the status file's
    VmRSS lags behind it in a process with many threads (the kernel batches its counters per
    thread). Also the status file's VmHWM and thread count."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "VmHWM", "Threads", "THP_enabled"):
            values[key] = int(rest.split()[0])
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Rss:"):
            values["Rss"] = int(line.split()[1])
    return values


def memory_map(smaps: str) -> dict:
    """Resident memory by kind of mapping (KiB), from the text of /proc/<pid>/smaps: pages of
    shared libraries and other files, the main heap, the main thread's stack, and other anonymous
    mappings (the other threads' stacks and malloc's other heaps among them)."""
    kinds = {"file": 0, "heap": 0, "anonymous": 0, "stack": 0}
    kind = "anonymous"
    for line in smaps.splitlines():
        fields = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            name = fields[5] if len(fields) > 5 else ""
            kind = ("heap" if name == "[heap]" else "stack" if name.startswith("[stack")
                    else "file" if name.startswith("/") else "anonymous")
        elif fields and fields[0] == "Rss:":
            kinds[kind] += int(fields[1])
    return kinds


def mount_tracefs() -> None:
    """The tracepoints' directory, mounted when missing (the test VM runs as root)."""
    tracing = Path("/sys/kernel/tracing")
    if not (tracing / "events").exists():
        subprocess.run(["mount", "-t", "tracefs", "nodev", str(tracing)], capture_output=True)


def hold_perf_patching():
    """A perf count of the system-call tracepoint on a process that sleeps, to be ended with
    end_hold once the measured programs have stopped; None where perf is not available.

    The kernel patches its own text (static keys) when the first perf event or the first user of
    that tracepoint comes and when the last one goes. Under emulation (TCG), patching while the
    other CPUs run through the patched code has livelocked the guest: every CPU stuck at the
    patching's breakpoint on the tracepoint's jump in system-call entry, reported as soft
    lockups until the VM's watchdog ended the run (in three of 17 runs on 2026-12-18). Held
    from before the programs start, the counts and profiles in the window are never the first
    nor the last."""
    mount_tracefs()
    try:
        return subprocess.Popen(["perf", "stat", "-e", "raw_syscalls:sys_enter", "--", "sleep",
                                 "86400"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        return None


def end_hold(holder) -> None:
    if holder is not None:
        holder.terminate()
        holder.wait(60)


def start_syscall_count(pid: int, seconds: float):
    """perf counting the system calls of each of the process' threads for `seconds`: a tracepoint
    count, which adds an increment per call, unlike strace's two stops. None where perf or the
    tracepoint is not available."""
    mount_tracefs()
    try:
        return subprocess.Popen(["perf", "stat", "-x,", "--per-thread", "-e",
                                 "raw_syscalls:sys_enter", "-p", str(pid), "--", "sleep",
                                 str(seconds)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except FileNotFoundError:
        return None


def syscall_counts(perf, seconds: float):
    """{"seconds", "threads": {name: calls}} from a count started by start_syscall_count, or
    None."""
    if perf is None:
        return None
    _, err = perf.communicate(timeout=seconds + 60)
    threads = {}
    for line in err.splitlines():
        fields = line.split(",")
        # <thread name>-<tid>,<count>,<unit>,raw_syscalls:sys_enter,...
        if len(fields) >= 4 and fields[3] == "raw_syscalls:sys_enter":
            name = fields[0].strip().rpartition("-")[0]
            calls = int(fields[1]) if fields[1].strip().isdigit() else 0
            threads[name] = threads.get(name, 0) + calls
    if perf.returncode != 0 or not threads:
        log(f"system calls not counted (perf exit {perf.returncode}): {err.strip()[-300:]}")
        return None
    return {"seconds": seconds, "threads": threads}


def start_profile(pid: int, seconds: float, data: Path):
    """perf sampling the process' CPU time for `seconds` (a flat profile: the programs keep no
    frame pointers). For looking into a figure, not for the report: it costs CPU of its own."""
    return subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "-o",
                             str(data), "-p", str(pid), "--", "sleep", str(seconds)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def finish_profile(perf, seconds: float, data: Path, text: Path) -> None:
    _, err = perf.communicate(timeout=seconds + 120)
    report = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--sort",
                             "comm,dso,symbol", "--percent-limit", "0.3"],
                            capture_output=True, text=True)
    text.write_text(f"perf record exit {perf.returncode}: {err.strip()[-500:]}\n"
                    f"{report.stdout}{report.stderr[-2000:]}")
    log(f"profile written to {text}")


def receiver_lists() -> dict:
    """The kernel's receive filter lists as they read now: {name: text}."""
    return {path.name: path.read_text() for path in Path("/proc/net/can").glob("rcvlist_*")}


def receiver_matches(lists: dict | None = None) -> dict:
    """Frames the kernel handed to each receive filter on our device: {(list, id, mask): n}."""
    found = {}
    for name, text in (receiver_lists() if lists is None else lists).items():
        for line in text.splitlines():
            fields = line.split()
            if len(fields) >= 6 and fields[0] == DEVICE:
                key = (name, int(fields[1], 16), int(fields[2], 16))
                found[key] = found.get(key, 0) + int(fields[5])
    return found


class Proc:
    def __init__(self, argv, out: Path, env=None, stdout_pipe=False):
        self.argv = [str(a) for a in argv]
        self.out_path = out
        self._out = open(out, "wb")
        self.proc = subprocess.Popen(self.argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if stdout_pipe else self._out,
                                     stderr=self._out, start_new_session=True)
        self.pid = self.proc.pid

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._out.close()

    def check_alive(self, what: str):
        if self.proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {self.proc.returncode}:\n"
                               f"{self.out_path.read_text(errors='replace')[-3000:]}")


def wait_for(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f"timed out after {timeout:.0f} s waiting for {what}")


def counts(path: Path) -> list:
    """The counted node's "COUNT <t> <frames> <allocations> <cpu> <drops> <queued>" lines, as
    tuples of ints."""
    found = []
    for line in path.read_text(errors="replace").splitlines():
        parts = line.split()
        if len(parts) == 7 and parts[0] == "COUNT":
            found.append(tuple(int(p) for p in parts[1:]))
    return found


def count_at(path: Path, t_ns: int):
    """The last COUNT line taken at or before t_ns (CLOCK_MONOTONIC), and the first after it:
    whichever is nearer."""
    lines = counts(path)
    before = [c for c in lines if c[0] <= t_ns]
    after = [c for c in lines if c[0] > t_ns]
    candidates = before[-1:] + after[:1]
    if not candidates:
        raise RuntimeError("the counted node reported no counts")
    return min(candidates, key=lambda c: abs(c[0] - t_ns))


def wait_count_after(path: Path, t_ns: int, timeout: float = 60.0):
    wait_for(lambda: any(c[0] > t_ns for c in counts(path)), timeout, "the counted node's report")
    return count_at(path, t_ns)


def settled_count(path: Path, timeout: float = 120.0):
    """Waits until the node has drained its socket: nothing queued, and the frame count still for a
    second."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(1.0)
        lines = counts(path)
        if len(lines) > 20 and lines[-1][1] == lines[-20][1] and lines[-1][5] == 0:
            return lines[-1]
    raise RuntimeError("the counted node's frame count did not settle")


def flood_phase(build: Path, out: Path, env: dict, seconds: float, quiet: float,
                frames_per_s: float = 0.0, name: str = "flood") -> dict:
    """frames_per_s 0: frames back to back, as fast as the kernel takes them; else evenly paced at
    that many frames a second. name prefixes the phase's files."""
    pace = f"at {frames_per_s:.0f} frames a second" if frames_per_s else "back to back"
    log(f"{name}: {quiet:.0f} s quiet, then {seconds:.0f} s of chassis feedback frames, {pace}")
    node_log = out / f"{name}_node.log"
    node = Proc([build / "bench" / "bench_counted_node"], node_log, env=env)
    candump_log = Path("/tmp") / "dalvane_bench_candump.log"
    candump = Proc(["sh", "-c", f'exec candump -L -d {DEVICE} > "{candump_log}"'],
                   out / f"{name}_candump.err")
    flood = Proc([build / "bench" / "bench_flood", DEVICE, seconds, quiet, MODEL, NUMBER,
                  frames_per_s],
                 out / f"{name}_sender.err", stdout_pipe=True)

    def expect(word: str) -> list:
        line = flood.proc.stdout.readline().decode()
        if not line.startswith(word + " "):
            flood.proc.wait(60)
            raise RuntimeError(f"bench_flood: expected {word}, got {line!r}\n"
                               f"{(out / f'{name}_sender.err').read_text()}\n"
                               f"{node_log.read_text(errors='replace')[-3000:]}")
        return line.split(None, 2)[1:]

    def snapshot(within: float):
        """The filters' match counts and the interface's frame count with no frame sent between
        them (the node keeps sending at 100 Hz). Between the two counts lie only re-reads of files
        opened beforehand, the parsing comes after: on a loaded emulated machine opening and
        parsing took longer than a beat, so that no try fitted between two of its sends. The tries
        are spread over the beat so that they do not keep meeting its sends. `within` bounds the
        search (the pause it must fall into)."""
        tx = os.open(f"/sys/class/net/{DEVICE}/statistics/tx_packets", os.O_RDONLY)
        lists = {p.name: os.open(p, os.O_RDONLY) for p in Path("/proc/net/can").glob("rcvlist_*")}
        try:
            deadline = time.monotonic() + within
            while True:
                # The interface counts a frame a little before its loopback copy reaches the
                # filters (within the sending call), so the count must also hold for a moment
                # before the lists are read: a frame counted just before would not be in them.
                before = os.pread(tx, 64, 0)
                time.sleep(0.001)
                if os.pread(tx, 64, 0) == before:
                    texts = {name: os.pread(fd, 1 << 20, 0) for name, fd in lists.items()}
                    if os.pread(tx, 64, 0) == before:
                        return (receiver_matches({n: t.decode() for n, t in texts.items()}),
                                int(before))
                if time.monotonic() > deadline:
                    raise RuntimeError("no quiet moment on the bus to read its counters")
                time.sleep(random.uniform(0.0, 0.01))
        finally:
            for fd in (tx, *lists.values()):
                os.close(fd)

    try:
        # Counters at rest: in the pause the node only sends, and its own frames are counted on
        # the interface.
        written_before = int(expect("PAUSE")[1])
        time.sleep(0.3)
        matches_p, bus_p = snapshot(within=1.0)  # the pause lasts 1.5 s
        c_pause = wait_count_after(node_log, time.monotonic_ns())
        quiet_t = int(expect("QUIET")[0])
        start_t = int(expect("START")[0])
        candump_cpu0 = cpu_seconds(candump.pid)
        # The flood's start on the wall clock, which candump's kernel timestamps use.
        start_wall = start_t / 1e9 + (time.time() - time.monotonic())
        matches0 = receiver_matches()
        end_fields = expect("END")
        end_t, result = int(end_fields[0]), json.loads(end_fields[1])
        flood.proc.wait(60)
        node.check_alive("the counted node")
        c_quiet = count_at(node_log, quiet_t)
        c_start = count_at(node_log, start_t)
        c_end = wait_count_after(node_log, end_t)
        c_settled = settled_count(node_log)
        wait_for(lambda: candump_size_settled(candump_log), 120, "candump to drain")
        candump_cpu1 = cpu_seconds(candump.pid)
        matches1, bus_e = snapshot(within=30.0)
        (out / f"{name}_rcvlists.txt").write_text("".join(
            f"{p.name}:\n{p.read_text()}" for p in sorted(Path("/proc/net/can").glob("rcvlist_*"))))
        node_memory = memory_kib(node.pid)
        node.check_alive("the counted node")
    finally:
        flood.stop()
        candump.stop(signal.SIGINT)
        node.stop()

    node_key = ("rcvlist_fil", (1 << 24) | (MODEL << 16) | (NUMBER << 8), 0x1FFFFF00)
    all_keys = [k for k in matches1 if k[0] == "rcvlist_all"]
    delivered_node = matches1.get(node_key, 0) - matches0.get(node_key, 0)
    delivered_candump = sum(matches1[k] - matches0.get(k, 0) for k in all_keys)

    stamp = re.compile(r"^\((\d+\.\d+)\) ")
    candump_frames, candump_drops = 0, 0
    for text in candump_log.read_text(errors="replace").splitlines():
        found = stamp.match(text)
        if found:
            if float(found.group(1)) >= start_wall:
                candump_frames += 1
        elif "total drops" in text:
            candump_drops = int(re.search(r"total drops (\d+)", text).group(1))
    candump_log.unlink()

    def rate(a, b, i):  # per second of CLOCK_MONOTONIC between two COUNT lines
        return (b[i] - a[i]) / ((b[0] - a[0]) / 1e9)

    return {
        "seconds": result["seconds"],
        "frames_per_s": frames_per_s,
        "quiet_seconds": quiet,
        "sent": result["sent"],
        "refused_writes": result["refused_writes"],
        # From the pause to the end, both at rest: frames the kernel matched to the node's
        # filter, its own frames among them (matched, but never handed to the socket that sent
        # them: every frame on the interface that the flooder did not write is the node's), the
        # frames the kernel dropped on the socket's full receive buffer, and the frames the
        # handler took from the socket.
        "node_matched": matches1.get(node_key, 0) - matches_p.get(node_key, 0),
        "node_own_frames": (bus_e - bus_p) - (result["written_in_all"] - written_before),
        "node_kernel_drops": c_settled[4] - c_pause[4],
        "node_processed": c_settled[1] - c_pause[1],
        "node_matched_in_flood": delivered_node,
        "node_processed_in_flood": c_end[1] - c_start[1],
        "node_cpu_s_in_flood": (c_end[3] - c_start[3]) / 1e9,
        "node_flood_window_s": (c_end[0] - c_start[0]) / 1e9,
        "node_quiet_cpu_per_s": rate(c_quiet, c_start, 3) / 1e9,
        "node_quiet_allocations_per_s": rate(c_quiet, c_start, 2),
        "node_allocations_in_flood": c_end[2] - c_start[2],
        "candump_matched_all_unfiltered_sockets": delivered_candump,
        "candump_processed": candump_frames,
        "candump_drops": candump_drops,
        "candump_cpu_s": candump_cpu1 - candump_cpu0,
        "node_memory_kib": node_memory,
    }


_last_size = {}


def candump_size_settled(path: Path) -> bool:
    size = path.stat().st_size if path.exists() else -1
    settled = _last_size.get(path) == size
    _last_size[path] = size
    if not settled:
        time.sleep(0.5)
    return settled


def nominal_phase(build: Path, out: Path, env: dict, seconds: float,
                  profile: bool = False) -> dict:
    log(f"nominal load: {seconds:.0f} s of the node beside the reference node and cangen -g 10")
    holder = hold_perf_patching()
    node = Proc([build / "src" / "dalvane"], out / "nominal_node.log", env=env)
    reference = Proc([build / "bench" / "ref_minimal_odom_node"], out / "nominal_reference.log",
                     env=env)
    relay = Proc([build / "bench" / "ref_can_relay_node", DEVICE, RELAY_NUMBER,
                  "/bench/relay_cmd_vel", "/bench/relay_odom"], out / "nominal_relay.log", env=env)
    cangen = Proc(["cangen", DEVICE, "-g", "10", "-I", "7FF", "-L", "8", "-D", "0011223344556677"],
                  out / "nominal_cangen.log")
    peer = Proc([build / "bench" / "bench_peer", DEVICE, seconds, out], out / "nominal_peer.err",
                env=env, stdout_pipe=True)
    samples = {"node": [], "reference": []}
    try:
        line = peer.proc.stdout.readline().decode()
        if line.strip() != "MEASURING":
            peer.proc.wait(60)
            raise RuntimeError(f"bench_peer did not start measuring: {line!r}\n"
                               f"{(out / 'nominal_peer.err').read_text()}\n"
                               f"{(out / 'nominal_node.log').read_text(errors='replace')[-3000:]}")
        for proc, what in ((node, "the node"), (reference, "the reference node"),
                           (relay, "the reference relay"), (cangen, "cangen")):
            proc.check_alive(what)
        # CPU and switches over the middle of the window, memory and CPU sampled through it.
        start = time.monotonic()
        time.sleep(min(5.0, seconds / 10))
        watched = (("node", node), ("reference", reference), ("relay", relay),
                   ("cangen", cangen))

        def cpu_now():
            return {"wall": time.monotonic(), "idle": machine_idle_seconds(),
                    **{name: cpu_seconds(proc.pid) for name, proc in watched}}

        cpu0 = cpu_now()
        threads0 = {name: thread_stats(proc.pid) for name, proc in watched[:3]}
        syscall_seconds = min(10.0, seconds / 4)
        measured = (("node", node), ("relay", relay))
        if profile:
            perf = {}
            profiles = {name: start_profile(proc.pid, syscall_seconds, out / f"profile_{name}.data")
                        for name, proc in measured}
        else:
            perf = {name: start_syscall_count(proc.pid, syscall_seconds) for name, proc in measured}
        frames0 = receiver_matches()
        timeline = [cpu0]
        while time.monotonic() < start + seconds - min(5.0, seconds / 10):
            samples["node"].append(memory_kib(node.pid))
            samples["reference"].append(memory_kib(reference.pid))
            time.sleep(1.0)
            timeline.append(cpu_now())
        cpu1 = timeline[-1]
        threads1 = {name: thread_stats(proc.pid) for name, proc in watched[:3]}
        syscalls = {name: syscall_counts(count, syscall_seconds) for name, count in perf.items()}
        if profile:
            for name, recording in profiles.items():
                finish_profile(recording, syscall_seconds, out / f"profile_{name}.data",
                               out / f"profile_{name}.txt")
        frames1 = receiver_matches()
        # The last sample, still under load (once the peer ends, the node reports the chassis
        # offline, which is not nominal load).
        final = {"node": memory_kib(node.pid), "reference": memory_kib(reference.pid)}
        maps = {}
        for name, proc in (("node", node), ("reference", reference)):
            smaps = Path(f"/proc/{proc.pid}/smaps").read_text()
            (out / f"nominal_{name}_smaps.txt").write_text(smaps)
            maps[name] = memory_map(smaps)
        result = json.loads(peer.proc.stdout.readline().decode())
        peer.proc.wait(60)
        for proc, what in ((node, "the node"), (reference, "the reference node"),
                           (relay, "the reference relay")):
            proc.check_alive(what)
    finally:
        peer.stop()
        cangen.stop()
        relay.stop(signal.SIGINT)
        reference.stop(signal.SIGINT)
        node.stop()
        end_hold(holder)
    wall = cpu1["wall"] - cpu0["wall"]
    footprint = {}
    for name in ("node", "reference"):
        rss = [s["Rss"] for s in samples[name]] + [final[name]["Rss"]]
        footprint[name] = {
            "cpu_percent": 100.0 * (cpu1[name] - cpu0[name]) / wall,
            "rss_kib_max": max(rss),
            "rss_kib_final": final[name]["Rss"],
            "vmrss_kib_final": final[name]["VmRSS"],
            "hwm_kib": final[name]["VmHWM"],
            "threads": final[name]["Threads"],
            "transparent_huge_pages": final[name].get("THP_enabled"),
            "rss_kib_by_kind": maps[name],
        }
    footprint["cangen_cpu_percent"] = 100.0 * (cpu1["cangen"] - cpu0["cangen"]) / wall
    # Near 0, the side-by-side load fills the machine, and latencies and tick times show how its
    # CPUs were shared out more than what each program costs.
    footprint["machine_idle_percent"] = (100.0 * (cpu1["idle"] - cpu0["idle"])
                                         / (wall * os.cpu_count()))
    footprint["window_s"] = wall
    # The CAN frames each process' receive filter took in the window: the node's (its main
    # chassis, every frame type) and the relay's (its chassis' wheel frames only).
    def taken(key) -> float:
        """Per second, for the filter with this id and mask (the flags set aside)."""
        def matched(found):
            return sum(n for (_, can_id, mask), n in found.items()
                       if (can_id & 0x1FFFFFFF, mask & 0x1FFFFFFF) == key)
        return (matched(frames1) - matched(frames0)) / wall

    frames_per_s = {
        "node": taken(((1 << 24) | (MODEL << 16) | (NUMBER << 8), 0x1FFFFF00)),
        "relay": taken(((1 << 24) | (MODEL << 16) | (RELAY_NUMBER << 8) | 0xB3, 0x1FFFFFFF)),
    }
    activity = {}
    for name in ("node", "reference", "relay"):
        activity[name] = {
            "cpu_percent": 100.0 * (cpu1[name] - cpu0[name]) / wall,
            "threads": thread_rates(threads0[name], threads1[name], wall),
            "can_frames_per_s": frames_per_s.get(name),
        }
    timeline_rows = [{"t": b["wall"] - timeline[0]["wall"],
                      **{name: 100.0 * (b[name] - a[name]) / (b["wall"] - a["wall"])
                         for name in ("node", "reference", "relay", "cangen")}}
                     for a, b in zip(timeline, timeline[1:])]
    footprint["activity"] = activity
    footprint["syscalls"] = syscalls
    footprint["cpu_timeline"] = timeline_rows
    return {"peer": result, "footprint": footprint}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("out", type=Path)
    parser.add_argument("--flood-seconds", type=float, default=10.0)
    parser.add_argument("--flood-quiet-seconds", type=float, default=3.0)
    parser.add_argument("--tick-seconds", type=float, default=60.0)
    # A 1 Mbit/s bus full of 8-byte extended frames (about 131 bits each with stuffing).
    parser.add_argument("--paced-rate", type=float, default=7600.0)
    parser.add_argument("--skip-flood", action="store_true", help="only the nominal phase (to look at it alone; report.py needs both)")
    parser.add_argument("--profile", action="store_true",
                        help="sample the node's and the relay's CPU with perf in the nominal "
                        "phase instead of counting their system calls (profile_*.txt)")
    args = parser.parse_args()
    build, out = args.build.resolve(), args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)

    environment = {
        "where": os.environ.get("DALVANE_BENCH_WHERE", "native"),
        "accel": os.environ.get("DALVANE_VM_ACCEL_USED", "").upper(),
        "kernel": platform.release(),
        "cpus": os.cpu_count(),
        "cpu_model": next((line.split(":", 1)[1].strip() for line in
                           Path("/proc/cpuinfo").read_text().splitlines()
                           if line.startswith("model name")), "unknown"),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }
    log(f"environment: {environment}")

    subprocess.run(["ip", "link", "del", "dev", DEVICE], capture_output=True)
    subprocess.run(["ip", "link", "add", "dev", DEVICE, "type", "vcan"], check=True)
    subprocess.run(["ip", "link", "set", DEVICE, "up"], check=True)
    master = None
    try:
        log("starting a ROS master")
        master = ros_master.start_roscore(timeout=300)
        proxy = xmlrpc.client.ServerProxy(master.uri)
        for key, value in (("/dalvane/can_device", DEVICE), ("/dalvane/calc_odom_from_speed", False)):
            code, message, _ = proxy.setParam("/bench", key, value)
            if code != 1:
                raise RuntimeError(message)
        env = master.env(LANG="C", NO_COLOR="1", ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
        flood = paced = None
        if not args.skip_flood:
            flood = flood_phase(build, out, env, args.flood_seconds, args.flood_quiet_seconds)
            log(f"flood: {flood}")
            paced = flood_phase(build, out, env, args.flood_seconds, args.flood_quiet_seconds,
                                frames_per_s=args.paced_rate, name="paced")
            log(f"paced: {paced}")
        nominal = nominal_phase(build, out, env, args.tick_seconds, profile=args.profile)
        log(f"nominal: {nominal}")
    finally:
        if master is not None:
            master.stop()
        subprocess.run(["ip", "link", "del", "dev", DEVICE], capture_output=True)
    (out / "can.json").write_text(json.dumps(
        {"environment": environment, "flood": flood, "paced": paced, "nominal": nominal},
        indent=2) + "\n")
    log(f"wrote {out / 'can.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
