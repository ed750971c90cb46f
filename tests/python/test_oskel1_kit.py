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


@pytest.fixture
def model(kit):
    """The proxy of the kit's model, through an interpreter node of this process; the kit's
    process then ends as it should."""
    velto.setup_local_node(kit.pull, kit.publish, 3)
    velto.open_remote_node(1, "oskel1kit")
    try:
        model = wait_until(lambda: hasattr(velto.oskel1kit, "oskel1")) and velto.oskel1kit.oskel1
        assert model, "the model proxy did not appear"
        yield model
    finally:
        velto.close_remote_node("oskel1kit")
    kit.send("quit")
    kit.expect("done")
    assert kit.process.wait(60) == 0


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


def test_oskel1_board_across_two_nodes(kit, model):
    started = len(kit("writes"))

    # A configuration built from dictionaries: two synapses and a destination on chip 2,
    # a parameter group on chip 0, whose changed bias is written as it is recorded.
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
    assert kit("biases") == [[0, 36, 0, 7, False]]  # board coarse 7 - 7, fine 7, P-type
    bias_word = kit("writes")[started + 1]
    assert kit("writes")[started:] == [[5, 1, 0], bias_word, [5, 1, 2]] and bias_word[:2] == [5, 2]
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
    assert kit("writes")[started:] == [[5, 1, 0], bias_word, [5, 1, 2], [5, 1, 3]]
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
    assert kit("writes")[started:] == [[5, 1, 0], bias_word, [5, 1, 2], [5, 1, 3]] and len(kit("batches")) == 2
    chips[1].cores[0].neurons[0].synapses[0].listen_neuron_id = 0
    recorded.chips = chips
    # The group's other biases stay recorded as the board holds them.
    recorded_group = recorded.chips[0].cores[0].parameter_group.param_map
    assert len(recorded_group) == 25 and recorded_group["IF_DC_P"].fine_value == 7
    assert recorded_group["R2R_P"].fine_value == 85

    parameter = o1.Oskel1Parameter("IF_DC_P", 1, 20)
    model.update_single_parameter(parameter, 1, 2)
    assert kit("biases") == [[0, 36, 0, 7, False], [1, 100, 6, 20, False]]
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


def test_poisson_rate_table_keeps_its_1024_rates(kit, model):
    """A whole-value set of the rate table through its getter: another length, or a rate the
    board cannot carry, is refused by the proxy with the error the table's rule gives (a set
    is not answered, so the device node could not tell it) and changes nothing, host or
    board; 1024 sound rates reach the board as write_poisson_rates_hz sends them. Every
    per-neuron call then indexes the table of 1024."""
    poisson = model.get_poisson_gen()
    table = poisson.get_poisson_rates_hz()
    poisson.write_poisson_rate_hz(900, 5.0)
    assert kit("poisson", 900) == 5.0
    sent = kit("poisson_writes")

    length = "^Rate vector should be 1024$"
    refused = {"shorter": ([7.0] * 3, length), "empty": ([], length), "longer": ([7.0] * 2000, length),
               "NaN": ([7.0] * 1023 + [float("nan")], "^Poisson rate of neuron 1023 must be from 0 to "),
               "negative": ([-1.0] + [7.0] * 1023, "^Poisson rate of neuron 0 must be from 0 to "),
               "beyond a float": ([1e39] * 1024, "^Poisson rate of neuron 0 must be from 0 to ")}
    for what, (rates, error) in refused.items():
        with pytest.raises(ValueError, match=error):
            table.set(rates)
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
    # Nothing refused reached the node: it dropped no message.
    assert not [line for line in kit.seen if "dropped" in line], kit.seen


def sram(words):
    """(neuron, SRAM id, virtual core, dx, dy, cores) of the SRAM words (bit 31 set) of a batch."""
    return [(w & 0x3FF, (w >> 10) & 3, (w >> 12) & 3, (w >> 15) & 3, (w >> 18) & 3, (w >> 20) & 0xF)
            for w in words if w >> 31]


# Values wider than the board's fields, each in a configuration applied through the remote
# model: (what, neuron changes as for apply(), the error's start).
UNFIT = [
    ("listened core 5", {"synapses": {5: {"listen_core_id": 5, "listen_neuron_id": 7}}},
     "Synapse 5 of neuron 3 of core 1 of chip 2: listenCoreId 5 is outside 0 to 3."),
    ("listened neuron 300", {"synapses": {5: {"listen_core_id": 2, "listen_neuron_id": 300}}},
     "Synapse 5 of neuron 3 of core 1 of chip 2: listenNeuronId 300 is outside 0 to 255."),
    ("dx 5", {"destinations": {1: {"in_use": True, "dx": 5}}},
     "Destination 1 of neuron 3 of core 1 of chip 2: dx 5 is outside 0 to 3."),
    ("core mask 0x1F", {"destinations": {1: {"in_use": True, "core_mask": 0x1F}}},
     "Destination 1 of neuron 3 of core 1 of chip 2: coreMask 31 is outside 0 to 15."),
]


def test_what_the_board_cannot_hold_is_refused_through_the_node(kit, model):
    """Through the remote model, every value wider than the board's field raises in the caller
    before anything is sent or recorded: a bias's coarse value beyond 0-7 (a single update, a
    group, a configuration, one loaded from JSON) and a route's fields (the listened core and
    neuron, dx, the core mask). After each call that returns, the recorded configuration is
    what the simulated board received: an applied configuration's biases included."""
    started = len(kit("writes"))

    def nothing_sent():
        assert len(kit("writes")) == started and kit("batches") == [] and kit("biases") == []

    for coarse in (8, 9, 15, 200):
        with pytest.raises(ValueError, match=f"^Coarse value {coarse} of IF_THR_N is outside 0 to 7.$"):
            model.update_single_parameter(o1.Oskel1Parameter("IF_THR_N", coarse, 30), 1, 1)
        group = o1.Oskel1ParameterGroup()
        group.param_map = {"IF_DC_P": o1.Oskel1Parameter("IF_DC_P", 1, 2),
                           "IF_THR_N": o1.Oskel1Parameter("IF_THR_N", coarse, 30)}
        with pytest.raises(ValueError, match=f"^Coarse value {coarse} of IF_THR_N"):
            model.update_parameter_group(group, 1, 1)
        configuration = o1.Oskel1Configuration()
        chips = configuration.chips
        chips[1].cores[1].parameter_group = {"paramMap": {"IF_THR_N": o1.Oskel1Parameter("IF_THR_N", coarse, 30)}}
        configuration.chips = chips
        with pytest.raises(ValueError, match=f"^Coarse value {coarse} of IF_THR_N"):
            model.apply_configuration(configuration)
        loaded = o1.Oskel1Configuration()
        loaded.from_json(configuration.to_json())
        for call in (lambda: model.apply_configuration_by_chip(loaded, 1),
                     lambda: model.apply_configuration_by_core(loaded, 1, 1)):
            with pytest.raises(ValueError, match=f"^Coarse value {coarse} of IF_THR_N"):
                call()
    group = model.get_configuration().chips[1].cores[1].parameter_group.param_map
    assert (group["IF_THR_N"].coarse_value, group["IF_THR_N"].fine_value, group["IF_DC_P"].fine_value) == (3, 120, 30)
    nothing_sent()

    for what, changes, error in UNFIT:
        configuration = apply(o1.Oskel1Configuration(), {(2, 1, 3): changes, (0, 0, 1): {"synapses": {0: {"listen_neuron_id": 9}}}})
        for call in (lambda: model.apply_configuration(configuration),
                     lambda: model.apply_configuration_by_chip(configuration, 2),
                     lambda: model.apply_configuration_by_core(configuration, 2, 1)):
            with pytest.raises(ValueError, match="^" + error.replace("(", r"\(").replace(")", r"\)") + "$"):
                call()
        recorded = model.get_configuration()
        neuron = recorded.chips[2].cores[1].neurons[3]
        assert (neuron.synapses[5].listen_core_id, neuron.synapses[5].listen_neuron_id) == (0, 0), what
        assert (neuron.destinations[1].dx, neuron.destinations[1].core_mask) == (0, 0), what
        assert recorded.chips[0].cores[0].neurons[1].synapses[0].listen_neuron_id == 0, what
        nothing_sent()

    # The stimulus's words and the interface's own writes: a field wider than its bits, a
    # chip or core the board does not have (a chip's selection would leave the write to
    # the chip selected before).
    generator = model.get_fpga_spike_gen()
    for wide in (o1.FpgaSpikeEvent(0x10, 0, 0, 0), o1.FpgaSpikeEvent(0, 1024, 0, 0), o1.FpgaSpikeEvent(0, 0, 4, 0)):
        with pytest.raises(ValueError, match=r"^Stimulus event 1 \(coreMask .* does not fit its word"):
            generator.preload_stimulus([o1.FpgaSpikeEvent(1, 2, 3, 4), wide])
    assert generator.get_stim_count() == 0 and kit("fpga", 0) is None
    api = model.get_oskel1_api()
    for call, error in ((lambda: api.monitor_neuron(7, 1), r"Bad chipId argument \(7\) to getCmdChipId"),
                        (lambda: api.reset_tau_1(0, 4), r"Bad coreId argument \(4\): a chip has cores 0 to 3."),
                        (lambda: api.set_tau_2(0, 1024),
                         r"Bad neuronAddr argument \(1024\): a chip has neurons 0 to 1023 \(core \* 256 \+ neuron\).")):
        with pytest.raises(ValueError, match=f"^{error}$"):
            call()
    nothing_sent()

    # The fields at their widest are sent as recorded; a bias the configuration carries
    # reaches the board with it, and an update to the same values writes nothing more.
    configuration = apply(o1.Oskel1Configuration(), {(2, 1, 3): {
        "synapses": {5: {"listen_core_id": 3, "listen_neuron_id": 255}},
        "destinations": {1: {"in_use": True, "dx": 3, "dy": 3, "core_mask": 0xF, "virtual_core_id": 3}}}})
    chips = configuration.chips
    chips[2].cores[1].parameter_group = {"paramMap": {"IF_DC_P": o1.Oskel1Parameter("IF_DC_P", 4, 77)}}
    configuration.chips = chips
    model.apply_configuration(configuration)
    [(chip, words)] = kit("batches")
    assert chip == 2 and cams(words) == [(3 * 256 + 255, 259, 5, 2)]
    assert sram(words) == [(259, 1, 3, 3, 3, 0xF)]
    assert kit("biases") == [[2, 1 + 2 * 18, 7 - 4, 77, False]]
    recorded = model.get_configuration()
    neuron = recorded.chips[2].cores[1].neurons[3]
    assert (neuron.synapses[5].listen_core_id, neuron.synapses[5].listen_neuron_id) == (3, 255)
    assert (neuron.destinations[1].dx, neuron.destinations[1].dy, neuron.destinations[1].core_mask) == (3, 3, 0xF)
    bias = recorded.chips[2].cores[1].parameter_group.param_map["IF_DC_P"]
    assert (bias.coarse_value, bias.fine_value) == (4, 77)
    model.update_single_parameter(o1.Oskel1Parameter("IF_DC_P", 4, 77), 2, 1)
    model.apply_configuration(recorded)
    assert len(kit("biases")) == 1 and len(kit("batches")) == 1
