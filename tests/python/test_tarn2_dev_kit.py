"""The tarn2 dev kit through a device node: a process of its own on the emulated USB bus
holds a simulated kit (tarn2_kit_node.py); this process, an interpreter node, lists and
opens it through the node's device controller and drives it through proxies."""
import json
import re

import pytest

import velto
import velto_sim
from conftest import wait_until
from kit_process import running_kit

cfg = velto.tarn2.configuration
ev = velto.tarn2.event
KIT_TYPE = "__Remote__motherBoard::MotherBoard_tarn2_tarn2_daughter_board__"


@pytest.fixture
def kit_node(tmp_path):
    yield from running_kit("tarn2_kit_node.py", tmp_path, "tarn2dev")


def state(event):
    return [type(event).__name__, json.loads(event.to_json())]


def test_dev_kit_listed_opened_configured_and_streaming(kit_node):
    velto.setup_local_node(kit_node.pull, kit_node.publish, 2)
    velto.open_remote_node(1, "tarn2dev")
    controller = velto.tarn2dev.DeviceController
    kits = [info for info in controller.get_unopened_devices() if info.device_type_name == "Tarn2DevKit"]
    assert len(kits) == 1 and kits[0].daughter_board_num == 1 and kits[0].serial_number == "T2-PY"
    assert controller.open_device(kits[0], "kit").name == "kit"
    assert wait_until(lambda: hasattr(velto.tarn2dev, "kit"), 20)
    kit = velto.tarn2dev.kit
    assert type(kit).__name__ == KIT_TYPE
    kit.start_reader_writer()
    board = kit.get_daughter_board(0)
    model, module = board.get_model(), board.get_io_module()
    assert [type(p).__name__ for p in (board, model, module, model.get_source_node(), model.get_sink_node())] == [
        "__Remote__tarn2::Tarn2DaughterBoard__", "__Remote__tarn2::Tarn2Model__", "__Remote__tarn2::PlexoModule__",
        "__Remote__BasicSourceNode_tarn2_event_output_event__", "__Remote__BasicSinkNode_tarn2_event_input_event__"]
    assert model.get_store_reference() == kit.get_store_reference()
    assert kit_node("connect", "kit") is True

    # Supplies: the worked codes reach the DAC; a voltage beyond the DAC's range writes nothing.
    for setter, volts, channel, code in ((board.set_vdd_io, 1.8, 0, 3739), (board.set_vdd_ram, 1.2, 1, 451),
                                         (board.set_vdd_logic, 1.3, 2, 0)):
        setter(volts)
        assert wait_until(lambda: kit_node("dac", channel) == code, 20), (channel, code)
    with pytest.raises(ValueError, match="DAC code 4096"):
        board.set_vdd_io(1.72367)
    with pytest.raises(ValueError, match="outside 0 to 4095"):
        board.set_vdd_pixel_analog(float("nan"))
    assert kit_node("dac", 0) == 3739

    # A configuration built from dictionaries, applied through the remote model.
    config = cfg.TarnConfiguration()
    config.dvs_layer = {"cut": {"x": 63, "y": 63}, "pass_sensor_events": True}
    config.readout = {"threshold": 7}
    config.factory_config = {"decoder_delay": 3}
    config.debug_config = {"dvs": {"sensor_enable_startup2": True}}
    assert velto.tarn2.validate_configuration(config) == (True, "")
    model.apply_configuration(config)
    events = ev.tarn_configuration_to_event(config)
    words = [w & 0xFFFFFF for w in ev.encode_input_interface_events(events)]
    assert wait_until(lambda: kit_node("event_count") >= len(events), 30)
    # None of them is a sensor event: what a stream's count at the chip leaves out (the demo's
    # count of its stream began while its configuration was on its way).
    assert kit_node("dvs_event_count") == 0
    assert kit_node("words") == words
    assert kit_node("malformed") == 0
    matching, answered = ev.assemble_request_to_match_events(False, events)
    assert len(kit_node("events", len(answered))) == len(answered)

    # A register written and read back: with matching on the answer is the register's value.
    switch, write, read = ev.WriteRegisterValue(), ev.WriteRegisterValue(), ev.ReadRegisterValue()
    switch.layer, switch.index, switch.data = 12, 14, 0x40
    write.layer, write.type, write.index, write.data = 3, 1, 9, 0x5A
    read.layer, read.type, read.index = 3, 1, 9
    requests = ev.assemble_request_to_match_events(matching, [switch, write, read])[1]
    module.write([switch, write, read])
    expected = []
    for request in requests:
        answer = ev.RegisterValue()
        answer.layer, answer.type, answer.index = request.layer, request.type, request.index
        answer.data = request.data if isinstance(request, ev.WriteRegisterValue) else 0x5A
        expected.append(state(answer))
    assert len(expected) >= 4 and kit_node("events", len(requests)) == expected
    assert kit_node("register", 3, 1, 9) == 0x5A

    # Events the chip emits reach the buffer sink through the model's source node.
    emitted = [velto_words(k) for k in range(40)]
    kit_node("emit", json.dumps(emitted).replace(" ", ""))
    got = kit_node("events", 40)
    assert got == [state(ev.decode_output_event(w)) for w in emitted]

    # Control words of the chip module.
    module.power_on()
    module.set_average_clk_rate(1000)
    module.set_timestamper_time_unit(1.0)
    with pytest.raises(ValueError, match="Clock rate must be above 0 Hz"):
        module.set_bias_clk_rate(0)
    # Faster than the chip counts is refused like too slow, and sends nothing either.
    for set_rate, rate in [(module.set_average_clk_rate, 10**12), (module.set_in_out_interface_clk_rate, 25000001)]:
        with pytest.raises(ValueError,
                           match=rf"^Clock rate must be above 0 Hz and at most 25000000 Hz\. Actual: {rate}$"):
            set_rate(rate)
    with pytest.raises(ValueError, match=r"^Time-stamper time unit must be a finite number of seconds from 2e-08 to "
                                         r"85\.89934592\. Actual: 1e-12$"):
        module.set_timestamper_time_unit(1e-12)
    module.enable_dvs()
    assert wait_until(lambda: kit_node("actions") == [3], 20)
    assert kit_node("configs")[-5:] == [[1, 31], [16, 0], [17, 24999], [80, 762], [81, 61567]]

    # Supply currents and power from the two ADCs.
    kit_node("io_adc", 3, 40000)
    kit_node("core_adc", 3, 32768)
    board.init_adc()
    board.measure_io_power()
    board.measure_ram_power()
    measured = []
    assert wait_until(lambda: measured.extend(board.read_power()) or len(measured) >= 4, 20)
    assert [type(m).__name__ for m in measured] == ["CurrentMeasurement", "PowerMeasurement"] * 2
    io_current = (40000 * 3.3 / 32768 - 2.5) / 1000
    assert (measured[0].channel, measured[2].channel) == (0, 1)
    assert measured[0].value == pytest.approx(io_current) and measured[1].value == pytest.approx(1.8 * io_current)
    assert measured[2].value == pytest.approx(0.0008) and measured[3].value == pytest.approx(0.00096)

    controller.close_device("kit")
    assert wait_until(lambda: not hasattr(velto.tarn2dev, "kit"), 20)


def test_unplugged_kit_refuses_writes(kit_node):
    # A kit that went away fails whoever drives it, instead of dropping what is sent.
    velto.setup_local_node(kit_node.pull, kit_node.publish, 2)
    velto.open_remote_node(1, "tarn2dev")
    controller = velto.tarn2dev.DeviceController
    kits = [info for info in controller.get_unopened_devices() if info.device_type_name == "Tarn2DevKit"]
    assert controller.open_device(kits[0], "kit").name == "kit"
    assert wait_until(lambda: hasattr(velto.tarn2dev, "kit"), 20)
    kit = velto.tarn2dev.kit
    kit.start_reader_writer()
    board = kit.get_daughter_board(0)
    model = board.get_model()
    board.set_vdd_io(1.8)
    assert wait_until(lambda: kit_node("dac", 0) == 3739, 20)
    config = cfg.TarnConfiguration()
    config.readout = {"threshold": 7}
    assert velto.tarn2.validate_configuration(config) == (True, "")

    kit_node("unplug")
    # The board refuses writes once its transfer thread sees it go; within a moment the
    # device node closes it, and every later call is told that it was unplugged.
    board_gone = "^The board's USB device is gone \\(unplugged or reset\\): nothing can be sent to it.$"
    closed = "^Device kit was unplugged and has been closed.$"

    def closed_by_node():
        try:
            board.set_vdd_io(1.8)
        except RuntimeError as error:
            assert re.match(board_gone, str(error)) or re.match(closed, str(error)), error
            return re.match(closed, str(error)) is not None
        return False

    assert wait_until(closed_by_node, 20)
    assert wait_until(lambda: not hasattr(velto.tarn2dev, "kit"), 20)
    for action in (lambda: model.apply_configuration(config), lambda: board.set_vdd_ram(1.2),
                   lambda: kit.start_reader_writer()):
        with pytest.raises(RuntimeError, match=closed):
            action()
    assert controller.get_opened_devices() == []


def velto_words(k):
    """Output word k of the emitted stream: spikes of the nine layers and DVS events."""
    if k % 2:
        return (10 << 22 | (k & 1) << 14 | (k % 100) << 7 | 5) | k << 32
    return ((k % 9) << 22 | k << 12 | 1 << 6 | 2) | k << 32


def test_tarn2_remote_rules_registered():
    keys = set(velto_sim.testkit.binding_keys())
    assert {"trelk_bind_remote_type_tarn2::Tarn2Model", "trelk_bind_remote_type_tarn2::PlexoModule",
            "trelk_bind_remote_type_tarn2::Tarn2DaughterBoard",
            "trelk_bind_remote_type_motherBoard::MotherBoard<tarn2::Tarn2DaughterBoard>"} <= keys
