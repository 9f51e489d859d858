"""The node's start-up as a whole process: the dalvane binary against a real roscore on a free port.

What the node prints while starting (language line, ROS lines, the calc_odom_from_speed warning),
how it reads its two parameters (absolute names, kinds, failures through the crash hook), what an
unreachable or silent master does, roslaunch's remapping arguments, colours, and the silent exit on
termination signals, and the two failures before the crash hook exists (a thread the runtime or
the termination handler cannot start).

Everything up to "ROS initialization finished." and the warning happens before the node starts
its tasks, so these checks hold whatever the tasks do afterwards. On a machine without CAN the CAN
handler ends the node right after start-up; the running node (its threads once start-up is done,
termination signals) is tested in the CAN suite, tests/vm/test_node_threads.py. Termination signals
are tested here while start-up is held in the middle of reading the parameters, which needs no CAN.
"""

from __future__ import annotations

import re
import signal

import node_threads
import pytest
from conftest import build_exe, registered_node, wait_until
from processes import assert_silent_exit
from ros_master import free_port

WARNING = ("Feature calc_odom_from_speed is still under development. "
           "Setting it true does nothing for now.")
GREEN, RESET = "\x1b[32m", "\x1b[0m"
EN = ["Setting language to en-US because LANG is not set", "",
      "Beginning ROS initialization...", "ROS initialization finished.", ""]
ZH = ["Setting language to zh-CN because LANG=zh_CN.UTF-8", "",
      "开始ROS初始化...", "ROS初始化完成。", ""]
GREEN_LINES = (0, 2, 3)  # the empty lines are written plain
ENDED_EARLY = EN[:3]  # "ROS initialization finished." never comes
CRASH_HEAD = "dalvane had a problem and crashed with reason: \n\n"
REPORT = re.compile(r'Generated report file at "([^"]+)"')
# What roscpp itself would print on the console (for instance while retrying a master).
ROSCONSOLE_LINE = re.compile(r"^(\x1b\[\d+m)?\[ ?(DEBUG|INFO|WARN|ERROR|FATAL)\]", re.MULTILINE)


def coloured(lines):
    return [GREEN + line + RESET if i in GREEN_LINES else line for i, line in enumerate(lines)]


def text_of(lines):
    return "".join(line + "\n" for line in lines)


def wait_started(node, lines, calc_odom_from_speed):
    """Waits for the complete start-up output and checks it: the exact lines on standard output,
    then on standard error the warning as the first line when the flag is set and never
    otherwise, and no console output of the ROS client library."""
    node.wait_stdout(text_of(lines))
    if calc_odom_from_speed:
        node.wait_stderr(WARNING + "\n")
    else:
        node.wait_quiet()  # whatever comes now comes from the tasks
    assert node.stdout().splitlines()[:len(lines)] == lines, node.report()
    stderr = node.stderr()
    if calc_odom_from_speed:
        assert stderr.startswith(WARNING + "\n"), node.report()
        assert stderr.count(WARNING) == 1, node.report()
    else:
        assert WARNING not in stderr, node.report()
    assert not ROSCONSOLE_LINE.search(node.stdout() + stderr), node.report()


def wait_registered(roscore, name, previous):
    """Waits until the master knows a node under name other than the one registered before;
    returns its URI."""
    def new_uri():
        uri = registered_node(roscore, name)
        return uri if uri not in (None, previous) else None
    return wait_until(new_uri, what=f"{name} registered with the master")


def assert_crashed(node, status, reason, stdout_lines):
    """Start-up ended through the crash hook with reason in the notice and in the report file.
    Returns the notice's reason line."""
    assert status == 1, node.report()
    assert node.stdout().splitlines() == stdout_lines, node.report()
    stderr = node.stderr()
    assert stderr.startswith(CRASH_HEAD), node.report()
    notice_reason = stderr[len(CRASH_HEAD):].split("\n", 1)[0]
    assert reason in notice_reason, node.report()
    report = REPORT.search(stderr)
    assert report, node.report()
    with open(report.group(1), encoding="utf-8") as file:
        assert reason in file.read()
    return notice_reason


# --- a normal start ------------------------------------------------------------------------------

@pytest.mark.parametrize("lang, calc, lines", [
    (None, False, EN),
    (None, True, EN),
    ("zh_CN.UTF-8", False, ZH),
    ("zh_CN.UTF-8", True, ZH),
], ids=["en", "en-calc-odom", "zh", "zh-calc-odom"])
def test_start_up_output(roscore, params, env, start_dalvane, lang, calc, lines):
    params(can_device="can0", calc_odom_from_speed=calc)
    previous = registered_node(roscore, "/dalvane")
    node = start_dalvane(env(LANG=lang))
    wait_started(node, lines, calc)
    wait_registered(roscore, "/dalvane", previous)


# The crash notice has its own rule (crash_report/notice.cpp): NO_COLOR wins there, and any
# non-empty CLICOLOR_FORCE, "0" too, colours it.
@pytest.mark.parametrize("colour_env, lines, notice_coloured", [
    ({"NO_COLOR": "1"}, EN, False),
    ({"CLICOLOR_FORCE": "1"}, coloured(EN), True),
    ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, coloured(EN), False),  # forcing wins on stdout
    ({"CLICOLOR_FORCE": "0"}, EN, True),  # and standard output is a file, not a terminal
], ids=["no-color", "force", "force-and-no-color", "force-0"])
def test_colours(params, env, start_dalvane, colour_env, lines, notice_coloured):
    # A device that exists nowhere: the node always ends with the crash notice, and both streams
    # are checked whole once it has ended, not at whatever point the notice has reached.
    params(can_device="dvnone0", calc_odom_from_speed=True)
    node = start_dalvane(env(**colour_env))
    wait_started(node, lines, True)  # the warning is never coloured
    assert node.wait() == 1, node.report()
    stdout, stderr = node.stdout(), node.stderr()
    assert stdout.startswith(text_of(lines)), node.report()
    if lines == EN:
        assert "\x1b" not in stdout, node.report()
    notice = stderr[len(WARNING) + 1:]
    assert "Failed to open CAN device dvnone0" in notice, node.report()
    if notice_coloured:
        assert notice.startswith("\x1b[31m" + CRASH_HEAD), node.report()
        assert notice.endswith(RESET) and notice.count("\x1b") == 2, node.report()
    else:
        assert notice.startswith(CRASH_HEAD) and "\x1b" not in notice, node.report()


def test_empty_can_device_is_read_as_a_value(params, env, start_dalvane):
    params(can_device="", calc_odom_from_speed=True)
    node = start_dalvane(env())
    wait_started(node, EN, True)


# --- parameters ----------------------------------------------------------------------------------

@pytest.mark.parametrize("values, reason", [
    ({"can_device": "can0"}, "Parameter [/dalvane/calc_odom_from_speed] is not set"),
    ({"calc_odom_from_speed": True}, "Parameter [/dalvane/can_device] is not set"),
    ({"can_device": "can0", "calc_odom_from_speed": "true"},
     "Parameter [/dalvane/calc_odom_from_speed] is not a boolean"),
    ({"can_device": "can0", "calc_odom_from_speed": 1},
     "Parameter [/dalvane/calc_odom_from_speed] is not a boolean"),
    ({"can_device": 0, "calc_odom_from_speed": False},
     "Parameter [/dalvane/can_device] is not a string"),
    ({"can_device": {"name": "can0"}, "calc_odom_from_speed": False},
     "Parameter [/dalvane/can_device] is not a string"),
    ({"can_device": "can0", "calc_odom_from_speed": False, "stop_on_shutdown": "true"},
     "Parameter [/dalvane/stop_on_shutdown] is not a boolean"),
    ({"can_device": "can0", "calc_odom_from_speed": False, "stop_on_shutdown": 1},
     "Parameter [/dalvane/stop_on_shutdown] is not a boolean"),
], ids=["calc-missing", "device-missing", "calc-text", "calc-int", "device-int", "device-dict",
        "stop-text", "stop-int"])
def test_parameter_error_is_fatal(params, env, run_dalvane, values, reason):
    params(**values)
    node, status = run_dalvane(env())
    assert assert_crashed(node, status, reason, ENDED_EARLY) == "RosError: " + reason


OPTIONAL_OK = {"publish_odom_tf": True, "odom_frame_id": "odom_a", "base_frame_id": "base_a",
               "pose_covariance_diagonal": [0.01, 0.01, 0, 0, 0, 0.05],
               "twist_covariance_diagonal": [0.1, 0.1, 1e6, 1e6, 1e6, 0.2],
               "publish_diagnostics": True, "publish_battery_state": False,
               "linear/x/max_acceleration": 0.8, "angular/z/max_velocity": 1.5,
               "cmd_vel_timeout": 0.5}


def invalid(key, value):
    return f"ROS parameter /dalvane/{key} value is invalid: {value}."


SIX = "(expected 6 finite, non-negative numbers)"


@pytest.mark.parametrize("values, reason", [
    ({"publish_odom_tf": "true"}, "RosError: Parameter [/dalvane/publish_odom_tf] is not a boolean"),
    ({"odom_frame_id": 1}, "RosError: Parameter [/dalvane/odom_frame_id] is not a string"),
    ({"base_frame_id": True}, "RosError: Parameter [/dalvane/base_frame_id] is not a string"),
    ({"pose_covariance_diagonal": "0 0 0 0 0 0"},
     "RosError: Parameter [/dalvane/pose_covariance_diagonal] is not a list of numbers"),
    ({"twist_covariance_diagonal": [0.1, 0.1, "0.1", 0.1, 0.1, 0.1]},
     "RosError: Parameter [/dalvane/twist_covariance_diagonal] is not a list of numbers"),
    ({"publish_diagnostics": 1}, "RosError: Parameter [/dalvane/publish_diagnostics] is not a boolean"),
    ({"publish_battery_state": "yes"},
     "RosError: Parameter [/dalvane/publish_battery_state] is not a boolean"),
    ({"pose_covariance_diagonal": [0.5] * 5},
     invalid("pose_covariance_diagonal", f"[0.5, 0.5, 0.5, 0.5, 0.5] {SIX}")),
    ({"pose_covariance_diagonal": [1] * 7},
     invalid("pose_covariance_diagonal", f"[1, 1, 1, 1, 1, 1, 1] {SIX}")),
    ({"twist_covariance_diagonal": []}, invalid("twist_covariance_diagonal", f"[] {SIX}")),
    ({"twist_covariance_diagonal": [0.1, 0.1, 0, 0, 0, -0.2]},
     invalid("twist_covariance_diagonal", f"[0.1, 0.1, 0, 0, 0, -0.2] {SIX}")),
    ({"twist_covariance_diagonal": [0.1, float("inf"), 0, 0, 0, 0.2]},
     invalid("twist_covariance_diagonal", f"[0.1, inf, 0, 0, 0, 0.2] {SIX}")),
    ({"odom_frame_id": ""}, invalid("odom_frame_id", "empty (a tf2 frame id must not be empty)")),
    ({"base_frame_id": "/base_link"},
     invalid("base_frame_id", "/base_link (a tf2 frame id must not begin with a slash)")),
    ({"odom_frame_id": "base_link"},
     invalid("base_frame_id", "base_link (the same as odom_frame_id)")),
    # The first problem in reading order ends start-up; the ones after it are never read.
    ({**OPTIONAL_OK, "odom_frame_id": 7, "publish_battery_state": "no"},
     "RosError: Parameter [/dalvane/odom_frame_id] is not a string"),
    # The speed limits, read last: a value of the wrong kind, a negative maximum, a minimum above
    # its maximum, a timeout that is no time.
    ({"linear/x/max_acceleration": True},
     invalid("linear/x/max_acceleration", "true (expected a number)")),
    ({"linear/y/max_velocity": -1}, invalid("linear/y/max_velocity",
                                            "-1 (a maximum must not be negative)")),
    ({"angular/z/max_velocity": 1, "angular/z/min_velocity": 2},
     invalid("angular/z/min_velocity", "2 (above max_velocity 1)")),
    ({"cmd_vel_timeout": 0}, invalid("cmd_vel_timeout", "0 (expected a number of seconds above 0)")),
], ids=["tf-text", "odom-frame-int", "base-frame-bool", "pose-cov-text", "twist-cov-with-text",
        "diagnostics-int", "battery-text", "pose-cov-5", "pose-cov-7", "twist-cov-empty",
        "twist-cov-negative", "twist-cov-inf", "odom-frame-empty", "base-frame-slash",
        "same-frames", "first-wins", "limit-bool", "limit-negative", "limit-min-above-max",
        "timeout-zero"])
def test_optional_parameter_error_is_fatal(params, env, run_dalvane, values, reason):
    params(can_device="can0", calc_odom_from_speed=False, **values)
    node, status = run_dalvane(env())
    assert assert_crashed(node, status, reason, ENDED_EARLY) == reason


def test_optional_parameters_are_read_after_the_required_ones(params, env, run_dalvane):
    params(calc_odom_from_speed=False, publish_odom_tf="wrong kind")
    node, status = run_dalvane(env())
    assert assert_crashed(node, status, "is not set", ENDED_EARLY) == (
        "RosError: Parameter [/dalvane/can_device] is not set")


def test_valid_optional_parameters_start_like_none(params, env, start_dalvane):
    params(can_device="can0", calc_odom_from_speed=True, **OPTIONAL_OK)
    node = start_dalvane(env())
    wait_started(node, EN, True)


def test_both_parameters_missing_reports_the_first_one_asked(params, env, run_dalvane):
    node, status = run_dalvane(env())
    notice_reason = assert_crashed(node, status, "is not set", ENDED_EARLY)
    assert notice_reason in (
        "RosError: Parameter [/dalvane/can_device] is not set",
        "RosError: Parameter [/dalvane/calc_odom_from_speed] is not set"), notice_reason


def test_parameter_error_notice_in_chinese(params, env, run_dalvane):
    params(can_device="can0")
    node, status = run_dalvane(env(LANG="zh_CN.UTF-8"))
    assert status == 1, node.report()
    assert node.stdout().splitlines() == ZH[:3], node.report()
    assert node.stderr().startswith(
        "dalvane 因为下列原因意外退出: \n\n"
        "RosError: Parameter [/dalvane/calc_odom_from_speed] is not set\n"), node.report()


# --- the master ----------------------------------------------------------------------------------

@pytest.mark.parametrize("make_uri, reason", [
    (lambda port: f"http://localhost:{port}/",
     "Failed to initialize ROS node: Unable to reach the ROS master at http://localhost:{port}/"),
    (lambda port: "not-a-master-uri",
     "Failed to initialize ROS node: Couldn't parse the master URI [not-a-master-uri]"),
], ids=["closed-port", "malformed"])
def test_unreachable_master_ends_start_up(env, run_dalvane, make_uri, reason):
    port = free_port()
    node, status = run_dalvane(env(ROS_MASTER_URI=make_uri(port)))
    notice_reason = assert_crashed(node, status, reason.format(port=port), ENDED_EARLY)
    assert notice_reason.startswith(reason.format(port=port)), notice_reason
    assert not ROSCONSOLE_LINE.search(node.stdout() + node.stderr()), node.report()


def test_master_that_never_answers_ends_start_up(params, env, holding_master, run_dalvane):
    params(can_device="can0", calc_odom_from_speed=False)
    front = holding_master(lambda method, args: method == "getPid")
    node, status = run_dalvane(env(ROS_MASTER_URI=front.uri))
    assert front.held.is_set()
    assert_crashed(node, status, f"Failed to initialize ROS node: The ROS master at {front.uri} "
                                 "did not answer within", ENDED_EARLY)


# --- termination signals -------------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_signal_during_start_up_ends_silently_with_255(params, env, holding_master, start_dalvane,
                                                       sig):
    params(can_device="can0", calc_odom_from_speed=True)
    # The master holds the node's first parameter read: the node waits in the middle of start-up.
    front = holding_master(lambda method, args: method == "getParam"
                           and str(args[1]).startswith("/dalvane/"))
    node = start_dalvane(env(ROS_MASTER_URI=front.uri))
    wait_until(front.held.is_set, what="the node's first parameter read")
    node.wait_stdout(text_of(ENDED_EARLY))
    node.wait_quiet()
    assert node.alive(), node.report()
    assert node.stdout().splitlines() == ENDED_EARLY and node.stderr() == "", node.report()
    # No thread takes the signal as an interruption, neither the one held in the call to the
    # master (an interrupted call would make the client library print an error line before the
    # process ends) nor the client library's own threads: every thread blocks them but the
    # watcher, which takes them in its wait (and shows them unblocked meanwhile).
    threads = node_threads.threads(node.proc.pid)
    assert threads.pop(node_threads.SIGNALS, None) == [0], threads
    # Start-up runs on the main thread, held here in the call to the master.
    assert node_threads.MAIN in threads, threads
    assert len(threads.get(node_threads.ROSCPP, [])) >= 2, threads
    wanted = sum(1 << (s - 1) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
    unblocked = {name: [hex(m) for m in masks if m & wanted != wanted]
                 for name, masks in threads.items()}
    assert not any(unblocked.values()), unblocked
    assert_silent_exit(node, sig)
    assert node.stdout().splitlines() == ENDED_EARLY and node.stderr() == "", node.report()


# --- roslaunch's remapping arguments --------------------------------------------------------------

def test_namespace_and_name_remapping_do_not_move_the_parameters(roscore, params, env, start_dalvane):
    # The parameters live at /dalvane; where a namespace or a new name would point, values of the
    # wrong kind would end the node if it read them.
    params(can_device="can0", calc_odom_from_speed=True)
    params(namespace="/robot1/dalvane", calc_odom_from_speed="wrong kind")
    params(namespace="/robot1/chassis", calc_odom_from_speed="wrong kind")
    previous = registered_node(roscore, "/robot1/chassis")
    before = registered_node(roscore, "/dalvane")
    node = start_dalvane(env(), "__ns:=/robot1", "__name:=chassis")
    wait_started(node, EN, True)
    wait_registered(roscore, "/robot1/chassis", previous)
    assert registered_node(roscore, "/dalvane") == before


@pytest.mark.parametrize("ns", ["/robot1", "robot1"])
def test_namespace_alone(roscore, params, env, start_dalvane, ns):
    params(can_device="can0", calc_odom_from_speed=False)
    params(namespace="/robot1/dalvane", calc_odom_from_speed=True)
    previous = registered_node(roscore, "/robot1/dalvane")
    node = start_dalvane(env(), f"__ns:={ns}")
    wait_started(node, EN, False)  # no warning: the flag came from /dalvane
    wait_registered(roscore, "/robot1/dalvane", previous)


def test_roslaunch_arguments(roscore, params, env, start_dalvane, tmp_path):
    # As roslaunch starts a node: its name, a log file, and the master on the command line, which
    # wins over the environment (here pointing at a closed port).
    params(can_device="can0", calc_odom_from_speed=True)
    previous = registered_node(roscore, "/dalvane")
    node = start_dalvane(env(ROS_MASTER_URI=f"http://localhost:{free_port()}/"),
                         "__name:=dalvane", f"__log:={tmp_path}/dalvane-1.log",
                         f"__master:={roscore.uri}")
    wait_started(node, EN, True)
    wait_registered(roscore, "/dalvane", previous)


def test_invalid_node_name_on_the_command_line(params, env, run_dalvane):
    params(can_device="can0", calc_odom_from_speed=False)
    node, status = run_dalvane(env(), "__name:=not/a/base/name")
    notice_reason = assert_crashed(node, status, "not/a/base/name", ENDED_EARLY)
    assert notice_reason.startswith("Failed to initialize ROS node: "), notice_reason


# The node's own entry point with one thread creation failing as the kernel fails it (EAGAIN):
# the termination handler's watcher thread, the first the node starts.
@pytest.mark.parametrize("fails, message", [
    ("watcher", "Error setting Ctrl-C handler"),
])
def test_a_thread_that_cannot_be_started_ends_start_up_with_101(params, env, start, tmp_path,
                                                                fails, message):
    params(can_device="dvnone0", calc_odom_from_speed=False)
    node = start([build_exe("startup_thread_probe"), fails], env(), name=fails)
    assert node.wait() == 101, node.report()
    # Before the language line: nothing ran after the failure, and no crash report was written.
    assert node.stdout() == "", node.report()
    assert node.stderr() == f"{message}: Resource temporarily unavailable\n", node.report()
    assert list(tmp_path.glob("report-*.toml")) == [], node.report()
