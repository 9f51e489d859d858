# shellcheck shell=bash disable=SC2034
# Shared settings and helpers of the test VM scripts (sourced, not run).
# The VM runs Debian's stock kernel, unpacked (never installed) into a cache that survives runs.

vm_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
vm_dir=${DALVANE_VM_DIR:-$vm_repo/.vm}

# Loaded by the guest in this order: no modules.dep in the initramfs, so dependencies come first.
vm_modules=(
  virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
  netfs fscache 9pnet 9pnet_virtio 9p overlay
  can can-raw can-dev vcan
)

vm_die() {
  echo "vm: $*" >&2
  exit 1
}

vm_log() {
  echo "vm: $*" >&2
}

# Runs "$@" while holding the cache lock, so concurrent runs don't fetch or build the same files.
vm_locked() {
  mkdir -p "$vm_dir"
  (
    flock -w 900 9 || vm_die "timed out waiting for the lock on $vm_dir"
    "$@"
  ) 9>"$vm_dir/.lock"
}

vm_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
