"""A device node with a simulated pelmo dev kit on the emulated USB bus (run under
umockdev-wrapper). Through its own interpreter node it lists and opens the kit with the
device controller and connects a buffer sink to the chip model's source node; then it
answers line commands on standard input:

    spi          -> result <JSON list of the SPI commands the chip received: [write, address, words]>
    events N     -> result <JSON list of the next N output events: [class name, members]>
    quit         -> closes the kit and ends
"""
import velto
import velto_sim
from kit_process import close_node, event_states, open_device, serve, start_node, unopened_device


kit = velto_sim.plug_pelmo_kit("PELMO-SIM")
kit.set_spike_delay(10)
kit.set_readout_values([3, -3, 100])
kit.set_adc_input(3, 32768)
controller = start_node()

info = unopened_device("PelmoDevKit")
assert (info.serial_number, info.daughter_board_num) == ("PELMO-SIM", 1), info
board = open_device(info, "pelmo")
assert type(board).__name__ == "__Remote__motherBoard::MotherBoard_pelmo_pelmo_daughter_board__"
assert [i.device_type_name for i in controller.get_unopened_devices()] == []
board.start_reader_writer()
sink = velto.BufferSinkNode_pelmo_event_output_event()
assert board.get_daughter_board(0).get_model_source_node().add_destination(sink.get_input_channel()) is True

serve({
    "spi": lambda: kit.spi_commands(),
    "events": lambda count: event_states(sink.get_n_events(int(count), 20000), "value0"),
})
close_node("pelmo")
