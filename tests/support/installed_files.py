"""What a package's install leaves on the machine: the paths under the folders it may touch,
without the package managers' and systemd's own records, and the processes running from its
executables."""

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
