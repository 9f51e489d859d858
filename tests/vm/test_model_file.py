"""The optional /dalvane/kinematic_model_file: the whole node against a real roscore on vcan, with a
heartbeat from cansend confirming a chassis of model 5 (default TwoWheelDifferential)."""
import pytest
from chassis import DEFAULT_MODEL, HEARTBEAT_UNBOUND, READY
from conftest import DEADLINE, cansend, wait_until


def trying(path):
    return f"Due to ros param settings, trying to read user provided kinematic model from {path}."


def overriding(model):
    return f"Overriding default kinematic model with user provided kinematic model:\n{model}\n"


@pytest.fixture
def start_node(start_node, vcan):
    """The suite's node, with the model file parameter given or not, and a heartbeat sent."""
    def start(model_file=None):
        params = {} if model_file is None else {"kinematic_model_file": str(model_file)}
        node = start_node(**params)
        cansend(vcan, HEARTBEAT_UNBOUND)
        return node
    return start


def ended(node, timeout=DEADLINE):
    wait_until(lambda: node.proc.poll() is not None, timeout, what="the node to end")
    return node.proc.returncode


@pytest.mark.parametrize("text, printed", [
    ('{"FourWheelMecanum":{"wheel_spacing_left_right":0.468,"wheel_spacing_front_back":0.412}}',
     '{"FourWheelMecanum":{"wheel_spacing_left_right":0.468,"wheel_spacing_front_back":0.412}}'),
    ('\n  {"DeltaThreeWheelOmni": {"track_width": 1}}\n',
     '{"DeltaThreeWheelOmni":{"track_width":1.0}}'),
])
def test_a_valid_file_replaces_the_default_model(start_node, tmp_path, text, printed):
    path = tmp_path / "model.json"
    path.write_text(text)
    node = start_node(path)
    out = node.wait_output(overriding(printed))
    # Inside the confirmation: after the default model and the ready line, in this order.
    assert out.index(DEFAULT_MODEL) < out.index(READY) < out.index(trying(path)) \
        < out.index(overriding(printed))
    assert node.proc.poll() is None, node.output()[-3000:]


def test_without_the_parameter_the_default_model_stays(start_node):
    node = start_node()
    out = node.wait_output(READY)
    assert DEFAULT_MODEL in out and "user provided kinematic model" not in out
    assert node.proc.poll() is None


def test_four_wheel_omni_has_no_odometry_and_ends_the_node(start_node, tmp_path):
    path = tmp_path / "omni.json"
    path.write_text('{"FourWheelOmni":{}}')
    node = start_node(path)
    assert ended(node) == 1
    assert overriding('{"FourWheelOmni":{}}') in node.output()
    assert "crashed with reason: \n\nNot implemented\n" in node.stderr()


@pytest.mark.parametrize("name, text, detail", [
    ("unknown-kind", '{"Hovercraft":{"wheel_spacing_left_right":0.4}}', "Hovercraft"),
    ("missing-field", '{"Ackerman":{"wheel_spacing_left_right":0.5}}', "wheel_spacing_front_back"),
    ("trailing-text", '{"TwoWheelDifferential":{"wheel_spacing_left_right":0.3}} x', "Invalid conf file"),
    ("unreadable", None, "No such file or directory"),
])
def test_an_invalid_or_unreadable_file_ends_the_node_with_its_reason(start_node, tmp_path, name,
                                                                      text, detail):
    path = tmp_path / f"{name}.json"
    if text is not None:
        path.write_text(text)
    node = start_node(path)
    assert ended(node) == 1
    notice = node.stderr()
    reason = f"Failed to load config file {path}. Reason: "
    assert reason in notice and detail in notice[notice.index(reason):], notice[-2000:]
    assert "Overriding default kinematic model" not in node.output()
