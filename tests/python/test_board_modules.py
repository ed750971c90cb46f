"""Python surface of the board-module value types: classes, properties, equality and JSON
state; the registrations of the board-module binding unit."""
import json

import pytest

import velto
import velto_sim

modules = velto.plexo.modules
ads1119 = velto.plexo.adc.ads1119
ina226 = velto.plexo.monitor.ina226


def properties(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


def test_registrations():
    keys = set(velto_sim.testkit.binding_keys())
    local = ["plexo::modules::adc::AdcSample", "plexo::modules::dac::DacLinearChannelSpec",
             "plexo::modules::events::ClusterEvent", "plexo::adc::ads1119::ChannelPair",
             "plexo::adc::ads1119::Configuration", "plexo::adc::ads1119::OutputEvent",
             "plexo::monitor::ina226::Configuration", "plexo::monitor::ina226::OutputEvent"]
    drivers = ["plexo::modules::adc::Adc", "plexo::modules::dac::Dac", "plexo::modules::cluster::Cluster",
               "plexo::modules::atismodule::AtisModule", "plexo::adc::ads1119::Ads1119",
               "plexo::dac::dac7678::Dac7678", "plexo::monitor::ina226::Ina226"]
    for name in local:
        assert "trelk_bind_local_type_" + name in keys
        assert "trelk_bind_remote_type_" + name in keys
    for name in drivers:
        assert "trelk_bind_remote_type_" + name in keys
        assert "trelk_bind_local_type_" + name not in keys
    # The unit's 23 keys are all the keys of board-protocol types: the reader/writer and the
    # packet queue have none (they are reached only as sub-objects of a board).
    expected = {kind + name for name in local for kind in ("trelk_bind_local_type_", "trelk_bind_remote_type_")}
    expected |= {"trelk_bind_remote_type_" + name for name in drivers}
    assert len(expected) == 23
    assert {k for k in keys if "_type_plexo::" in k} == expected
    for cls in ("Adc", "Dac"):
        assert not hasattr(getattr(modules, cls.lower()), cls)
    assert not hasattr(ads1119, "Ads1119") and not hasattr(ina226, "Ina226")


def test_class_surfaces():
    assert properties(modules.adc.AdcSample) == ["sample_number", "channel_values"]
    assert properties(modules.dac.DacLinearChannelSpec) == ["minimum_value", "maximum_value"]
    assert properties(modules.events.ClusterEvent) == ["cluster_id", "x", "y", "timestamp"]
    assert properties(ads1119.ChannelPair) == ["p", "n", "single_ended", "both_to_half_vdd"]
    assert properties(ads1119.Configuration) == ["external_reference", "continuous_conversion", "data_rate",
                                                 "gain4", "input_mux_sel"]
    assert properties(ads1119.Sample) == ["address", "value"]
    assert properties(ina226.Configuration) == ["operating_mode", "v_shunt_conversion_time",
                                                "v_bus_conversion_time", "averaging_mode"]
    for cls in (ina226.ShuntVoltageValue, ina226.BusVoltageValue, ina226.PowerValue, ina226.CurrentValue):
        assert properties(cls) == ["value"]
    # Same short names, distinct classes.
    assert ads1119.RegisterValue is not ina226.RegisterValue
    assert ads1119.Configuration is not ina226.Configuration
    assert ads1119.OutputEvent is not ina226.OutputEvent
    ads1119.OutputEvent()
    ina226.OutputEvent()


def test_adc_sample_channel_values():
    sample = modules.adc.AdcSample()
    assert sample.sample_number == 0 and sample.channel_values == [0] * 8
    values = sample.channel_values
    values[3] = 7
    assert sample.channel_values[3] == 0
    sample.channel_values = (1, 2, 3, 4, 5, 6, 7, 8)
    assert sample.channel_values == [1, 2, 3, 4, 5, 6, 7, 8]
    for bad in ([1] * 7, [1] * 9, [1] * 7 + [1.5], [1] * 7 + [-1]):
        with pytest.raises((TypeError, ValueError, RuntimeError)):
            sample.channel_values = bad
        assert sample.channel_values == [1, 2, 3, 4, 5, 6, 7, 8]
    sample.sample_number = 4294967295
    for bad in (4294967296, -1):
        with pytest.raises(TypeError):
            sample.sample_number = bad


def test_cluster_event_equality():
    a, b = modules.events.ClusterEvent(), modules.events.ClusterEvent()
    assert a == b
    for name in ("cluster_id", "x", "y", "timestamp"):
        c = modules.events.ClusterEvent()
        setattr(c, name, 1)
        assert not (a == c) and a != c
    a.cluster_id = 255
    with pytest.raises(TypeError):
        a.cluster_id = 256
    with pytest.raises(TypeError):
        a == 5
    with pytest.raises(RuntimeError, match="^$"):  # None is no event at all
        a == None  # noqa: E711
    assert not hasattr(a, "clusterId")


def test_json_states():
    spec = modules.dac.DacLinearChannelSpec()
    spec.minimum_value = 0.1
    assert spec.minimum_value == 0.10000000149011612
    spec.maximum_value = 2.5
    assert json.loads(spec.to_json()) == {"value0": {"minimum_value": 0.10000000149011612, "maximum_value": 2.5}}

    sample = modules.adc.AdcSample()
    sample.from_json(json.dumps({"value0": {"sample_number": 42, "channel_values": list(range(10, 18))}}))
    assert sample.sample_number == 42 and sample.channel_values == list(range(10, 18))
    assert json.loads(sample.to_json())["value0"]["channel_values"] == {"value%d" % i: 10 + i for i in range(8)}

    event = modules.events.ClusterEvent()
    event.from_json('{"value0": {"clusterId": 3, "x": 65535, "y": 0, "timestamp": 4294967295}}')
    assert (event.cluster_id, event.x, event.timestamp) == (3, 65535, 4294967295)
    assert '"clusterId": 3' in event.to_json()

    pair = ads1119.ChannelPair()
    pair.p = -1
    assert '"p": -1' in pair.to_json()
    s = ads1119.Sample()
    s.from_json('{"value0": {"value": 512, "address": {"p": 0, "n": 1, "singleEnded": false, '
                '"bothToHalfVdd": false}}}')
    assert s.value == 512 and s.address.n == 1
    assert json.loads(s.to_json()) == {"value0": {"address": {"p": 0, "n": 1, "singleEnded": False,
                                                              "bothToHalfVdd": False}, "value": 512}}

    config = ina226.Configuration()
    assert (config.operating_mode, config.v_shunt_conversion_time, config.v_bus_conversion_time,
            config.averaging_mode) == (7, 4, 4, 0)
    # Numbers that do not fit their member are refused, never truncated.
    with pytest.raises(RuntimeError, match="Value 256 of member averagingMode is outside the range 0 to 255"):
        config.from_json('{"value0": {"operatingMode": 1, "vShuntConversionTime": 2, "vBusConversionTime": 3, '
                         '"averagingMode": 256}}')
    config.from_json('{"value0": {"operatingMode": 1, "vShuntConversionTime": 2, "vBusConversionTime": 3, '
                     '"averagingMode": 255}}')
    assert (config.operating_mode, config.averaging_mode) == (1, 255)
    bus = ina226.BusVoltageValue()
    bus.from_json('{"value0": {"value": 2}}')
    assert bus.value == 2.0
    register = ads1119.RegisterValue()
    with pytest.raises(RuntimeError, match="Value 65535 of member value is outside the range 0 to 255"):
        register.from_json('{"value0": {"address": 1, "value": 65535}}')
    register.from_json('{"value0": {"address": 1, "value": 255}}')
    assert register.value == 255


def test_sample_address_takes_a_dictionary():
    s = ads1119.Sample()
    s.address = {"p": 2, "singleEnded": True}
    assert (s.address.p, s.address.n, s.address.single_ended) == (2, 1, True)  # n keeps its default
    view = s.address
    view.n = 3
    assert s.address.n == 3


def test_channel_pair_defaults_and_the_worked_sample_text():
    pair = ads1119.ChannelPair()
    assert (pair.p, pair.n, pair.single_ended, pair.both_to_half_vdd) == (0, 1, False, False)
    s = ads1119.Sample()
    assert (s.address.p, s.address.n, s.value) == (0, 1, 0)
    s.value = 512  # read from the pair p 0, n 1: the defaults
    assert s.to_json() == """{
    "value0": {
        "address": {
            "p": 0,
            "n": 1,
            "singleEnded": false,
            "bothToHalfVdd": false
        },
        "value": 512
    }
}"""
