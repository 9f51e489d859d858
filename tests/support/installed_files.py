"""What a package's install leaves on the machine: the paths under the folders it may touch,
without the package managers' and systemd's own records, the processes running from its
executables, and where this release's packages put their systemd units."""

import os
from pathlib import Path
from typing import Iterable, List, Set


def snapshot(watched: Iterable[str], not_the_packages: Iterable[str]) -> Set[str]:
    """Every file and folder under `watched`, but those under `not_the_packages`."""
    skipped = tuple(not_the_packages)
    paths = set()
    for top in watched:
        for here, dirs, files in os.walk(top):
            if here.startswith(skipped):
                dirs[:] = []
                continue
            paths.update(os.path.join(here, name) for name in dirs + files
                         if not os.path.join(here, name).startswith(skipped))
    return paths


def running_from(exe: str) -> List[int]:
    """Processes whose executable is exe."""
    pids = []
    for proc in Path("/proc").glob("[0-9]*"):
        try:
            if os.readlink(proc / "exe") == exe:
                pids.append(int(proc.name))
        except OSError:
            pass
    return pids


def unit_dir() -> Path:
    """/usr/lib/systemd/system from Debian 13 on, /lib/systemd/system before: each release's
    debhelper installs units there, and dpkg lists a file by the path its package ships it at (on
    Debian 13, /lib is an alias of /usr/lib)."""
    major = Path("/etc/debian_version").read_text().strip().split(".")[0]
    assert major.isdigit(), "not a Debian release: /etc/debian_version says %s" % major
    return Path("/usr/lib/systemd/system" if int(major) >= 13 else "/lib/systemd/system")
