# shellcheck shell=bash disable=SC2034
# Shared settings and helpers of the test VM scripts (sourced, not run).
# The VM runs Debian's stock kernel, unpacked (never installed) into a cache that survives runs.

vm_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
vm_dir=${DALVANE_VM_DIR:-$vm_repo/.vm}

# The guest's architecture, in Debian's words: this machine's own unless DALVANE_VM_ARCH (or
# run-in-vm --arch) names another. A guest of another architecture runs emulated (TCG), on a root
# of its own (scripts/vm/fetch-root) with the host's directories it needs shown inside.
vm_host_arch=$(dpkg --print-architecture 2>/dev/null || true)
case $vm_host_arch in
  amd64 | arm64) ;;
  *) case $(uname -m) in x86_64) vm_host_arch=amd64 ;; aarch64) vm_host_arch=arm64 ;; esac ;;
esac

# Sets what differs between the guest architectures: qemu, its machine and firmware, the serial
# console, Debian's kernel package and the modules the guest loads (in this order: no modules.dep
# in the initramfs, so dependencies come first; what the kernel has built in is left out).
vm_set_arch() {
  vm_arch=$1
  vm_foreign=0
  [ "$vm_arch" = "$vm_host_arch" ] || vm_foreign=1
  case $vm_arch in
    amd64)
      vm_qemu_name=qemu-system-x86_64
      vm_console=ttyS0
      # qboot: the smallest firmware that boots a kernel given on the command line, fast.
      vm_machine_args=(-bios qboot.rom)
      vm_kvm_args=(-cpu host)
      vm_tcg_args=()
      # Under emulation the TSC is read off the host's one clock, so it is in step on every vCPU;
      # the guest kernel only guesses otherwise (an emulated CPU without constant_tsc) and falls
      # back to hpet, which makes each clock read of every guest program a trap into the device
      # model (about 2 us instead of 0.15 us).
      vm_tcg_kernel_args=(tsc=reliable)
      vm_modules=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci)
      ;;
    arm64)
      vm_qemu_name=qemu-system-aarch64
      vm_console=ttyAMA0
      # The kernel boots directly on qemu's virt board; no firmware is needed.
      vm_machine_args=()
      vm_kvm_args=(-M virt,gic-version=host -cpu host)
      vm_tcg_args=(-M virt -cpu cortex-a57)
      vm_tcg_kernel_args=()
      vm_modules=(virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci)
      ;;
    *) vm_die "the test VM runs amd64 or arm64 guests, not '$vm_arch'" ;;
  esac
  vm_modules+=(
    netfs fscache 9pnet 9pnet_virtio 9p overlay
    can can-raw can-dev vcan
    sja1000 kvaser_pci
    # Traffic control for the fault tests: a token bucket that holds frames back (a full send
    # buffer, EAGAIN) and egress filters that refuse chosen frames (ENOBUFS).
    sch_tbf sch_ingress cls_basic em_canid act_gact
  )
}

# Two emulated Kvaser PCI cards (SJA1000 controllers) on one emulated bus: the guest's can0 and
# can1, real CAN drivers beside vcan, each end of a robot's bus.
vm_can_pair=(can0 can1)
vm_can_pair_args=(-object can-bus,id=canbus0 -device kvaser_pci,canbus=canbus0
                  -device kvaser_pci,canbus=canbus0)

# qemu's own words when KVM cannot run the guest; the vCPU then stays paused for ever.
vm_kvm_failure_re='KVM internal error|KVM: entry failed|kvm run failed|emulation failure|failed to initialize kvm|Could not access KVM'

vm_die() {
  echo "vm: $*" >&2
  exit 1
}

vm_set_arch "${DALVANE_VM_ARCH:-$vm_host_arch}"

vm_log() {
  echo "vm: $*" >&2
}

# The compiler scripts/in-root builds with in a release's root by default, and so the name of its
# build directory there (/dalvane/work/build-COMPILER): Ubuntu 20.04's generation on bullseye
# (g++-9), the release's own g++ elsewhere.
vm_release_cxx() {
  case $1 in
    bullseye) echo g++-9 ;;
    bookworm | trixie) echo g++ ;;
    *) vm_die "no Debian release '$1' (bullseye, bookworm or trixie)" ;;
  esac
}

# vm_locked NAME COMMAND...: runs the command while holding the cache's lock of that name, so
# concurrent runs don't fetch or build the same files. One lock per thing cached: a run waits
# only for the one it needs, not for the arm64 root unpacking beside it.
vm_locked() {
  local name=$1
  shift
  mkdir -p "$vm_dir"
  (
    flock -w 900 9 || vm_die "timed out waiting for the lock on $vm_dir ($name)"
    "$@"
  ) 9>"$vm_dir/.lock-$name"
}

# Records packages unpacked into a root as installed in its dpkg database, as dpkg would have:
# each one's control fields with an installed status, and its file list. Roots made by unpacking
# then take packages with dpkg and apt. Maintainer scripts are not run.
#   vm_record_installed <root> <package.deb>...
vm_record_installed() {
  local root=$1 deb key db
  shift
  db=$root/var/lib/dpkg
  mkdir -p "$db/info" "$db/updates" "$db/triggers" "$root/var/lib/apt/lists/partial" \
    "$root/var/cache/apt/archives/partial" "$root/var/log/apt"
  touch "$db/status" "$db/available"
  for deb in "$@"; do
    { dpkg-deb --field "$deb" | sed '1a Status: install ok installed'; echo; } >>"$db/status"
    key=$(dpkg-deb --field "$deb" Package)
    [ "$(dpkg-deb --field "$deb" Multi-Arch)" != same ] ||
      key=$key:$(dpkg-deb --field "$deb" Architecture)
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's#^\./#/#' -e 's#/$##' -e 's#^$#/.#' \
      >"$db/info/$key.list"
  done
}

vm_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

vm_probe_marker='guest-init: probe boot reached the guest'

# Runs a qemu command line under a watchdog and returns qemu's exit status; 125 when the watchdog
# killed it, with the cause in $vm_watchdog_reason. The watchdog ends qemu at once when qemu reports
# a KVM failure (the guest then stays paused for ever), and when neither the console nor the
# progress file has changed for stall_s seconds.
#   vm_run_qemu <console-file> <stall_s> <progress-file> <show: 0|1> -- <qemu command...>
# With show=1 the console streams to standard output and qemu's messages to standard error.
vm_run_qemu() {
  local console=$1 stall=$2 progress=$3 show=$4
  shift 5
  local errors=$console.err why=$console.why status=0
  : >"$console"
  : >"$errors"
  rm -f "$why"
  vm_watchdog_reason=
  # stdin from /dev/null keeps qemu off the caller's terminal; the serial console's CRs are dropped.
  # The copies run in process substitutions that can still be writing after qemu has ended (on a
  # busy machine, long enough for the probe to miss its marker): they are waited for below.
  local out err out_copy err_copy=
  if ((show)); then
    exec {out}> >(stdbuf -o0 tr -d '\r' | tee -a "$console")
    out_copy=$!
    exec {err}> >(tee -a "$errors" >&2)
    err_copy=$!
  else
    exec {out}> >(tr -d '\r' >"$console")
    out_copy=$!
    exec {err}>"$errors"
  fi
  "$@" </dev/null >&"$out" 2>&"$err" {out}>&- {err}>&- &
  vm_qemu_pid=$!
  exec {out}>&- {err}>&-
  vm_watch "$vm_qemu_pid" "$console" "$errors" "$progress" "$stall" "$why" &
  local watcher=$!
  wait "$vm_qemu_pid" || status=$?
  vm_qemu_pid=
  # Bounded, in case something qemu started still holds its output.
  local copy tries
  for copy in "$out_copy" $err_copy; do
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 "$copy" 2>/dev/null || break
      sleep 0.1
    done
  done
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  if [ -s "$why" ]; then
    vm_watchdog_reason=$(cat "$why")
    return 125
  fi
  return "$status"
}

# Sets the variable named <var> to what was written to the file open on descriptor <fd> since the
# last call (the descriptor keeps its place).
#   vm_read_new <fd> <var>
vm_read_new() {
  local -n vm_new=$2
  local chunk LC_ALL=C
  vm_new=
  while IFS= read -r -N 65536 -u "$1" chunk || [ -n "$chunk" ]; do
    vm_new+=$chunk
    ((${#chunk} == 65536)) || break
  done
}

# The watchdog itself (run in the background by vm_run_qemu). It starts no process while it
# watches: a few each second (date, grep, stat, ...) took the host's CPUs from qemu often enough
# to hold up the guest's timers by several milliseconds every second, in every program at once.
vm_watch() {
  local pid=$1 console=$2 errors=$3 progress=$4 stall=$5 why=$6
  # Microseconds, so that a stall counts whole seconds, not from the last whole second.
  local last=${EPOCHREALTIME//[!0-9]/} sleeper console_fd errors_fd new text line alive previous= stuck=
  local lines=() console_tail= errors_tail=
  local lockup_re='soft lockup - CPU#[0-9]+ stuck for ([0-9]+)s'
  # A pipe nobody writes to: a read on it with a time limit is a sleep without a process.
  exec {sleeper}<> <(:) {console_fd}<"$console" {errors_fd}<"$errors"
  while kill -0 "$pid" 2>/dev/null; do
    read -r -t 1 -u "$sleeper" _ || true
    # qemu's messages, a line at a time; a line still being written waits for its end.
    vm_read_new "$errors_fd" new
    text=$errors_tail$new
    errors_tail=${text##*$'\n'}
    [[ $text == *$'\n'* ]] || text=
    mapfile -t lines <<<"${text%$'\n'*}"
    for line in "${lines[@]}"; do
      if [[ $line =~ $vm_kvm_failure_re ]]; then
        echo "qemu reported a KVM failure ($line): KVM cannot run the guest on this machine" >"$why"
        break 2
      fi
    done
    # A locked-up guest still prints: its kernel's lockup reports, which must not count as
    # progress. The latest report counts; the end of the last read is kept, in case a report
    # was cut in two.
    vm_read_new "$console_fd" new
    text=$console_tail$new
    if ((${#text} > 256)); then console_tail=${text: -256}; else console_tail=$text; fi
    while [[ $text =~ $lockup_re ]]; do
      stuck=${BASH_REMATCH[1]}
      text=${text#*"${BASH_REMATCH[0]}"}
    done
    if [ -n "$stuck" ] && ((stuck >= stall)); then
      echo "the guest's kernel reports a CPU stuck for ${stuck} s (soft lockup)" >"$why"
      break
    fi
    alive=
    { read -r alive <"$progress"; } 2>/dev/null || true
    if [ -n "$new" ] || [ "$alive" != "$previous" ]; then
      previous=$alive
      last=${EPOCHREALTIME//[!0-9]/}
    elif ((${EPOCHREALTIME//[!0-9]/} - last >= stall * 1000000)); then
      echo "the guest showed no sign of progress for ${stall} s (console and job output silent)" >"$why"
      break
    fi
  done
  exec {sleeper}<&- {console_fd}<&- {errors_fd}<&-
  if [ -s "$why" ]; then
    kill "$pid" 2>/dev/null || true
    sleep 2
    kill -KILL "$pid" 2>/dev/null || true
    pkill -KILL -P "$pid" 2>/dev/null || true
  fi
}

# Proves KVM by booting the test kernel under it for a few seconds: the guest's init prints a
# marker and powers off. Prints "kvm" or "tcg", a tab and the reason.
#   vm_probe_kvm <qemu> <kernel-image> <initramfs>
vm_probe_kvm() {
  local qemu=$1 image=$2 initramfs=$3 limit=${DALVANE_VM_PROBE_TIMEOUT:-30}
  local dir status=0 start elapsed reason
  if ((vm_foreign)); then
    printf 'tcg\tan %s guest cannot run under KVM on this %s machine\n' "$vm_arch" "$vm_host_arch"
    return 0
  fi
  dir=$(mktemp -d "${TMPDIR:-/tmp}/dalvane-kvm-probe.XXXXXX")
  start=$(date +%s)
  # Silence is the time limit's to end (its reason names the limit); the watchdog is there for
  # qemu's KVM failure messages.
  vm_run_qemu "$dir/console" "$((limit + 10))" "$dir/none" 0 -- timeout -k 5 "$limit" "$qemu" \
    -accel kvm "${vm_kvm_args[@]}" -smp 1 -m 256 \
    -nographic -no-reboot -nodefaults -serial stdio -monitor none "${vm_machine_args[@]}" \
    -kernel "$image" -initrd "$initramfs" \
    -append "console=$vm_console quiet loglevel=3 panic=-1 dalvane.probe" || status=$?
  elapsed=$(($(date +%s) - start))
  if grep -qF "$vm_probe_marker" "$dir/console"; then
    printf 'kvm\ta probe boot under KVM reached the guest in %s s\n' "$elapsed"
  else
    if [ -n "$vm_watchdog_reason" ]; then
      reason=$vm_watchdog_reason
    elif ((status == 124)); then
      reason="a probe boot under KVM did not reach the guest within ${limit} s"
    else
      reason=$(grep -m1 -v '^\s*$' "$dir/console.err" || true)
      reason="a probe boot under KVM failed (qemu exit status $status${reason:+: $reason})"
    fi
    printf 'tcg\t%s\n' "$reason"
  fi
  rm -rf "$dir"
}
