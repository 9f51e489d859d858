"""dalvane_doctor against real set-ups: vcan interfaces up, down or missing, the chassis simulator
as a healthy chassis or held by its remote controller, the test VM's SJA1000 controller pair, a real
roscore with good, missing and invalid parameters, and no master at all. Each set-up's lines, verdict
and exit status are checked as the doctor prints them; and candump proves it sends nothing."""

import json
import re
import subprocess
import xmlrpc.client

import pytest
from chassis import HEARTBEAT_UNBOUND, MODEL, NUMBER, ident
from conftest import DEADLINE, build_exe
from ros_master import free_port

CALLER = "/test_doctor"


class Setup:
    """What one table row needs: the vcan, the master, the simulator, the controller pair."""

    def __init__(self, request, vcan, roscore, spawn, candump):
        self.request, self.vcan, self.roscore = request, vcan, roscore
        self.spawn, self.candump = spawn, candump
        self.master = xmlrpc.client.ServerProxy(roscore.uri)
        self.env = roscore.env(LANG="C", NO_COLOR="1")
        self.args: list[str] = []
        self.device = vcan
        self.params(can_device=vcan, calc_odom_from_speed=False)
        for optional in ("odom_frame_id", "kinematic_model_file"):
            self.master.deleteParam(CALLER, f"/dalvane/{optional}")

    def params(self, **values):
        for key, value in values.items():
            code, message, _ = self.master.setParam(CALLER, f"/dalvane/{key}", value)
            assert code == 1, message

    def delete_param(self, key):
        code, message, _ = self.master.deleteParam(CALLER, f"/dalvane/{key}")
        assert code == 1, message

    def chassis(self, *args, device=None):
        """The simulator talking on the bus before the doctor starts listening."""
        device = device or self.device
        bus = self.candump(device)
        process = self.spawn([build_exe("dalvane_chassis_sim"), "--device", device, "--model",
                              str(MODEL), "--number", "0x%X" % NUMBER, "--status-interval", "0",
                              *args], name="chassis_sim")
        bus.wait_for_frame(HEARTBEAT_UNBOUND)
        return process

    def controller_pair(self):
        """The doctor on the first controller, the chassis on the second."""
        pair = self.request.getfixturevalue("can_pair")
        self.device = pair[0]
        self.params(can_device=pair[0])
        self.chassis(device=pair[1])
        self.args += ["--device", pair[0]]


def missing_interface(s):
    s.args += ["--device", "dvmissing0", "--listen", "0"]


def chinese(s):
    missing_interface(s)
    s.env["LANG"] = "zh_CN.UTF-8"


def interface_down(s):
    subprocess.run(["ip", "link", "set", s.vcan, "down"], check=True)
    s.args += ["--listen", "0"]


def no_chassis(s):
    s.args += ["--listen", "2"]


def remote_controller(s):
    s.chassis("--hold-remote")


def healthy(s):
    s.chassis("--battery-voltage", "25.2")  # no --device: the node's can_device names the vcan


def no_master(s):
    s.env["ROS_MASTER_URI"] = f"http://localhost:{free_port()}/"
    s.args += ["--device", s.vcan, "--listen", "0"]


def stale_registration(s):
    """A /dalvane registration left by a node that has ended: its XML-RPC port is closed."""
    uri = f"http://127.0.0.1:{free_port()}/"
    code, message, _ = s.master.registerPublisher("/dalvane", "/doctor_stale", "std_msgs/String",
                                                  uri)
    assert code == 1, message
    s.request.addfinalizer(lambda: s.master.unregisterPublisher("/dalvane", "/doctor_stale", uri))
    s.args += ["--device", s.vcan, "--listen", "0"]


def missing_param(s):
    s.delete_param("calc_odom_from_speed")
    s.args += ["--listen", "0"]


def invalid_param(s):
    s.params(odom_frame_id="/odom")
    s.args += ["--listen", "0"]


class Absent(str):
    """A pattern no line may match."""


CASES = [
    pytest.param(missing_interface, 1, [
        r"^FAIL interface: dvmissing0 does not exist; CAN interfaces here: .*\b{vcan}\b",
        r"^Verdict: FAIL, 1 failed",
    ], id="missing-interface"),
    pytest.param(chinese, 1, [
        r"^FAIL 接口: dvmissing0 不存在；本机的CAN接口: .*\b{vcan}\b",
        r"^结论: FAIL",
    ], id="missing-interface-zh"),
    pytest.param(interface_down, 1, [
        r"^FAIL interface: {vcan}: vcan \(virtual, no hardware\), down Fix: Bring it up: "
        r"sudo ip link set {vcan} up$",
        r"^Verdict: FAIL, 1 failed",
    ], id="interface-down"),
    pytest.param(no_chassis, 1, [
        r"^OK   interface: {vcan}: vcan \(virtual, no hardware\), up$",
        r"^FAIL frames: no frame in 2 s Fix: Switch the chassis on",
        r"^OK   parameters: can_device {vcan}, calc_odom_from_speed false$",
        r"^Verdict: FAIL, 1 failed",
    ], id="no-chassis"),
    pytest.param(remote_controller, 0, [
        r"^OK   chassis: heartbeat from Rover-D19 0x5, number 0xC3$",
        r"^WARN control mode: RemoteControl, brake released Fix: The remote controller holds",
        r"^Verdict: WARN, 1 warned",
    ], id="remote-controller"),
    pytest.param(healthy, 0, [
        r"^OK   interface: {vcan}: vcan",
        r"^OK   frames: \d+ frames in 3 s$",
        r"^OK   chassis: heartbeat from Rover-D19 0x5, number 0xC3$",
        r"^OK   bound: not bound \(the node binds it when it starts\)$",
        r"^OK   control mode: Standby, brake released$",
        r"^OK   battery: 25.2 V$",
        r"^OK   chassis errors: none$",
        r"^OK   bus errors: no error frames$",
        r"^OK   ROS master: http://localhost:\d+/ answers$",
        r"^OK   node: no /dalvane registered$",
        r"^Verdict: OK, nothing found",
    ], id="healthy-chassis"),
    pytest.param(lambda s: s.controller_pair(), 0, [
        r"^OK   interface: {device}: CAN controller, driver kvaser_pci, up$",
        r"^OK   controller: 500 kbit/s, sample point \d+\.\d%$",
        r"^OK   controller state: ERROR-ACTIVE, transmit errors \d+, receive errors \d+$",
        r"^OK   bus-off recovery: automatic, restart-ms 100$",
        r"^OK   transmit queue: \d+ frames$",
        r"^OK   chassis: heartbeat from Rover-D19 0x5, number 0xC3$",
        # An emulated controller on a loaded host can overflow its receive buffer before the guest
        # reads it; the doctor must then name that, and nothing else may warn.
        r"^(OK   bus errors: no error frames|WARN bus errors: \d+ error frames: "
        r"ControllerProblem\(ReceiveBufferOverflow\) Fix: The controller's receive buffer)",
        Absent(r"^(WARN (?!bus errors)|FAIL)"),
        r"^Verdict: (OK, nothing found|WARN, 1 warned)",
    ], id="controller-pair", marks=pytest.mark.can_controllers),
    pytest.param(no_master, 1, [
        r"^OK   interface: {vcan}",
        r"^FAIL ROS master: .*localhost.* Fix: Start roscore",
        r"^Verdict: FAIL, 1 failed",
    ], id="no-ros-master"),
    pytest.param(stale_registration, 0, [
        r"^OK   node: a stale registration of /dalvane \(http://127\.0\.0\.1:\d+/\): it does not "
        r"answer \(.*refused.*\), so the node has ended$",
        Absent(r"already running"),
        r"^Verdict: OK, nothing found",
    ], id="stale-registration"),
    pytest.param(missing_param, 1, [
        r"^FAIL parameters: .*/dalvane/calc_odom_from_speed.* Fix: Set the node's parameters",
        r"^Verdict: FAIL, 1 failed",
    ], id="missing-parameter"),
    pytest.param(invalid_param, 1, [
        r"^FAIL parameters: ROS parameter /dalvane/odom_frame_id value is invalid: /odom \(a tf2 "
        r"frame id must not begin with a slash\)\. Fix: Correct the value",
        r"^Verdict: FAIL, 1 failed",
    ], id="invalid-parameter"),
]


@pytest.fixture
def setup(request, vcan, roscore, spawn, candump):
    return Setup(request, vcan, roscore, spawn, candump)


def run_doctor(args, env):
    return subprocess.run([build_exe("dalvane_doctor"), *args], env=env, capture_output=True,
                          text=True, timeout=DEADLINE * 2)


@pytest.mark.parametrize("arrange, status, expected", CASES)
def test_doctor_lines_verdict_and_status(setup, arrange, status, expected):
    arrange(setup)
    done = run_doctor(setup.args, setup.env)
    report = f"exit {done.returncode}\n--- stdout:\n{done.stdout}\n--- stderr:\n{done.stderr}"
    lines = done.stdout.splitlines()
    for pattern in expected:
        wanted = pattern.format(vcan=re.escape(setup.vcan), device=re.escape(setup.device))
        matched = [line for line in lines if re.search(wanted, line)]
        if isinstance(pattern, Absent):
            assert not matched, f"lines match {wanted}: {matched}\n{report}"
        else:
            assert matched, f"no line matches {wanted}\n{report}"
    assert lines[-1].startswith(("Verdict: ", "结论: ")), report
    assert done.returncode == status, report


def test_json_document_holds_the_same_checks(setup):
    healthy(setup)
    text = run_doctor([*setup.args, "--json"], setup.env)
    lines = run_doctor(setup.args, setup.env)
    assert text.returncode == 0 and lines.returncode == 0, text.stdout + text.stderr
    doc = json.loads(text.stdout)
    assert doc["device"] == setup.vcan and doc["verdict"] == "OK" and doc["failures"] == 0
    checks = {check["check"]: check for check in doc["checks"]}
    # The same checks, in the same order, as the lines.
    printed = [line for line in lines.stdout.splitlines() if not line.startswith("Verdict")]
    assert len(printed) == len(doc["checks"]), lines.stdout
    assert checks["chassis"]["details"] == {"model": 5, "number": 0xC3, "known": True,
                                            "name": "Rover-D19", "frames":
                                            checks["chassis"]["details"]["frames"],
                                            "heartbeats": checks["chassis"]["details"]["heartbeats"]}
    assert checks["chassis"]["details"]["heartbeats"] > 0
    assert checks["bound"]["details"]["bound"] is False
    assert checks["control-mode"]["details"] == {"mode": "Standby", "brake": False, "alarm": False}
    assert checks["battery"]["details"]["voltage"] == pytest.approx(25.2)
    assert checks["parameters"]["details"] == {"can_device": setup.vcan,
                                               "calc_odom_from_speed": False}
    assert all(check["status"] == "OK" and check["fix"] is None for check in doc["checks"])


def test_doctor_sends_nothing_on_the_bus(setup, bus_on):
    # An empty bus: candump must see nothing at all while the doctor listens. A marker sent after
    # the doctor ended is captured after anything it sent.
    bus = bus_on(setup.vcan)
    quiet = run_doctor(["--listen", "2"], setup.env)
    assert "FAIL frames: no frame in 2 s" in quiet.stdout, quiet.stdout + quiet.stderr
    quiet_until = bus.marker()
    assert bus.frames(until=quiet_until) == [], bus.dump.lines()

    # With a chassis: only its own reports (types 0xB0 and up), no bind request, control frame or
    # speed command, and it stays unbound.
    chassis = setup.chassis("--verbose")
    heard = run_doctor(["--listen", "2"], setup.env)
    assert "OK   bound: not bound" in heard.stdout, heard.stdout + heard.stderr
    heard_until = bus.marker()
    assert "\nrx " not in "\n" + chassis.stdout(), chassis.stdout()[-2000:]
    frames = [f for _, f in bus.frames(until=heard_until)]
    foreign = [f for f in frames if not f.startswith(ident(0xB0)[:6]) or int(f[6:8], 16) < 0xB0]
    assert foreign == [], foreign[:5]
    assert len(frames) > 0
