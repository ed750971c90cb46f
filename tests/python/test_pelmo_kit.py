"""A simulated pelmo dev kit driven across two processes: the device node (pelmo_kit_node.py,
on the emulated USB bus) lists and opens it and collects its output in a buffer sink; this
process, an interpreter node, configures it through the remote model, reads a register
back, sends spikes, asks for a readout and measures the supply."""
import time

import pytest

import velto
import velto_sim
from kit_process import NodeProcess, private_endpoints, require_kit_process

cfg = velto.pelmo.configuration
ev = velto.pelmo.event


def eventually(condition, limit=20.0):
    deadline = time.monotonic() + limit
    while not (value := condition()):
        if time.monotonic() > deadline:
            raise TimeoutError(condition)
        time.sleep(0.02)
    return value


def matrix(rows):
    return {"dimensions": [len(rows), len(rows[0])], "offsets": [len(rows[0]), 1], "values": sum(rows, [])}


def configuration():
    config = cfg.PelmoConfiguration()
    config.time_resolution_wrap = 500
    config.input = {"weight_bit_shift": 2, "weights": matrix([[1, -2, 0], [3, 0, 4]])}
    neurons = [cfg.ReservoirNeuron() for _ in range(3)]
    neurons[1].threshold, neurons[2].v_mem_decay = -2, 15
    config.reservoir = {"weight_bit_shift": 1, "weights": matrix([[0, 5, 0], [0, 0, -3], [7, 0, 0]]),
                        "neurons": neurons}
    outputs = [cfg.OutputNeuron(), cfg.OutputNeuron()]
    outputs[1].interrupt_enable = True
    config.readout = {"weights": matrix([[1, 2], [3, 4], [5, 6]]), "neurons": outputs}
    config.debug = {"clock_enable": True, "monitors": [1, 2, 3, 4]}
    assert config.reservoir.weights == [[0, 5, 0], [0, 0, -3], [7, 0, 0]]
    assert velto.pelmo.validate_configuration(config) == (True, "")
    return config


def event(cls, **members):
    value = cls()
    for name, member in members.items():
        setattr(value, name, member)
    return value


def test_dev_kit_remote_rules_are_registered():
    keys = set(velto_sim.testkit.binding_keys())
    for name in ("PelmoModel", "PlexoModule", "PelmoDaughterBoard", "motherBoard::MotherBoard<PelmoDaughterBoard>"):
        assert "trelk_bind_remote_type_" + name in keys
        assert "trelk_bind_local_type_" + name not in keys


# Python names of the proxies' methods, in declaration order.
PROXY_METHODS = {
    "motherBoard::MotherBoard_pelmo_pelmo_daughter_board": [
        "program_fpga", "reset_fpga", "write_flash", "read_flash", "erase_flash", "read_plexo_endpoint",
        "write_plexo_endpoint", "program_fpga_from_flash", "start_reader_writer", "stop_reader_writer",
        "read_write", "get_daughter_board"],
    "pelmo::PelmoDaughterBoard": ["get_model", "get_model_sink_node", "get_model_source_node", "get_io_module",
                                  "init_adc", "measure_io_power", "measure_core_power", "read_power"],
    "pelmo::PelmoModel": ["apply_configuration", "get_configuration", "get_source_node", "get_sink_node"],
    "pelmo::PelmoDeviceAPIInterface": ["read", "write", "write_spi_raw", "get_rx_queue", "assert_reset",
                                       "deassert_reset", "do_readout", "write_config"],
    "plexo::PacketQueue": [],
}


def check_proxy_classes(*proxies):
    # Each class from its proxy: a proxy class stays in the module of the opening that first
    # made it, which an earlier test may have made.
    classes = {type(proxy).__name__[len("__Remote__"):-2]: type(proxy) for proxy in proxies}
    assert sorted(classes) == sorted(PROXY_METHODS), classes
    for name, methods in PROXY_METHODS.items():
        cls = classes[name]
        assert cls.__trelk_proxy_object__ is True
        defined = [k for k, v in vars(cls).items() if callable(v) and not k.startswith("_")]
        assert defined == methods + ["get_store_reference"], (name, defined)


def test_pelmo_kit_across_two_nodes(tmp_path):
    require_kit_process()
    node = NodeProcess("pelmo_kit_node.py", *private_endpoints(tmp_path), bus=True)
    try:
        velto.setup_local_node(node.pull, node.publish, 3)
        velto.open_remote_node(1, "pelmokit")
        board = eventually(lambda: getattr(velto.pelmokit, "pelmo", None))
        daughter = board.get_daughter_board(0)
        model = daughter.get_model()
        assert type(model).__name__ == "__Remote__pelmo::PelmoModel__"
        assert daughter.get_store_reference() == board.get_store_reference()
        assert type(daughter.get_model_source_node()).__name__ == "__Remote__BasicSourceNode_pelmo_event_output_event__"
        assert type(model.get_sink_node()).__name__ == "__Remote__BasicSinkNode_pelmo_event_input_event__"
        check_proxy_classes(board, daughter, model, daughter.get_io_module(), daughter.get_io_module().get_rx_queue())
        with pytest.raises(TypeError):
            board.get_daughter_board(300)
        with pytest.raises(RuntimeError, match="Daughter board id exceeds the limit."):
            board.get_daughter_board(3).get_model().apply_configuration(cfg.PelmoConfiguration())

        config = configuration()
        model.apply_configuration(config)
        writes = [(e.address, e.data) for e in velto.pelmo.pelmo_configuration_to_event(config)]

        def words(commands):
            return [(address + i, word) for _, address, data in commands for i, word in enumerate(data)]

        commands = eventually(lambda: (lambda commands: commands if len(words(commands)) >= len(writes) else None)(node("spi")))
        assert commands[0] == [True, 1, [0x10000]]
        assert all(write for write, _, _ in commands)
        assert words(commands) == writes
        assert model.get_configuration().time_resolution_wrap == 500
        assert model.get_configuration().readout.to_json() == config.readout.to_json()

        bad = cfg.PelmoConfiguration()
        bad.input.weight_bit_shift = 9
        with pytest.raises(RuntimeError, match=r"Input weight bit shift must be in \[0,7\]\. Actual: 9"):
            model.apply_configuration(bad)
        assert model.get_configuration().input.weight_bit_shift == 2

        # A member set through get_configuration is applied as apply_configuration applies a
        # configuration: validated, written to the chip and kept, or refused with nothing kept
        # (a set is not answered: the next read is served after it).
        sent = len(node("spi"))
        kept = model.get_configuration()
        kept.time_resolution_wrap = 700
        assert model.get_configuration().time_resolution_wrap == 700
        # Every write of the configuration, not only its first, before the count is taken.
        config.time_resolution_wrap = 700
        rewrites = [(e.address, e.data) for e in velto.pelmo.pelmo_configuration_to_event(config)]
        assert eventually(lambda: len(words(node("spi")[sent:])) >= len(rewrites))
        assert words(node("spi")[sent:]) == rewrites
        sent = len(node("spi"))
        wrong = kept.input
        wrong.weight_bit_shift = 9
        kept.input = wrong
        assert model.get_configuration().input.weight_bit_shift == 2
        assert model.get_configuration().time_resolution_wrap == 700
        assert len(node("spi")) == sent

        chip = daughter.get_io_module()
        assert type(chip).__name__ == "__Remote__pelmo::PelmoDeviceAPIInterface__"
        assert type(chip.get_rx_queue()).__name__ == "__Remote__plexo::PacketQueue__"
        with pytest.raises(TypeError):
            chip.write_config(0x10000, 0)
        with pytest.raises(ValueError, match="register space"):
            chip.write([event(ev.ReadMemoryValue, address=12)])
        chip.write([event(ev.ReadRegisterValue, address=2), event(ev.ReadMemoryValue, address=38289)])
        chip.write([event(ev.Spike, neuron=3, timestamp=100), event(ev.Spike, neuron=1, timestamp=250)])
        chip.do_readout()
        register2 = [data for address, data in writes if address == 2][-1]
        assert node("events 5") == [
            ["RegisterValue", {"address": 2, "data": register2}],
            ["MemoryValue", {"address": 38289, "data": 0xFFFFFFFE}],
            ["Spike", {"neuron": 3, "timestamp": 110}],
            ["Spike", {"neuron": 1, "timestamp": 260}],
            ["Readout", {"neuron_values": [3, -3, 100, 0, 0, 0, 0, 0], "timestamp": 0}]]

        daughter.init_adc()
        daughter.measure_io_power()
        power = []
        eventually(lambda: power.extend(daughter.read_power()) or len(power) >= 2)
        assert [(type(m).__name__, m.channel) for m in power] == [("CurrentMeasurement", 0), ("PowerMeasurement", 0)]
        assert power[0].value == pytest.approx(0.0025) and power[1].value == pytest.approx(0.00625)

        velto.close_remote_node("pelmokit")
        node.send("quit")
        node.expect("done")
        assert node.process.wait(60) == 0
    finally:
        node.stop()


def test_two_kits_on_one_bus_each_get_their_own_commands(tmp_path):
    require_kit_process()

    def words(commands):
        return [(address + i, word) for _, address, data in commands for i, word in enumerate(data)]

    def writes(count):
        config = cfg.PelmoConfiguration()
        config.time_resolution_wrap = count
        return [(e.address, e.data) for e in velto.pelmo.pelmo_configuration_to_event(config)]

    with NodeProcess("two_pelmo_kits_node.py", *private_endpoints(tmp_path), bus=True) as node:
        (_, bus_a, address_a), (_, bus_b, address_b) = node("kits")
        assert bus_a == bus_b and address_a != address_b
        opened = {kit: words(node(f"spi {kit}")) for kit in "ab"}
        for kit, other, count in (("a", "b", 500), ("b", "a", 700)):
            assert node(f"wrap {kit} {count}")
            expected = opened[kit] + writes(count)
            assert eventually(lambda: words(node(f"spi {kit}")) == expected or None), (kit, node(f"spi {kit}"))
            assert words(node(f"spi {other}")) == opened[other], other
            opened[kit] = expected
        node.send("quit")
        node.expect("done")
        assert node.process.wait(60) == 0
