"""A simulated oskel1 board driven across two processes: the device node (oskel1_kit_node.py,
on the emulated USB bus) lists and opens it through the device controller and collects its
events in a buffer sink; this process, an interpreter node, applies configurations through
the remote model, sees only their differences reach the board, writes a bias, and runs the
FPGA spike generator, whose stimulus the board plays back as spikes."""
import pytest

import velto
from conftest import wait_until
from kit_process import running_kit

o1 = velto.oskel1


@pytest.fixture
def kit(tmp_path):
    yield from running_kit("oskel1_kit_node.py", tmp_path)


def apply(configuration, changes):
    """Sets members of neurons from dictionaries: {(chip, core, neuron): {"synapses": {i: {...}},
    "destinations": {j: {...}}}}, property names as keys, through views into the
    configuration."""
    chips = configuration.chips
    for (chip, core, neuron), entries in changes.items():
        target = chips[chip].cores[core].neurons[neuron]
        for member, items in entries.items():
            elements = getattr(target, member)
            for index, values in items.items():
                for name, value in values.items():
                    setattr(elements[index], name, value)
    return configuration


def cams(words):
    """(input neuron, neuron, CAM id, type) of the CAM words (bit 31 clear) of a batch."""
    return [(w & 0x3FF, (w >> 10) & 0x3FF, (w >> 20) & 0x3F, (w >> 26) & 3) for w in words if not w >> 31]


def test_oskel1_board_across_two_nodes(kit):
    velto.setup_local_node(kit.pull, kit.publish, 3)
    velto.open_remote_node(1, "oskel1kit")
    try:
        model = wait_until(lambda: hasattr(velto.oskel1kit, "oskel1")) and velto.oskel1kit.oskel1
        assert model, "the model proxy did not appear"
        started = len(kit("writes"))

        # A configuration built from dictionaries: two synapses and a destination on chip 2,
        # a parameter group on chip 0 (recorded, not written: biases go one by one).
        configuration = apply(o1.Oskel1Configuration(), {
            (2, 1, 3): {"synapses": {5: {"listen_core_id": 2, "listen_neuron_id": 44, "syn_type": o1.Oskel1SynType.AMPA}},
                        "destinations": {1: {"in_use": True, "target_chip_id": 1, "core_mask": 5, "dx": 1}}},
            (2, 1, 4): {"synapses": {0: {"listen_neuron_id": 7}}},
        })
        chips = configuration.chips
        chips[0].cores[0].parameter_group = {"paramMap": {"IF_DC_P": o1.Oskel1Parameter("IF_DC_P", 7, 7)}}
        configuration.chips = chips
        model.apply_configuration(configuration)
        assert wait_until(lambda: len(kit("batches")) == 1, 30)
        [(chip, words)] = kit("batches")
        assert chip == 2 and len(words) == 3
        assert cams(words) == [(2 * 256 + 44, 259, 5, 3), (7, 260, 0, 2)]
        assert kit("writes")[started:] == [[5, 1, 2]]
        assert kit("cam", 2, 259, 5) == [556, 3]

        # One neuron's parameter changed: only that difference reaches the board.
        recorded = model.get_configuration()
        assert recorded.chips[2].cores[1].neurons[3].synapses[5].listen_neuron_id == 44
        chips = recorded.chips
        chips[3].cores[0].neurons[9].synapses[2].listen_neuron_id = 100
        recorded.chips = chips
        model.apply_configuration(recorded)
        assert wait_until(lambda: len(kit("batches")) == 2, 30)
        assert kit("batches")[1] == [3, [(9 << 10) | (2 << 20) | (2 << 26) | 100]]
        model.apply_configuration(recorded)  # nothing changed: nothing sent
        assert kit("writes")[started:] == [[5, 1, 2], [5, 1, 3]]
        # A chip the board does not have is refused by its chip selection, before anything is
        # sent; the serving node's error (std::invalid_argument) reaches this caller as
        # ValueError, with its text.
        chips = recorded.chips
        chips[1].cores[0].neurons[0].synapses[0].listen_neuron_id = 9
        recorded.chips = chips
        for call in (lambda: model.apply_configuration_by_chip(recorded, 4),
                     lambda: model.apply_configuration_by_core(recorded, 4, 0)):
            with pytest.raises(ValueError, match=r"^Bad chipId argument \(4\) to getCmdChipId$"):
                call()
        assert kit("writes")[started:] == [[5, 1, 2], [5, 1, 3]] and len(kit("batches")) == 2
        chips[1].cores[0].neurons[0].synapses[0].listen_neuron_id = 0
        recorded.chips = chips
        assert list(recorded.chips[0].cores[0].parameter_group.param_map) == ["IF_DC_P"]
        assert kit("biases") == []

        parameter = o1.Oskel1Parameter("IF_DC_P", 1, 20)
        model.update_single_parameter(parameter, 1, 2)
        assert kit("biases") == [[1, 100, 6, 20, False]]
        assert model.get_configuration().chips[1].cores[2].parameter_group.param_map["IF_DC_P"].fine_value == 20

        # The board's own spikes and a wrap event reach the sink in order.
        kit("emit", 1000)
        assert kit("events", 2) == [["Spike", {"timestamp": 1000, "neuronId": 5, "coreId": 2, "chipId": 1}],
                                        ["TimestampWrapEvent", {"timestamp": 1001}]]

        # The spike generator: a stimulus of two events played back by the board as spikes.
        generator = model.get_fpga_spike_gen()
        assert type(generator).__name__ == "__Remote__oskel1::Oskel1FpgaSpikeGen__"
        generator.set_base_addr(32)
        generator.set_isi(10)
        generator.preload_stimulus([o1.FpgaSpikeEvent(1, 0x105, 2, 0), o1.FpgaSpikeEvent(0, 0x3FF, 3, 0)])
        assert generator.get_stim_count() == 1
        assert kit("fpga", 33) == 0xFFF0
        generator.start()
        assert generator.is_running()
        assert kit("events", 2) == [["Spike", {"timestamp": 10, "neuronId": 5, "coreId": 1, "chipId": 2}],
                                        ["Spike", {"timestamp": 20, "neuronId": 255, "coreId": 3, "chipId": 3}]]
        generator.stop()
        assert kit("writes")[-1] == [16, 0, 0]

        poisson = model.get_poisson_gen()
        poisson.write_poisson_rate_hz(5, 100.0)
        assert poisson.get_poisson_rate_hz(5) == 100.0
        assert poisson.get_poisson_rates_hz().get()[5] == 100.0
        for rate in (-1.0, float("nan"), 1e39):  # the board's float cannot carry them
            with pytest.raises(ValueError, match="^Poisson rate of neuron 5 must be from 0 to 3.402823466e\\+38 Hz"):
                poisson.write_poisson_rate_hz(5, rate)
        assert poisson.get_poisson_rate_hz(5) == 100.0
        api = model.get_oskel1_api()
        api.set_tau_2(1, 0x0312)
        assert wait_until(lambda: kit("writes")[-2:] == [[5, 1, 1], [17, 3, 0x12]], 30)
    finally:
        velto.close_remote_node("oskel1kit")
    kit.send("quit")
    kit.expect("done")
    assert kit.process.wait(60) == 0


def test_poisson_rate_table_keeps_its_1024_rates(kit):
    """A whole-value set of the rate table through its getter: another length, or a rate the
    board cannot carry, is refused on the device node (a set is not answered) and changes
    nothing, host or board; 1024 sound rates reach the board as write_poisson_rates_hz sends
    them. Every per-neuron call then indexes the table of 1024."""
    velto.setup_local_node(kit.pull, kit.publish, 3)
    velto.open_remote_node(1, "oskel1kit")
    try:
        model = wait_until(lambda: hasattr(velto.oskel1kit, "oskel1")) and velto.oskel1kit.oskel1
        assert model, "the model proxy did not appear"
        poisson = model.get_poisson_gen()
        table = poisson.get_poisson_rates_hz()
        poisson.write_poisson_rate_hz(900, 5.0)
        assert kit("poisson", 900) == 5.0
        sent = kit("poisson_writes")

        refused = {"shorter": [7.0] * 3, "empty": [], "longer": [7.0] * 2000,
                   "NaN": [7.0] * 1023 + [float("nan")], "negative": [-1.0] + [7.0] * 1023,
                   "beyond a float": [1e39] * 1024}
        for what, rates in refused.items():
            table.set(rates)
            # Calls are served in the order they were sent: the set came first.
            assert poisson.get_poisson_rate_hz(1023) == 0.0, what
            assert poisson.get_poisson_rate_hz(900) == 5.0, what
            kept = table.get()
            assert len(kept) == 1024 and kept[900] == 5.0 and kept[0] == 0.0, what
            assert kit("poisson_writes") == sent, what
            with pytest.raises(ValueError, match="^neuronId cannot be larger than1023"):
                poisson.get_poisson_rate_hz(1024)
            with pytest.raises(ValueError, match="^neuronId cannot be larger than1023"):
                poisson.write_poisson_rate_hz(1024, 7.0)
        assert kit("poisson_writes") == sent

        # A sound table is applied as write_poisson_rates_hz applies one: every rate sent.
        rates = [float(i) for i in range(1024)]
        table.set(rates)
        assert table.get() == rates
        assert kit("poisson_writes") == sent + 1024
        assert [kit("poisson", n) for n in (0, 1, 900, 1023)] == [0.0, 1.0, 900.0, 1023.0]
        poisson.write_poisson_rate_hz(1023, 2.5)
        assert poisson.get_poisson_rate_hz(1023) == 2.5 and kit("poisson", 1023) == 2.5
        # The method itself refuses the same tables, with its error.
        with pytest.raises(ValueError, match="^Rate vector should be 1024"):
            poisson.write_poisson_rates_hz([7.0] * 3)
        with pytest.raises(ValueError, match="^Poisson rate of neuron 1023 must be from 0"):
            poisson.write_poisson_rates_hz([7.0] * 1023 + [float("nan")])
        assert table.get()[:2] == [0.0, 1.0] and kit("poisson_writes") == sent + 1025
    finally:
        velto.close_remote_node("oskel1kit")
    kit.send("quit")
    kit.expect("done")
    assert kit.process.wait(60) == 0
