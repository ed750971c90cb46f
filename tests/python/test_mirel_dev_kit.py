"""The mirel dev kit through a device node: a process of its own on the emulated USB bus
(mirel_kit_node.py) holds a simulated kit; this process, an interpreter node, lists and
opens it through the node's device controller, configures it through the remote model,
receives its events and reads its three supplies."""
import json

import pytest

import velto
from cnn_register_fields import check_register_fields
from conftest import wait_until
from kit_process import event_states, running_kit

cfg = velto.mirel.configuration
ev = velto.mirel.event
LSB = 0.00512 / (32767 * 0.002)  # amperes per current bit after the calibration


@pytest.fixture
def kit_node(tmp_path):
    yield from running_kit("mirel_kit_node.py", tmp_path, "mireldev")


def test_dev_kit_listed_opened_configured_streaming_and_measuring(kit_node):
    velto.setup_local_node(kit_node.pull, kit_node.publish, 2)
    velto.open_remote_node(1, "mireldev")
    controller = velto.mireldev.DeviceController
    kits = [info for info in controller.get_unopened_devices() if info.device_type_name == "MirelDevKit"]
    assert len(kits) == 1 and kits[0].serial_number == "MIREL-PY"
    assert controller.open_device(kits[0], "kit").name == "kit"
    assert wait_until(lambda: hasattr(velto.mireldev, "kit"), 20)
    kit = velto.mireldev.kit
    model, module = kit.get_model(), kit.get_io_module()
    assert [type(p).__name__ for p in (kit, model, module, model.get_sink_node(), kit.get_model_source_node())] == [
        "__Remote__mirel::MirelDevKit__", "__Remote__mirel::MirelModel__", "__Remote__mirel::PlexoModule__",
        "__Remote__BasicSinkNode_mirel_event_input_event__", "__Remote__BasicSourceNode_mirel_event_output_event__"]
    # The reader/writer has no binding rule of its own: it is reached as the kit's sub-object.
    reader_writer = kit.get_reader_writer()
    assert type(reader_writer).__name__ == "__Remote__plexo::PlexoReaderWriter__"
    assert reader_writer.get_store_reference() == kit.get_store_reference()
    # Opened running: the chip is initialised, every sensor pixel killed (the last packets
    # may still be on their way).
    killed = 128 * 128
    assert wait_until(lambda: len(kit_node("words", "input_interface")) == killed, 30)
    assert kit_node("configs")[-1] == [2, 15] and kit_node("actions") == [5, 2]
    assert kit_node("connect", "kit") is True

    # A configuration from dictionaries, through the remote model: the chip gets its words.
    config = cfg.MirelConfiguration()
    config.dvs_layer = {"cut": {"x": 31, "y": 31}, "pooling": {"x": 2, "y": 2}, "pass_sensor_events": False}
    config.readout = {"threshold": 11, "low_pass_filter_disable": True}
    assert velto.mirel.validate_configuration(config) == (True, "")
    model.apply_configuration(config)
    events = ev.mirel_config_to_event(config)
    registers = [e.data | e.index << 16 | e.layer << 22 for e in events if isinstance(e, ev.WriteRegisterValue)]
    others = [velto.mirel_encode_input_interface_event(e) & (1 << 48) - 1 for e in events
              if not isinstance(e, (ev.WriteRegisterValue, ev.WriteMemoryValue))]
    assert registers
    assert wait_until(lambda: len(kit_node("words", "register_write")) >= len(registers), 30)
    assert kit_node("words", "register_write") == registers
    assert kit_node("words", "input_interface")[killed:] == others
    # Factory and debug values wider than their register fields are refused with nothing sent.
    check_register_fields(cfg.MirelConfiguration, velto.mirel.validate_configuration, model,
                          lambda: kit_node("words", "register_write"))

    # Events the chip emits reach the buffer sink through the model's source node.
    emitted = [((k % 9) << 24 | k << 14 | 5 << 7 | 6) | k << 32 for k in range(35)]
    kit_node("emit", json.dumps(emitted).replace(" ", ""))
    assert kit_node("events", 35) == event_states([ev.decode_output_event(w) for w in emitted])

    # The three supplies, grouped RAM, logic, I/O whatever the order asked.
    kit_node("bus", 0x40, 1.2)
    kit_node("bus", 0x41, 0.9)
    kit_node("shunt", 0x41, 0.0001)
    kit_node("bus", 0x44, 3.3)
    kit_node("shunt", 0x44, 0.0002)
    assert kit.read_measurements() == []
    kit.measure_io_power()
    kit.measure_logic_current()
    kit.measure_ram_voltage()
    kit.measure_logic_voltage()
    measured = []
    assert wait_until(lambda: measured.extend(kit.read_measurements()) or len(measured) >= 4, 20)
    # Answers may come over several reads: grouped by supply (a stable sort keeps each
    # monitor's own order).
    measured.sort(key=lambda m: m.channel)
    assert [(type(m).__name__, m.channel) for m in measured] == [
        ("VoltageMeasurement", 0), ("CurrentMeasurement", 1), ("VoltageMeasurement", 1), ("PowerMeasurement", 4)]
    assert measured[0].value == pytest.approx(1.2)
    current = kit_node("monitor", 0x41, 4)
    assert current > 0 and measured[1].value == pytest.approx(current * LSB)
    assert measured[2].value == pytest.approx(0.9)
    power = kit_node("monitor", 0x44, 3)
    assert power > 0 and measured[3].value == pytest.approx(power * 25 * LSB)

    controller.close_device("kit")
    assert wait_until(lambda: not hasattr(velto.mireldev, "kit"), 20)
