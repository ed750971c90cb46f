"""Two processes: a device node serving its store, and this interpreter's node opening
it as a submodule of proxies."""
import itertools
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import velto
import velto_sim
from conftest import wait_until

names = (f"remote{i}" for i in itertools.count())
INTERPRETER_ID = 2


@pytest.fixture
def opened(device):
    velto_sim.testkit.set_time_limits(10, 3600, 5)
    velto.setup_local_node(device.pull, device.publish, INTERPRETER_ID)
    name = next(names)
    velto.open_remote_node(1, name)
    yield getattr(velto, name), name
    velto_sim.testkit.set_time_limits(10, 3600, 1)


def test_controller_answers_and_content_follows_the_store(device, opened):
    store, name = opened
    assert store.is_open()
    assert store.__doc__ == "Automatically generated submodule."
    controller = store.DeviceController
    assert controller.__trelk_proxy_object__ is True
    assert controller.get_unopened_devices() == []
    assert controller.get_opened_devices() == []
    start = time.monotonic()
    assert controller.close_device("board") is None
    with pytest.raises(RuntimeError, match="^Device builder missing for: NoSuchKit$"):
        controller.open_device(velto.device.DeviceInfo("S", 1, 2, 0, "NoSuchKit"), "board")
    assert time.monotonic() - start < 2  # the served error ends the call at once

    device("insert", "Second")
    assert wait_until(lambda: hasattr(store, "Second"))
    assert store.Second.add(1, 2) == 3
    device("erase", "Second")
    assert wait_until(lambda: not hasattr(store, "Second"))

    with pytest.raises(RuntimeError, match="Remote store id = 1 already bound!"):
        velto.open_remote_node(1, next(names))
    velto.close_remote_node(name)
    assert not hasattr(velto, name)


def test_members_methods_and_sub_objects(opened):
    store, _ = opened
    sample = store.Sample
    Array2Int8 = velto.util.tensor.Array2Int8
    assert sample.count == 0 and sample.label == ""
    sample.count = 5
    sample.label = "abc"
    sample.weights = Array2Int8(-2, 2, 3)
    sample.origin = velto.Vec2_unsigned_int(3, 40)
    sample.mirror = velto.Vec2_bool(True, False)

    weights = sample.weights
    assert isinstance(weights, Array2Int8)
    assert (weights.dimensions, weights.offsets, weights.values) == ([2, 3], [3, 1], [-2] * 6)
    assert str(sample.origin) == "(3,40)" and str(sample.mirror) == "(1,0)"
    assert (sample.count, sample.label) == (5, "abc")
    weights.values = [1]  # a detached copy
    assert sample.weights.values == [-2] * 6

    for bad in ([[1, 2], [3, 4]], {"values": [1]}, velto.Vec2_int(1, 2)):
        with pytest.raises(TypeError):
            sample.weights = bad

    assert sample.add(1, 2) == 8
    assert sample.describe("x-") == "x-abc"
    with pytest.raises(RuntimeError, match="^sample failure$"):
        sample.fail()
    with pytest.raises(TypeError):
        sample.add(1, b=2)

    inner = sample.get_inner()
    assert inner.__trelk_proxy_object__ is True
    inner.value = 7
    assert inner.value == 7 and sample.inner.value == 7
    assert inner.scaled(3) == 21
    assert sample.get_store_reference()[0] == 1


def test_time_limits_closure_and_stale_proxies(device, opened):
    store, name = opened
    sample = store.Sample
    is_open = store.is_open
    velto_sim.testkit.set_time_limits(0.3, 0.3, 0.3)

    with pytest.raises(RuntimeError, match="^Store with ID: 7 timed out on content request$"):
        velto.open_remote_node(7, "never")
    assert not hasattr(velto, "never")

    device.stop()
    assert wait_until(lambda: not is_open())
    # A closed store fails a call at once, whatever the time limit.
    velto_sim.testkit.set_time_limits(60, 60, 60)
    for action in (lambda: sample.count, lambda: sample.add(1, 2)):
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^Store with ID: 1 (has closed|is unreachable: the connection to .* was lost)$"):
            action()
        assert time.monotonic() - start < 1

    # A new interpreter node: what the old one made refuses clearly.
    velto.setup_local_node("ipc:///nonexistent-velto-test/a", "ipc:///nonexistent-velto-test/b", INTERPRETER_ID)
    with pytest.raises(RuntimeError, match="no longer exists"):
        sample.count = 1
    with pytest.raises(RuntimeError, match="no longer exists"):
        is_open()


def test_whole_values(device, opened):
    store, _ = opened
    device("rates", "Rates")
    assert wait_until(lambda: hasattr(store, "Rates"))
    rates = store.Rates
    assert type(rates).__name__ == "__Remote__Property__std_vector_double__"
    assert not hasattr(rates, "__trelk_proxy_object__")
    assert rates.get() == [1.5, -2.5]
    rates.set([3.0])
    assert rates.get() == [3.0]
    # A getter returning a whole value gives the same kind of handle, along the path.
    sample_rates = store.Sample.get_rates()
    sample_rates.set([0.5, 0.25])
    assert sample_rates.get() == [0.5, 0.25] and store.Sample.rates == [0.5, 0.25]


def test_element_without_rule(device, opened, capfd):
    store, name = opened
    device("orphan", "Orphan")
    device("insert", "After")
    # The update naming an element without rule is reported; the node goes on.
    assert wait_until(lambda: hasattr(store, "After"))
    assert not hasattr(store, "Orphan")
    assert "No remote binding rule has been provided for element type: testkit::Orphan" in capfd.readouterr().err
    velto.close_remote_node(name)
    with pytest.raises(RuntimeError) as error:
        velto.open_remote_node(1, "with_orphan")
    assert str(error.value) == "No remote binding rule has been provided for element type: testkit::Orphan"
    assert not hasattr(velto, "with_orphan")
    device("erase", "Orphan")
    velto.open_remote_node(1, "with_orphan")
    assert velto.with_orphan.After.add(0, 0) == 0


@pytest.mark.parametrize("call, text", [
    (lambda: velto.open_remote_node(INTERPRETER_ID, "own"), "Trying to load local store as remote!"),
    (lambda: velto.open_remote_node(1, "setup_local_node"), "Trying to use an already taken remote store name!"),
    (lambda: velto.close_remote_node("setup_local_node"), "Specified submodule is not a remote store proxy!"),
    (lambda: velto.close_remote_node("no_such_name"), "Specified name doesen't exists!"),
])
def test_refusals(opened, call, text):
    with pytest.raises(RuntimeError) as error:
        call()
    assert str(error.value) == text


# What a proxy refuses before anything is sent: the error, and a text it holds (for a
# failed conversion, the signature the binding library lists, its proxy classes' module
# said as "proxies": a class stays in the module of the opening that first made it).
@pytest.mark.parametrize("action, error, text", [
    (lambda s: setattr(s.Sample, "origin", None), RuntimeError, None),
    (lambda s: setattr(s.Sample, "count", "five"), TypeError,
     "(arg0: proxies.__Remote__testkit::Sample__, arg1: int) -> None"),
    (lambda s: s.Sample.add(None, 2), TypeError,
     "(self: proxies.__Remote__testkit::Sample__, arg0: int, arg1: int) -> int"),
    (lambda s: s.Sample.describe(7), TypeError,
     "(self: proxies.__Remote__testkit::Sample__, arg0: str) -> str"),
    (lambda s: s.DeviceController.open_device(None, "board"), RuntimeError, None),
    (lambda s: s.Rates.set(None), TypeError, "(self: proxies.__Remote__Property__std_vector_double__, arg0: "
     "List[float]) -> None"),
    (lambda s: s.Rates.set(["x"]), TypeError, "arg0: List[float]) -> None"),
])
def test_proxy_refusals(device, opened, action, error, text):
    store, _ = opened
    device("rates", "Rates")
    assert wait_until(lambda: hasattr(store, "Rates"))
    with pytest.raises(error) as raised:
        action(store)
    if text is None:
        assert str(raised.value) == ""
    else:
        assert text in re.sub(r"[\w.]+\.__Remote__", "proxies.__Remote__", str(raised.value))
    assert store.Sample.count == 0 and store.Rates.get() == [1.5, -2.5]


def test_proxies_keep_the_rules_a_set_is_not_answered_for(device, opened):
    """A set is not answered: what the value's rules refuse (a member's rule, the value
    type's, an applied getter's) the proxy refuses before sending, raising as a local set
    would, and the device keeps what it held; what only the device can refuse (the whole
    record's rule over one of its members) is logged by the device node, naming the element
    and the member, and every such refusal is counted."""
    store, _ = opened
    device("guarded", "Guarded")
    assert wait_until(lambda: hasattr(store, "Guarded"))
    guarded = store.Guarded
    window = guarded.get_window()
    with pytest.raises(ValueError, match="^the width is even, not 3$"):
        window.width = 3
    local = velto_sim.testkit.Window()
    with pytest.raises(ValueError, match="^the width is even, not 3$"):
        local.width = 3
    table = guarded.get_table()
    for refused in ([], [1.0], [1.0] * 3):
        with pytest.raises(ValueError, match=f"^the table holds 2 rates, not {len(refused)}$"):
            table.set(refused)
    assert table.get() == [0.0, 0.0] and guarded.writes() == 0
    table.set([1.0, 2.0])
    assert table.get() == [1.0, 2.0] and guarded.writes() == 1
    window.width = 4
    assert guarded.window.width == 4
    assert not [line for line in device.seen if "dropped" in line], device.seen

    # Only the device holds the whole record: a low above its high is refused there, and told
    # on its standard error with the element and the member; two within the log's second are
    # counted.
    window.low = 9
    window.low = 8
    assert guarded.window.low == 0
    told = 'message of kind 2 dropped: set of getWindow.low of element "Guarded" (testkit::Guarded) refused: ' \
           "low lies above high"
    assert wait_until(lambda: any(told in line for line in device.seen), 30), device.seen
    assert wait_until(lambda: any("1 more messages dropped since the last such line" in line for line in device.seen),
                      30), device.seen


def test_every_rule_makes_its_proxy_class():
    """Every remote rule builds its proxy class without a peer (they are otherwise made only
    when a node serving the type is opened), in a process of its own: the classes are made
    once a process."""
    script = os.path.join(os.path.dirname(__file__), "helpers", "proxy_surface.py")
    lines = subprocess.run([sys.executable, script], check=True, stdout=subprocess.PIPE, text=True,
                           timeout=120).stdout.splitlines()
    classes = [line.split()[1] for line in lines if line.startswith("class ")]
    proxies = [line.rsplit(" of ", 1)[1] for line in lines if line.startswith("proxy ")]
    assert "__Remote__testkit::Sample__" in classes and "__Remote__device::DeviceController__" in classes
    assert proxies and set(proxies) <= set(classes)
    functions = [line for line in lines if line.startswith(("  property", "  method")) and
                 not line.split()[1].startswith("__")]
    assert functions and all(" -> " in line for line in functions)


class Stop(Exception):
    pass


def calls_under_signals(sample, handler, seconds):
    """Calls `sample.add` for `seconds` while SIGALRM comes at 10 kHz to `handler`; the
    RuntimeErrors the calls raised."""
    failures = []
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
    try:
        end, count = time.monotonic() + seconds, 0
        while time.monotonic() < end:
            try:
                assert sample.add(count, 1) == count + 1
            except RuntimeError as error:
                failures.append(str(error))
            count += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return failures


def test_calls_go_on_through_a_signal_whose_handler_returns(opened):
    store, _ = opened
    caught = []
    assert calls_under_signals(store.Sample, lambda *_: caught.append(1), 3.0) == []
    assert caught


def test_a_signal_handler_that_raises_ends_the_calls_with_its_error(opened):
    store, _ = opened
    caught = []

    def handler(*_):
        caught.append(1)
        if len(caught) == 200:
            raise Stop()

    with pytest.raises(Stop):
        calls_under_signals(store.Sample, handler, 60.0)
    assert store.Sample.add(1, 2) == 3


SET_UP_UNDER_SIGNALS = """
import signal, sys, tempfile
import velto

failed = []
with tempfile.TemporaryDirectory() as directory:
    signal.signal(signal.SIGALRM, lambda *_: None)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    for i in range(int(sys.argv[1])):
        for set_up in (lambda: velto.setup_local_node(f"ipc://{directory}/pull", f"ipc://{directory}/publish", 2),
                       lambda: velto.VeltoNode(f"ipc://{directory}/p{i}", f"ipc://{directory}/q{i}", 1)):
            try:
                set_up()
            except Exception as error:
                failed.append(f"{type(error).__name__}: {error}")
    signal.setitimer(signal.ITIMER_REAL, 0)
print(len(failed), sorted(set(failed))[:5])
"""


def test_set_up_goes_on_through_a_signal_whose_handler_returns():
    """Nodes set up while SIGALRM comes every 0.2 ms to a handler that returns: each socket's
    options, binds, connects and endpoints are made again as its sends are (in a process of
    its own, which replaces its local node thousands of times)."""
    result = subprocess.run([sys.executable, "-c", SET_UP_UNDER_SIGNALS, "3000"], stdout=subprocess.PIPE, text=True,
                            timeout=240)
    assert result.returncode == 0
    assert result.stdout.splitlines()[-1].split(None, 1)[0] == "0", result.stdout
