"""Interpreter side of the mother board test (tests/cpp/mother_board_python): opens the test kit
of a device node through its DeviceController proxy and drives its daughter board's DAC,
ADC, ADS1119 and INA226 through remote proxies.
Arguments: the node's pull and publish endpoints."""
import sys
import time

import velto
import velto_sim

pull, publish = sys.argv[1], sys.argv[2]
velto_sim.testkit.set_time_limits(10, 60, 2)
velto.setup_local_node(pull, publish, 2)
for attempt in range(20):
    try:
        velto.open_remote_node(1, "board_node")
        break
    except RuntimeError as error:
        if "timed out" not in str(error) or attempt == 19:
            raise
store = velto.board_node
controller = store.DeviceController


def collect(read, done, limit=30.0):
    """Calls read until done(items) holds; bounded."""
    items = []
    until = time.monotonic() + limit
    while not done(items):
        assert time.monotonic() < until, "timed out with %d items" % len(items)
        items.extend(read())
        time.sleep(0.005)
    return items


kits = [i for i in controller.get_unopened_devices() if i.device_type_name == "TestMotherBoardKit"]
assert [(k.serial_number, k.daughter_board_num) for k in kits] == [("KIT-MB", 1)], kits
controller.open_device(kits[0], "kit")
kit = store.kit
board = kit.get_daughter_board(0)
kit.start_reader_writer()

# Board DAC module: values stored remotely, then sent as codes.
dac = board.get_dac()
assert dac.get_channel_values() == [0.0] * 8
dac.set_channel_value(1, 3.3)
assert abs(dac.get_channel_values()[1] - 3.3) < 1e-6
dac.update_channel_values()
try:
    dac.set_channel_value(8, 1.0)
    raise AssertionError("channel 8 accepted")
except IndexError as error:
    assert "outside" in str(error), str(error)

# DAC7678 over I2C.
dac7678 = board.get_dac7678()
dac7678.write_single_channel_and_update(2, 0xABC)
dac7678.issue_read_register(0x12)
values = collect(dac7678.read, lambda items: len(items) >= 1)
assert values[0].value == 0xABC0, values[0].value

# Board ADC: a stream of samples.
adc = board.get_adc()
assert adc.get_sample_rate() == 10000
assert adc.set_sample_rate(20000) == 20000
adc.update_sample_rate()
adc.start()
samples = collect(adc.get_samples, lambda items: len(items) >= 200)
adc.stop()
assert isinstance(samples[0], velto.plexo.modules.adc.AdcSample)
assert [s.sample_number for s in samples] == list(range(len(samples)))
assert samples[5].channel_values == [(8 * 5 + i) & 0xFFFF for i in range(8)]
for rate in (0, 1000, 100000001):
    try:
        adc.set_sample_rate(rate)
        raise AssertionError("rate %d accepted" % rate)
    except IndexError as error:
        assert "outside" in str(error), str(error)

# ADS1119: configuration proxy, a conversion and its sample.
ads = board.get_ads1119()
config = velto.plexo.adc.ads1119.Configuration()
config.data_rate = 2
ads.configure(config)
assert ads.get_cur_config().data_rate == 2
pair = velto.plexo.adc.ads1119.ChannelPair()
pair.p, pair.n = 0, 1
ads.set_channel_configuration(pair)
ads.start_conversion()
ads.issue_read_data()
events = collect(ads.read, lambda items: len(items) >= 1)
assert isinstance(events[0], velto.plexo.adc.ads1119.Sample), events
assert events[0].value == 0x4321 and events[0].address.n == 1

# INA226: calibration and measurements.
ina = board.get_ina226()
assert ina.get_current_measurement_accuracy() == 0.0
ina.calibrate(2.0, 0.01)
ina.issue_read_bus_voltage()
ina.issue_read_current()
measurements = collect(ina.read, lambda items: len(items) >= 2)
assert isinstance(measurements[0], velto.plexo.monitor.ina226.BusVoltageValue), measurements
assert measurements[0].value == 5.0
assert abs(measurements[1].value - 1.0) < 0.001, measurements[1].value
try:
    ina.calibrate(0.0, 0.01)
    raise AssertionError("calibration with 0 A accepted")
except ValueError:
    pass

# Values wider than the field the board keeps them in: each refused in this process, nothing
# kept or sent (the node's test reads what the chips hold); the widest that fit go as given.
def refused(call, error=IndexError):
    try:
        call()
    except error as raised:
        return str(raised)
    raise AssertionError("accepted")


dac.set_channel_values([0.5, 1.0])
for channel, value in ((1, 3.4), (0, -0.1), (1, float("nan")), (0, float("inf"))):
    assert "is outside" in refused(lambda: dac.set_channel_value(channel, value))
assert "is outside" in refused(lambda: dac.set_channel_values([0.5, 4.0]))
assert [round(v, 6) for v in dac.get_channel_values()] == [0.5, 1.0]
dac.set_channel_value(1, 3.3)  # the top of the range: code 65535
dac.update_channel_values()
assert "is outside" in refused(lambda: adc.set_sample_rate(100000))  # would give back 34464
assert "is outside" in refused(lambda: adc.set_sample_rate(65531))
assert adc.get_sample_rate() == 20000 and adc.set_sample_rate(65530) == 65530
adc.update_sample_rate()
for call in (lambda: dac7678.write_channel(5, 0x1ABC), lambda: dac7678.write_all_channels(0x1000),
             lambda: dac7678.write_single_channel_and_update(5, 0xFFFF),
             lambda: dac7678.write_all_channels_and_update(0x8000),
             lambda: dac7678.write_single_channel_and_update_all(5, 0x1001)):
    assert "DAC7678 code" in refused(call)
for channel in (8, 14, 16):
    assert "channel %d is outside 0..7 and is not 15" % channel in refused(lambda: dac7678.update_channel(channel))
dac7678.write_single_channel_and_update(5, 0xFFF)
wide = velto.plexo.adc.ads1119.Configuration()
wide.data_rate = 4
assert "data rate 4 is outside 0..3" in refused(lambda: ads.configure(wide))
wide.data_rate, wide.input_mux_sel = 3, 8
assert "input multiplexer code 8" in refused(lambda: ads.configure(wide))
assert (ads.get_cur_config().data_rate, ads.get_cur_config().input_mux_sel) == (2, 0)
wide.input_mux_sel = 7
ads.configure(wide)
assert (ads.get_cur_config().data_rate, ads.get_cur_config().input_mux_sel) == (3, 7)
# Any register number 0 to 255 reads a register: even ones the configuration, odd ones the
# status register (bit 7 cleared: the sample above was read).
for register in (0, 1, 2, 3, 255):
    ads.issue_read_register(register)
answers = collect(ads.read, lambda items: len(items) >= 5)
assert [(a.address, a.value) for a in answers] == [(0, 0xEC), (1, 0), (0, 0xEC), (1, 0), (1, 0)], answers
for register in (256, -1):  # not a u8: refused in this process
    assert "incompatible function arguments" in refused(lambda: ads.issue_read_register(register), TypeError)
accuracy = ina.get_current_measurement_accuracy()
# Calibrations beyond the register's 15 bits (16777216, 65536, 65535, 40000, 32768 on 0.01 ohm).
for current in (0.001, 0.256, 16777.216 / 65535, 0.4194304, 0.512):
    assert "exceeds 32767" in refused(lambda: ina.calibrate(current, 0.01))
assert ina.get_current_measurement_accuracy() == accuracy
monitor = velto.plexo.monitor.ina226.Configuration()
monitor.averaging_mode = 8
assert "averaging mode 8" in refused(lambda: ina.configure(monitor))
monitor.averaging_mode, monitor.operating_mode = 7, 5
ina.configure(monitor)
# The board handles its packets in order: once the INA226 answers with the configuration it
# holds, every write above has reached the chips.
ina.issue_read_register(0)
answers = collect(ina.read, lambda items: len(items) >= 1)
assert (answers[0].address, answers[0].value) == (0, 0x4F25), answers
print("wide values refused", flush=True)

kit.stop_reader_writer()
controller.close_device("kit")
assert not hasattr(store, "kit")
print("mother board driven", flush=True)
velto.close_remote_node("board_node")
