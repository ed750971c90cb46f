"""The oskel2 Python surface: names, enums, free functions, the DVS filter set and the
JSON state of the records."""
import json

import pytest

import velto
import velto_sim

oskel2 = velto.oskel2
Vec = velto.Vec2_unsigned_int

ENUMS = {
    "BusId": [("Rst", 0), ("II", 1), ("W", 2), ("N", 3), ("E", 4), ("S", 5), ("DVS", 6), ("sADC", 7)],
    "Dendrite": [("none", 0), ("shunt", 128), ("nmda", 256), ("gaba", 512), ("ampa", 1024)],
    "DvsMode": [("Dvs128", 0), ("Davis240c", 2), ("Davis346", 4)],
    "Oskel2ModuleConfigGroup": [(n, i) for i, n in enumerate(
        ["Global", "AerReset", "RegReset", "BusFpgaToII", "BusFpgaToWest", "BusWestToFpga", "BusFpgaToSouth",
         "BusSouthToFpga", "BusFpgaToEast", "BusEastToFpga", "BusFpgaToNorth", "BusNorthToFpga", "BusFpgaToDvs",
         "BusSadcToFpga", "SadcRateCalc"])],
    "Oskel2ModuleConfigName": [("ENABLE_MASK", 0), ("IIDelay", 1), ("UP_TO_UP_CYCLES", 2), ("UP_TO_DOWN_CYCLES", 3)],
    "ParamGen": [("PG0", 0), ("PG1", 1), ("PG2", 2)],
    "ResetType": [("LogicReset", 1), ("ConfigReset", 2), ("PowerCycle", 3)],
    "ParameterType": [("p", 0), ("n", 1)],
}

RECORDS = ["Oskel2DvsInterface", "Oskel2Bioamps", "Oskel2Synapse", "Oskel2Neuron", "Oskel2Core",
           "Oskel2Core_CoreSadcEnables", "Oskel2Destination", "Oskel2Parameter", "Oskel2Chip",
           "Oskel2Chip_ConfigSadcEnables", "Oskel2Configuration"]


def test_names_of_the_submodule():
    for name in list(ENUMS) + RECORDS + ["get_sadc_description", "sadc_lookup_aer_address",
                                         "sadc_lookup_aer_address_nccf"]:
        assert hasattr(oskel2, name), name
    assert hasattr(velto, "Oskel2DvsFilter") and not hasattr(oskel2, "Oskel2DvsFilter")
    for name in ["Oskel2Model", "Oskel2DevBoard", "Oskel2Stack"]:
        assert not hasattr(oskel2, name)
    assert hasattr(velto, "Vec2_unsigned_int") and hasattr(velto, "Vec2_int")


def test_binding_keys():
    keys = [k for k in velto_sim.testkit.binding_keys() if "oskel2::" in k]
    functions = ['trelk_bind_free_function_ "\\"oskel2::getSadcDescription\\""',
                 'trelk_bind_free_function_ "\\"oskel2::sadcLookupAerAddress\\""',
                 'trelk_bind_free_function_ "\\"oskel2::sadcLookupAerAddressNccf\\""']
    for key in functions:
        assert key in keys
    types = ["oskel2::BusId", "oskel2::Dendrite", "oskel2::DvsMode", "oskel2::Oskel2ModuleConfigGroup",
             "oskel2::Oskel2ModuleConfigName", "oskel2::ParamGen", "oskel2::ResetType", "oskel2::Oskel2DvsInterface",
             "oskel2::Oskel2Bioamps", "oskel2::Oskel2Synapse", "oskel2::Oskel2Neuron", "oskel2::Oskel2Core",
             "oskel2::Oskel2Core::CoreSadcEnables", "oskel2::Oskel2Destination", "oskel2::Oskel2Parameter",
             "oskel2::Oskel2Chip", "oskel2::Oskel2Chip::ConfigSadcEnables", "oskel2::Oskel2Configuration"]
    for t in types:
        assert "trelk_bind_local_type_" + t in keys, t
        assert "trelk_bind_remote_type_" + t in keys, t
    for t in ["oskel2::Oskel2Model", "oskel2::Oskel2DevBoard", "oskel2::Oskel2Stack"]:
        assert "trelk_bind_remote_type_" + t in keys
        assert "trelk_bind_local_type_" + t not in keys
    assert len(keys) == 42


@pytest.mark.parametrize("name", list(ENUMS))
def test_enum_entries(name):
    enum = getattr(oskel2, name)
    assert [(n, int(v)) for n, v in enum.__members__.items()] == ENUMS[name]
    for entry, value in ENUMS[name]:
        assert enum(value) == getattr(enum, entry)
        assert getattr(enum, entry) != value  # strict: never equal to a plain integer
        assert not hasattr(oskel2, entry) or entry in RECORDS  # values are not exported


def test_enum_ranges():
    assert int(oskel2.Dendrite.shunt) == 128 and int(oskel2.Dendrite.ampa) == 1024
    assert oskel2.DvsMode(2) == oskel2.DvsMode.Davis240c
    assert oskel2.Oskel2ModuleConfigGroup(14) == oskel2.Oskel2ModuleConfigGroup.SadcRateCalc
    oskel2.ResetType(0)  # in range, names no entry
    with pytest.raises(TypeError):
        oskel2.ResetType(256)
    with pytest.raises(TypeError):
        oskel2.Dendrite(65536)
    assert oskel2.BusId.W != oskel2.Dendrite.none


def test_sadc_functions():
    assert oskel2.get_sadc_description(0) == "NCCF_EXTIN_VI group 0 PG1"
    assert oskel2.get_sadc_description(63) == "NCCF_EXTIN_VI group2 PG0"
    assert oskel2.get_sadc_description(64) is None
    with pytest.raises(TypeError):
        oskel2.get_sadc_description(-1)
    assert oskel2.sadc_lookup_aer_address("SOIF_MEM", 0) == 1
    assert oskel2.sadc_lookup_aer_address("SOIF_MEM", 3) == 34
    assert oskel2.get_sadc_description(1) == "Core2 SOIF_MEM"
    assert oskel2.get_sadc_description(34) == "Core1 SOIF_MEM"
    assert oskel2.sadc_lookup_aer_address("SOHO_DEGAIN", 2) == 61
    for name, core in [("SOIF_MEM", 4), ("soif_mem", 0), ("NCCF_EXTIN_VI", 0)]:
        assert oskel2.sadc_lookup_aer_address(name, core) == 4294967295
    PG = oskel2.ParamGen
    assert oskel2.sadc_lookup_aer_address_nccf("NCCF_EXTIN_VI", 0, PG.PG0) == 32
    assert oskel2.sadc_lookup_aer_address_nccf("NCCF_EXTIN_VI", 0, PG.PG1) == 0
    assert oskel2.sadc_lookup_aer_address_nccf("NCCF_CAL_REFBIAS_V", 2, PG.PG1) == 22
    assert oskel2.sadc_lookup_aer_address_nccf("NCCF_CAL_REFBIAS_V", 0, PG.PG0) == 4294967295
    assert oskel2.sadc_lookup_aer_address_nccf("NCCF_EXTIN_VI", 0, PG.PG2) == 4294967295
    assert oskel2.get_sadc_description(oskel2.sadc_lookup_aer_address_nccf("NCCF_CAL_REFBIAS_V", 1, PG.PG0)) == \
        "NCCF_CAL_REFBIAS_V group1 PG0"


def fresh_filter():
    interface = oskel2.Oskel2DvsInterface()
    return interface, interface.filter


def test_dvs_filter_is_a_set_view():
    interface, f = fresh_filter()
    assert isinstance(f, velto.Oskel2DvsFilter)
    assert str(f) == "{}"
    for x, y in [(5, 1), (2, 3), (7, 0)]:
        f.add(Vec(x, y))
    assert [(v.x, v.y) for v in interface.filter] == [(7, 0), (5, 1), (2, 3)]
    f.add(Vec(5, 1))
    assert len(interface.filter) == 3
    item = next(iter(f))
    item.x = 100  # items are copies
    assert Vec(7, 0) in f and Vec(100, 0) not in f
    popped = f.pop()
    assert (popped.x, popped.y) == (7, 0)
    f.clear()
    f.add(Vec(1, 2))
    f.add(Vec(3, 4))
    assert str(f) == "{(1,2), (3,4)}"


def test_dvs_filter_errors_and_keys():
    _, f = fresh_filter()
    with pytest.raises(KeyError) as error:
        f.remove(Vec(9, 9))
    assert error.value.args[0] == "(9,9)"
    f.discard(Vec(9, 9))
    with pytest.raises(KeyError) as error:
        f.pop()
    assert error.value.args[0] == "pop from an empty set"
    f.add(Vec(512, 0))
    assert Vec(0, 1) in f
    f.add(Vec(0, 1))
    assert len(f) == 1
    with pytest.raises(TypeError):
        velto.Oskel2DvsFilter()
    with pytest.raises(TypeError):
        f.add((1, 2))


def test_dvs_filter_iteration_keeps_the_set_alive():
    it = iter(oskel2.Oskel2DvsInterface().filter)
    assert list(it) == []


def test_sadc_enable_sets():
    core_enables = oskel2.Oskel2Core_CoreSadcEnables()
    chip_enables = oskel2.Oskel2Chip_ConfigSadcEnables()
    assert core_enables.sy_w42 and chip_enables.nccf_cal_refbias_v_group1_pg1
    core = oskel2.Oskel2Chip().cores[0]
    core.sadc_enables = {"SoifMem": False}
    assert not core.sadc_enables.soif_mem and core.sadc_enables.soad_dpi
    core.sadc_enables = {"soif_mem": True}
    assert not core.sadc_enables.soif_mem


def test_records_through_json():
    synapse = oskel2.Oskel2Synapse()
    assert synapse.dendrite == oskel2.Dendrite.none and synapse.tag == 0 and list(synapse.weight) == [False] * 4
    synapse.tag = 7
    synapse.dendrite = oskel2.Dendrite.nmda
    state = json.loads(synapse.to_json())
    assert list(state["value0"]) == ["dendrite", "stp", "weight", "preciseDelay", "mismatchedDelay", "tag"]
    copy = oskel2.Oskel2Synapse()
    copy.from_json(synapse.to_json())
    assert copy.tag == 7 and copy.dendrite == oskel2.Dendrite.nmda
    with pytest.raises(TypeError):
        synapse.tag = -1
    destination = oskel2.Oskel2Destination()
    destination.x_hop = -5
    assert destination.x_hop == -5
    configuration = oskel2.Oskel2Configuration()
    assert configuration.chips == []  # a new configuration lists no chips
    assert json.loads(configuration.to_json()) == {"value0": {"chips": []}}
    chip = oskel2.Oskel2Chip()
    chip.cores[2].monitored_neuron = 17
    configuration.chips = [chip, oskel2.Oskel2Chip()]
    other = oskel2.Oskel2Configuration()
    other.from_json(configuration.to_json())
    assert len(other.chips) == 2 and other.chips[0].cores[2].monitored_neuron == 17
    assert [c._id for c in other.chips[1].cores] == [0, 1, 2, 3]
    with pytest.raises(TypeError, match="has none"):
        configuration.chips = {}  # a list has no members for a dictionary to name
    assert len(configuration.chips) == 2
    with pytest.raises(TypeError):
        configuration.chips = 5
    configuration.chips = []
    other.from_json(configuration.to_json())
    assert other.chips == []


def test_dvs_interface_dictionaries():
    chip = oskel2.Oskel2Chip()
    chip.dvs_if = {"origin": {"x": 7}}
    assert chip.dvs_if.origin.x == 7 and chip.dvs_if.origin.y == 0
    interface = chip.dvs_if
    interface.drop_events = 1
    assert chip.dvs_if.drop_events is True


def test_json_worked_examples():
    synapse = oskel2.Oskel2Synapse()
    synapse.dendrite = oskel2.Dendrite.ampa
    assert json.loads(synapse.to_json())["value0"]["dendrite"] == 1024
    parameter = oskel2.Oskel2Parameter()
    parameter.type = "N"
    assert json.loads(parameter.to_json())["value0"]["type"] == 78 and parameter.type == "N"
    with pytest.raises(ValueError):
        parameter.type = "PN"
    assert parameter.type == "N"
    destination = oskel2.Oskel2Destination()
    destination.x_hop = -1
    again = oskel2.Oskel2Destination()
    again.from_json(destination.to_json())
    assert json.loads(destination.to_json())["value0"]["xHop"] == -1 and again.x_hop == -1

    interface = oskel2.Oskel2DvsInterface()
    assert json.loads(interface.to_json())["value0"]["filter"] == []
    interface.filter.add(Vec(5, 1))
    interface.filter.add(Vec(3, 0))
    interface.dvs_mode = oskel2.DvsMode.Davis346
    state = json.loads(interface.to_json())["value0"]
    assert state["filter"] == [{"x": 3, "y": 0}, {"x": 5, "y": 1}] and state["dvsMode"] == 4
    assert len(state["pixelDestinations"]) == 4096
    state["filter"] = [{"x": 512, "y": 0}, {"x": 0, "y": 1}]
    loaded = oskel2.Oskel2DvsInterface()
    loaded.from_json(json.dumps({"value0": state}))
    assert [(v.x, v.y) for v in loaded.filter] == [(512, 0)] and loaded.dvs_mode == oskel2.DvsMode.Davis346
    state["copyHop"], state["poolingShift"] = {"x": -3, "y": 0}, {"x": 0, "y": 0}
    loaded.from_json(json.dumps({"value0": state}))
    assert loaded.copy_hop.x == -3
    state["poolingShift"] = {"x": -3, "y": 0}
    with pytest.raises(RuntimeError):
        loaded.from_json(json.dumps({"value0": state}))

    synapse_state = json.loads(synapse.to_json())
    del synapse_state["value0"]["tag"]
    with pytest.raises(RuntimeError, match=r"provided NVP \(tag\) not found"):
        oskel2.Oskel2Synapse().from_json(json.dumps(synapse_state))


def test_filter_property_views_and_writes():
    interface = oskel2.Oskel2DvsInterface()
    first, second = interface.filter, interface.filter
    first.add(Vec(1, 1))
    assert Vec(1, 1) in second and len(interface.filter) == 1
    for v in interface.filter:  # iterating a snapshot: changing the set meanwhile is safe
        interface.filter.discard(v)
        interface.filter.add(Vec(v.x + 1, v.y))
    assert [(v.x, v.y) for v in interface.filter] == [(2, 1)]
    with pytest.raises(TypeError, match="has none"):
        interface.filter = set()  # converts to an empty dictionary, which a set refuses
    assert len(interface.filter) == 1
    with pytest.raises((TypeError, ValueError)):
        interface.filter = {Vec(4, 4)}
    other = oskel2.Oskel2DvsInterface()
    other.filter = interface.filter  # copied in
    interface.filter.clear()
    assert [(v.x, v.y) for v in other.filter] == [(2, 1)]
    held = other.filter
    del other
    assert len(held) == 1  # a view keeps its owner alive


def test_record_constructors_and_views():
    for name in RECORDS:
        cls = getattr(oskel2, name)
        if name == "Oskel2Core":
            with pytest.raises(TypeError):
                cls()
            continue
        cls()
        with pytest.raises(TypeError):
            cls(1)
    chip = oskel2.Oskel2Chip()
    assert [c.get_id() for c in chip.cores] == [0, 1, 2, 3]
    chip.cores[1].neurons[7].synapses[3].tag = 9  # fixed arrays of records are views
    assert chip.cores[1].neurons[7].synapses[3].tag == 9
    with pytest.raises(TypeError):
        chip.cores[1].neurons = [oskel2.Oskel2Neuron()] * 255
    assert chip.cores[1].neurons[7].synapses[3].tag == 9
    chip.bioamps = {"gain": 7, "separateParameters": 1}
    assert chip.bioamps.gain == 7 and chip.bioamps.separate_parameters is True
    with pytest.raises(TypeError):
        chip.bioamps = {"gain": 8, "route": 5}
    assert chip.bioamps.gain == 7
    chip.param_gen0_powerdown = 2
    assert chip.param_gen0_powerdown is True
    chip.global_parameters = {}
    assert chip.global_parameters == {}
    parameter = oskel2.Oskel2Parameter()
    parameter._address = (2 << 19) + (5 << 12)
    assert parameter.get_pg_and_branch_pair() == (2, 5) and parameter.get_initial_type() == "P"
    parameter._initial_type = oskel2.ParameterType.n
    assert parameter.get_initial_type() == "N"
    parameter.coarseValue = 3  # a declared name, not a property: an attribute of its own
    assert parameter.coarse_value == 0
