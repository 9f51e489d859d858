"""The node's threads by name, as /proc/<pid>/task/*/comm shows them: the one list the tests that
check them read. When the node's threads change, change this list."""

import re
from pathlib import Path
from typing import Dict, List

MAIN = "dalvane"  # the main thread keeps the program's name
BEAT = "dv-beat"  # the CAN link: read, apply, decide, send, every 10 ms
SIGNALS = "dv-signals"  # takes the termination signals (sigwaitinfo) until start-up is done
ROSCPP = "roscpp"  # roscpp's own threads, named when the node starts them
CONSOLE = "dv-console"  # writes the node's console lines and ROS log records
# Threads that do start-up's work and end with it: none of them may be left once it is done.
# Start-up runs on the main thread, which then publishes the topics and takes the signals.
START_UP = (SIGNALS,)
# Every thread a node that has started may have.
RUNNING = (MAIN, BEAT, CONSOLE, ROSCPP)


def threads(pid: int) -> Dict[str, List[int]]:
    """Each thread name of the process with the blocked-signal mask of every thread of that name
    (bit n - 1 for signal n)."""
    found: Dict[str, List[int]] = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            status = (task / "status").read_text()
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        mask = re.search(r"^SigBlk:\s*([0-9a-f]+)$", status, re.MULTILINE)
        found.setdefault(name, []).append(int(mask.group(1), 16))
    return found
