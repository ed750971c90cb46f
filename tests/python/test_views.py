"""Records read from a record's members, lists and dicts are views into it: changes through
them change the owner, a view keeps its owner alive, and a view whose part is gone raises
instead of reaching storage the owner has released."""
import gc

import pytest

import velto

o1 = velto.oskel1
oskel2 = velto.oskel2
pelmo = velto.pelmo.configuration


def oskel1_configuration():
    configuration = o1.Oskel1Configuration()
    assert len(configuration.chips) == 4
    return configuration


def test_edits_through_nested_views_change_the_owner():
    configuration = oskel1_configuration()
    configuration.chips[2].cores[1].neurons[3].synapses[5].listen_neuron_id = 44
    assert configuration.chips[2].cores[1].neurons[3].synapses[5].listen_neuron_id == 44
    saved = o1.Oskel1Configuration()
    saved.from_json(configuration.to_json())
    assert saved.chips[2].cores[1].neurons[3].synapses[5].listen_neuron_id == 44

    c = pelmo.PelmoConfiguration()
    c.reservoir.neurons[0].threshold = -3
    assert c.reservoir.neurons[0].threshold == -3

    group = configuration.chips[1].cores[2].parameter_group  # a map of records
    group.param_map["IF_THR_N"].fine_value = 20
    assert configuration.chips[1].cores[2].parameter_group.get_parameter_by_name("IF_THR_N").fine_value == 20

    chip = oskel2.Oskel2Chip()  # an array of maps of records
    name = next(iter(chip.sadc_group_parameters01[1]))
    chip.sadc_group_parameters01[1][name].fine_value = 77
    assert chip.sadc_group_parameters01[1][name].fine_value == 77
    assert chip.sadc_group_parameters01[0][name].fine_value != 77


def test_views_of_one_part_see_each_other():
    configuration = oskel1_configuration()
    first = configuration.chips[0].cores[0]
    second = configuration.chips[0].cores[0]
    first.neurons[9].synapses[1].listen_core_id = 3
    assert second.neurons[9].synapses[1].listen_core_id == 3
    # A view follows its path: after a whole-list write it sees the new element there.
    replacement = o1.Oskel1Chip()
    replacement.cores[0].neurons[9].synapses[1].listen_core_id = 1
    configuration.chips = [replacement] + configuration.chips[1:]
    assert first.neurons[9].synapses[1].listen_core_id == 1


def test_lists_and_dicts_read_are_new():
    c = pelmo.PelmoConfiguration()
    neurons = c.reservoir.neurons
    neurons.append(pelmo.ReservoirNeuron())
    neurons[0] = pelmo.ReservoirNeuron()
    assert len(c.reservoir.neurons) == 1
    group = o1.Oskel1ParameterGroup()
    entries = group.param_map
    del entries["IF_THR_N"]
    assert "IF_THR_N" in group.param_map
    given = pelmo.ReservoirNeuron()
    c.reservoir.neurons = [given]  # a whole list is copied in
    given.threshold = 5
    assert c.reservoir.neurons[0].threshold == 0


def test_an_element_keeps_its_owner_alive():
    configuration = oskel1_configuration()
    synapse = configuration.chips[3].cores[0].neurons[1].synapses[2]
    chip = configuration.chips[3]
    del configuration
    gc.collect()
    synapse.listen_neuron_id = 12  # changes through the element still change the owner
    assert chip.cores[0].neurons[1].synapses[2].listen_neuron_id == 12
    assert synapse.listen_neuron_id == 12

    neuron = pelmo.PelmoConfiguration().reservoir.neurons[0]  # of a temporary
    gc.collect()
    neuron.threshold = 2
    assert neuron.threshold == 2

    parameter = o1.Oskel1ParameterGroup().param_map["IF_DC_P"]
    gc.collect()
    parameter.fine_value = 3
    assert parameter.fine_value == 3


def removed_slots():
    """(owner, view of a part, a write that removes that part, the error) for each way a
    part goes: a list written shorter, a list written shorter above a nested view, a map
    written without the key, a list emptied above a view of an enumeration's owner."""
    c = pelmo.PelmoConfiguration()
    yield c, c.reservoir.neurons[0], lambda c=c: setattr(c.reservoir, "neurons", []), IndexError

    o = oskel1_configuration()
    yield o, o.chips[3].cores[0].neurons[1].synapses[2], lambda o=o: setattr(o, "chips", o.chips[:2]), IndexError

    g = o1.Oskel1ParameterGroup()
    yield g, g.param_map["IF_DC_P"], lambda g=g: setattr(g, "param_map", {"X": o1.Oskel1Parameter()}), KeyError

    chip = oskel2.Oskel2Chip()
    name = next(iter(chip.global_parameters))
    yield chip, chip.global_parameters[name], lambda chip=chip: setattr(chip, "global_parameters", {}), KeyError

    o2 = oskel2.Oskel2Configuration()
    o2.chips = [oskel2.Oskel2Chip(), oskel2.Oskel2Chip()]
    yield o2, o2.chips[1].cores[3].neurons[7].synapses[4], lambda o2=o2: setattr(o2, "chips", []), IndexError


@pytest.mark.parametrize("case", range(5))
def test_a_view_whose_part_is_gone_raises(case):
    owner, view, remove, error = list(removed_slots())[case]
    remove()
    gc.collect()
    name = next(p for p, v in vars(type(view)).items() if isinstance(v, property))
    with pytest.raises(error):
        getattr(view, name)
    with pytest.raises(error):
        setattr(view, name, getattr(type(view)(), name))
    with pytest.raises(error):
        view.to_json()
    assert owner.to_json()


def test_views_of_parts_inside_a_gone_part_raise():
    configuration = oskel1_configuration()
    neuron = configuration.chips[2].cores[1].neurons[3]
    syn_type = neuron.synapses[0].syn_type  # an enumeration member is a view too
    group = configuration.chips[2].cores[1].parameter_group
    configuration.chips = []
    for read in (lambda: neuron.neuron_id, lambda: neuron.synapses, lambda: group.param_map,
                 lambda: int(syn_type), lambda: syn_type == o1.Oskel1SynType.AMPA, lambda: neuron.to_json()):
        with pytest.raises(IndexError):
            read()
    configuration.chips = [o1.Oskel1Chip()] * 3  # the path leads to a part again
    assert neuron.neuron_id == configuration.chips[2].cores[1].neurons[3].neuron_id


def test_a_gone_part_passed_as_an_argument_raises():
    c = pelmo.PelmoConfiguration()
    neuron = c.reservoir.neurons[0]
    neuron.threshold = 6
    other = pelmo.ReservoirConfig()
    other.neurons = [neuron, neuron]  # copied in from the view
    assert [n.threshold for n in other.neurons] == [6, 6]
    c.reservoir.neurons = []
    with pytest.raises(IndexError):
        other.neurons = [neuron]
    assert len(other.neurons) == 2


def test_dvs_filter_of_a_gone_chip_raises():
    configuration = oskel2.Oskel2Configuration()
    configuration.chips = [oskel2.Oskel2Chip()]
    interface_filter = configuration.chips[0].dvs_if.filter
    interface_filter.add(velto.Vec2_unsigned_int(1, 2))
    assert len(configuration.chips[0].dvs_if.filter) == 1
    configuration.chips = []
    with pytest.raises(IndexError):
        len(interface_filter)
    with pytest.raises(IndexError):
        interface_filter.add(velto.Vec2_unsigned_int(3, 4))
