"""Interpreter side of the oskel2 remote test (tests/cpp/oskel2_python): configures a
simulated dev board and a stack of three chips through their remote proxies.
Arguments: the device node's pull and publish endpoints, and a bit file."""
import sys
import time

import velto
import velto_sim

pull, publish, bit_file = sys.argv[1], sys.argv[2], sys.argv[3]
velto_sim.testkit.set_time_limits(10, 600, 2)
velto.setup_local_node(pull, publish, 2)
for attempt in range(20):
    try:
        velto.open_remote_node(1, "boards")
        break
    except RuntimeError as error:
        if "timed out" not in str(error) or attempt == 19:
            raise
oskel2 = velto.oskel2
dev = velto.boards.Oskel2DevBoard
stack = velto.boards.Oskel2Stack


def eventually(read, check, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if check(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: last value {value!r}")
        time.sleep(0.01)


assert type(dev).__name__ == "__Remote__oskel2::Oskel2DevBoard__"
assert type(stack).__name__ == "__Remote__oskel2::Oskel2Stack__"
assert dev.get_device_type_name() == "OSKEL2 DevBoard" and dev.get_number_of_chips() == 1
assert stack.get_device_type_name() == "OSKEL Stack" and stack.get_number_of_chips() == 3
assert not stack.set_number_of_chips(2)  # fixed when the stack was opened
assert not hasattr(stack, "other_interface_write_events") and not hasattr(dev, "set_number_of_chips")
assert dev.configure_opal_kelly(bit_file)
assert stack.configure_opal_kelly(bit_file)
assert not dev.configure_opal_kelly("/nonexistent/oskel2.bit")
assert dev.configure_opal_kelly(bit_file)

dev_model = dev.get_model()
model = stack.get_model()
assert type(model) is type(dev_model)
assert type(model).__name__ == "__Remote__oskel2::Oskel2Model__"

# The default configuration, written in full to every chip.
assert dev_model.set_config(dev_model.get_config())
config = model.get_config()
assert isinstance(config, oskel2.Oskel2Configuration) and len(config.chips) == 3
assert model.set_config(config)

# Changes built from dictionaries and the filter set, written as differences.
chips = config.chips
chips[0].dvs_if = {"dropEvents": True}
assert chips[0].dvs_if.drop_events
dvs_filter = chips[0].dvs_if.filter
assert isinstance(dvs_filter, velto.Oskel2DvsFilter)
dvs_filter.add(velto.Vec2_unsigned_int(2, 3))
dvs_filter.add(velto.Vec2_unsigned_int(5, 1))
dvs_filter.add(velto.Vec2_unsigned_int(9, 9))
dvs_filter.discard(velto.Vec2_unsigned_int(9, 9))
assert len(chips[0].dvs_if.filter) == 2
assert [(v.x, v.y) for v in chips[0].dvs_if.filter] == [(5, 1), (2, 3)]
assert str(chips[0].dvs_if.filter) == "{(5,1), (2,3)}"
chips[2].enable_pg0_reference_monitor = True
config.chips = chips
assert model.set_config(config)
assert model.get_config().chips[0].dvs_if.drop_events

# An invalid configuration is refused and changes nothing.
bad = model.get_config()
bad_chips = bad.chips
bad_chips[1].dvs_if = {"davisReqAckBugfixDelay_ns": 5}
bad.chips = bad_chips
assert not model.set_config(bad)
assert model.get_config().chips[1].dvs_if.davis_req_ack_bugfix_delay_ns != 5

# A power cycle of chip 1 makes the next write rewrite that chip in full.
assert not model.reset(oskel2.ResetType.PowerCycle, 8)
# A value without a name never leaves for the board, nor arrives there as another one.
for call in (lambda: model.reset(oskel2.ResetType(0), 2), lambda: dev.enable_output(oskel2.BusId(8), True)):
    try:
        call()
        raise AssertionError("a value without a name was sent")
    except ValueError as error:
        assert " names no enumerator of oskel2::" in str(error) and str(error).startswith("Value "), error
assert model.reset(oskel2.ResetType.PowerCycle, 2)
assert model.set_config(config)

# SADC samples and rates as the simulated board sends them once the sADC output is on.
assert dev_model.set_sadc_sample_period_ms(2.0) == 2.0
assert dev_model.get_sadc_sample_period_ms() == 2.0
for period in (0.0, 1e-6, 50000.0, -2.0):  # below one tick, beyond the 32-bit count, negative
    try:
        dev_model.set_sadc_sample_period_ms(period)
        raise AssertionError(f"period {period} accepted")
    except ValueError as error:
        assert str(error).startswith("SADC sample period must be from 9.920634921e-06 ms to 42608.80253 ms"), error
assert dev_model.get_sadc_sample_period_ms() == 2.0
dev.enable_output(oskel2.BusId.sADC, True)
assert dev.get_output_enable_status(oskel2.BusId.sADC)
eventually(lambda: dev_model.get_sadc_values(0), lambda v: v == [500 + i for i in range(64)], "dev samples")
assert dev_model.get_sadc_value(0, 63) == 563
stack.enable_output(oskel2.BusId.sADC, True)
for chip in range(3):
    eventually(lambda: model.get_sadc_values(chip), lambda v: v == [1000 * (chip + 1) + i for i in range(64)],
               f"stack samples of chip {chip}")
    eventually(lambda: model.get_firing_rates(chip, 1), lambda v: v == [chip * 10000 + 3 * n for n in range(256)],
               f"rates of chip {chip}")
assert model.get_firing_rate(2, 1, 255) == 20765
assert model.get_firing_rates(0, 4) == [0] * 256
assert model.get_sadc_values(3) == [0] * 64

# Output events come back from the input interface; other buses answer with error events.
dev.input_interface_write_events(0, [0x42, 0x43])
assert eventually(dev_model.get_output_events, bool, "output events") == [0x20000042, 0x43]
dev.other_interface_write_events(oskel2.BusId.N, [0x12345678, 0xAB])
assert eventually(dev_model.get_error_events, bool, "dev error events") == [0xAB72345678]
stack.grid_bus_write_events([5, 6])
assert eventually(model.get_error_events, bool, "stack error events") == [0x0000000640000005]
model.clear_error_queue()
assert model.get_error_events() == []

print("oskel2 remote done", flush=True)
velto.close_remote_node("boards")
