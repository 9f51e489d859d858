"""The test VM's choice of accelerator and its watchdog (scripts/vm/run-in-vm), against stand-in
qemus that behave like the machines it meets: KVM that works, KVM that reports an internal error
and hangs with the guest paused, a qemu that never shows a sign of life, a guest whose kernel
reports its CPUs locked up. The stand-in plays a working guest by running the job on this machine,
as guest-init would inside the VM."""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("DALVANE_SOURCE_DIR") or Path(__file__).resolve().parents[2])
RUN_IN_VM = SOURCE_DIR / "scripts" / "vm" / "run-in-vm"

STANDIN = r'''
import os, re, subprocess, sys, time
args = sys.argv[1:]
accel = args[args.index("-accel") + 1].split(",")[0]
append = args[args.index("-append") + 1]
probe = "dalvane.probe" in append.split()
with open(os.environ["STANDIN_BOOTS"], "a") as boots:
    boots.write(f"{accel} {'probe' if probe else 'run'}\n")
mode = os.environ["STANDIN_MODE"]
if (mode == "kvm-broken" and accel == "kvm") or mode == "broken":
    # What qemu prints when KVM cannot emulate an instruction; the vCPU stays paused.
    print("KVM internal error. Suberror: 1", file=sys.stderr, flush=True)
    print("emulation failure", file=sys.stderr, flush=True)
    time.sleep(3600)
if (mode == "kvm-silent" and accel == "kvm") or mode == "silent":
    time.sleep(3600)
if mode == "lockup":
    # A guest whose CPUs are stuck: nothing but its kernel's reports, which keep the console going.
    while True:
        print("watchdog: BUG: soft lockup - CPU#1 stuck for 23s! [dalvane:321]", flush=True)
        time.sleep(0.5)
if probe:
    print("guest-init: probe boot reached the guest", flush=True)
    sys.exit(0)
job = next(m.group(1) for a in args for m in [re.search(r"path=([^,]+),mount_tag=job,", a)] if m)
print("guest-init: ready after 0.1 s of guest uptime", flush=True)
with open(os.path.join(job, "log"), "wb") as log:
    run = subprocess.run(["bash", os.path.join(job, "job.sh")], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    log.write(run.stdout)
sys.stdout.buffer.write(run.stdout)
with open(os.path.join(job, "status"), "w") as status:
    status.write(f"{run.returncode}\n")
'''


@pytest.fixture(scope="module")
def vm_dir(tmp_path_factory):
    """A test VM cache holding a stand-in kernel: run-in-vm finds it and fetches nothing."""
    root = tmp_path_factory.mktemp("vm")
    modules = subprocess.run(
        ["bash", "-c", 'source "$1"; printf "%s\\n" "${vm_modules[@]}"', "-",
         str(SOURCE_DIR / "scripts" / "vm" / "common.sh")],
        capture_output=True, text=True, check=True).stdout.split()
    kernel = root / "kernel-0.0.0-standin"
    (kernel / "modules").mkdir(parents=True)
    for module in modules:
        (kernel / "modules" / f"{module}.ko").write_bytes(b"")
    (kernel / "vmlinuz").write_bytes(b"")
    (kernel / "package").write_text("linux-image-0.0.0-standin\n")
    (kernel / "version").write_text("0.0.0-standin\n")
    for marker in ("no-vmlinux", "complete"):
        (kernel / marker).touch()
    return root


@pytest.fixture
def run_vm(vm_dir, tmp_path):
    """Runs run-in-vm with the stand-in qemu in a mode; returns (status, stderr, boots, seconds)."""
    standin = tmp_path / "qemu-standin"
    standin.write_text(f"#!{sys.executable}\n{STANDIN}")
    standin.chmod(0o755)
    boots = tmp_path / "boots"

    def run(mode, command=("sh", "-c", "echo job ran; exit 3"), timeout=120, **env):
        boots.write_text("")
        environment = {k: v for k, v in os.environ.items() if not k.startswith("DALVANE_VM_")}
        environment.update(DALVANE_VM_DIR=str(vm_dir), DALVANE_VM_QEMU=str(standin),
                           STANDIN_MODE=mode, STANDIN_BOOTS=str(boots), TMPDIR=str(tmp_path),
                           **env)
        start = time.monotonic()
        done = subprocess.run([str(RUN_IN_VM), *command], env=environment, capture_output=True,
                              text=True, timeout=timeout)
        seconds = time.monotonic() - start
        return done.returncode, done.stdout, done.stderr, boots.read_text().split("\n")[:-1], \
            seconds
    return run


CHOICES = [
    # mode, what the run says it chose and why, the boots it made
    ("working", "accelerator: KVM (a probe boot under KVM reached the guest in",
     ["kvm probe", "kvm run"]),
    ("kvm-broken", "accelerator: TCG (qemu reported a KVM failure (KVM internal error. Suberror: 1)",
     ["kvm probe", "tcg run"]),
    ("kvm-silent", "accelerator: TCG (a probe boot under KVM did not reach the guest within 3 s)",
     ["kvm probe", "tcg run"]),
]


@pytest.mark.parametrize("mode, chosen, boots", CHOICES, ids=[c[0] for c in CHOICES])
def test_kvm_is_used_only_when_a_probe_boot_proves_it(run_vm, mode, chosen, boots):
    status, out, err, made, seconds = run_vm(mode, DALVANE_VM_PROBE_TIMEOUT="3")
    assert chosen in err, err
    assert made == boots
    # The job ran in the chosen VM and its status came back.
    assert status == 3, err
    assert "job ran" in out
    assert seconds < 60, f"the probe took {seconds:.0f} s"


def test_the_probe_finds_its_marker_however_late_the_console_copy_writes_it(run_vm, tmp_path):
    # The console is copied by a process of its own, which on a busy machine can still be writing
    # after qemu has ended.
    slow = tmp_path / "slow-bin"
    slow.mkdir()
    (slow / "tr").write_text('#!/bin/sh\nsleep 2\nexec /usr/bin/tr "$@"\n')
    (slow / "tr").chmod(0o755)
    status, out, err, made, _ = run_vm("working", DALVANE_VM_PROBE_TIMEOUT="10",
                                       PATH=f"{slow}:{os.environ['PATH']}")
    assert "accelerator: KVM (a probe boot under KVM reached the guest in" in err, err
    assert made == ["kvm probe", "kvm run"]
    assert status == 3, err
    assert "job ran" in out


@pytest.mark.parametrize("accel", ["kvm", "tcg"])
def test_a_forced_accelerator_skips_the_probe(run_vm, accel):
    status, _, err, made, _ = run_vm("working", DALVANE_VM_ACCEL=accel)
    assert status == 3, err
    assert f"accelerator: {accel.upper()} (forced by DALVANE_VM_ACCEL)" in err
    assert made == [f"{accel} run"]


def test_forced_kvm_that_fails_ends_the_run_within_a_minute(run_vm):
    status, _, err, made, seconds = run_vm("kvm-broken", DALVANE_VM_ACCEL="kvm")
    assert status == 125, err
    assert seconds < 60, f"it took {seconds:.0f} s"
    assert made == ["kvm run"]
    assert "qemu reported a KVM failure (KVM internal error. Suberror: 1)" in err
    assert "KVM was forced by DALVANE_VM_ACCEL=kvm" in err


@pytest.mark.parametrize("mode, cause", [
    ("silent", "the guest showed no sign of progress for 3 s (console and job output silent)"),
    ("broken", "qemu reported a KVM failure (KVM internal error. Suberror: 1)"),
    ("lockup", "the guest's kernel reports a CPU stuck for 23 s (soft lockup)"),
])
def test_watchdog_ends_a_stalled_run_at_once_with_its_cause(run_vm, mode, cause):
    status, _, err, _, seconds = run_vm(mode, DALVANE_VM_ACCEL="tcg", DALVANE_VM_STALL="3")
    assert status == 125, err
    failure = next((line for line in err.splitlines() if line.startswith("vm: FAILED")), "")
    assert cause in failure and failure.endswith("killed qemu"), err
    assert seconds < 60, f"it took {seconds:.0f} s"


def test_the_verdict_is_kept_for_the_rest_of_a_run(run_vm, tmp_path):
    cache = tmp_path / "accel-verdict"
    first = run_vm("kvm-broken", DALVANE_VM_ACCEL_CACHE=str(cache))
    second = run_vm("kvm-broken", DALVANE_VM_ACCEL_CACHE=str(cache))
    assert first[3] == ["kvm probe", "tcg run"]
    assert second[3] == ["tcg run"]
    assert "accelerator: TCG (chosen earlier in this run: qemu reported a KVM failure" in second[2]
    assert first[0] == second[0] == 3
