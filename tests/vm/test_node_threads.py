"""The running node as a process, on vcan with a real roscore: it keeps running until a termination
signal ends it, silently, with status 255; once start-up is done its threads are the main thread,
the beat, the console writer and roscpp's, and no start-up thread is left, the signal watcher
included (tests/support/node_threads.py lists them); and every thread blocks the termination
signals: the main thread takes them from a signalfd."""

import signal
import time
import xmlrpc.client

import node_threads
import pytest
from chassis import NO_MESSAGE
from conftest import CALLER, assert_running, wait_until
from processes import assert_silent_exit

TERMINATION = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@pytest.mark.parametrize("sig", TERMINATION, ids=lambda s: s.name)
def test_the_node_keeps_running_with_its_threads_until_a_signal(roscore, start_node, sig):
    node = start_node()
    master = xmlrpc.client.ServerProxy(roscore.uri)

    def registered():
        code, _, uri = master.lookupNode(CALLER, "/dalvane")
        return uri if code == 1 else None
    uri = wait_until(registered, what="/dalvane registered with the master")
    # It is the node itself that answers under that name.
    _, _, pid = xmlrpc.client.ServerProxy(uri).getPid(CALLER)
    assert pid == node.proc.pid

    end = time.monotonic() + 5.0
    while time.monotonic() < end:
        assert_running(node)
        time.sleep(0.1)
    threads = node_threads.threads(node.proc.pid)
    assert node_threads.BEAT in threads and node_threads.CONSOLE in threads, threads
    left = [name for name in node_threads.START_UP if name in threads]
    assert left == [], f"start-up threads left: {left} in {threads}"
    unknown = set(threads) - set(node_threads.RUNNING)
    assert not unknown, f"threads not in node_threads.RUNNING: {unknown} in {threads}"
    # No thread waits for them with a mask that lets them through: the signalfd reads them blocked.
    wanted = sum(1 << (s - 1) for s in TERMINATION)
    unblocked = {name: [hex(m) for m in masks if m & wanted != wanted]
                 for name, masks in threads.items()}
    assert not any(unblocked.values()), unblocked

    # Without a chassis the node warns every 3 s, each line with its time: the signal goes right
    # after one, so a line that follows it can only be new output after the signal.
    warnings = node.output().count(NO_MESSAGE)
    wait_until(lambda: node.output().count(NO_MESSAGE) > warnings, what="the next warning")
    assert_silent_exit(node, sig)
