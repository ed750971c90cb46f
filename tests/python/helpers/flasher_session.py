"""The flasher on the emulated USB bus (run under umockdev-wrapper with a private directory):
boots an empty FX3 from a boot image, then stamps an FPGA image, stores it in the booted
dev kit's flash and reads its info back, while another thread goes on. Lines starting with "@" report to the test."""
import os
import signal
import struct
import sys
import threading
import time

import velto
import velto_sim

directory = sys.argv[1]
flasher = velto.flasher


def report(*words):
    print("@" + " ".join(str(w) for w in words), flush=True)


def boot_image(sections, entry):
    """An FX3 boot image: sections of (address, words), then the entry and the checksum."""
    body, checksum = b"CY\x1c\xb0", 0
    for address, words in sections:
        body += struct.pack("<II", len(words), address) + struct.pack("<%dI" % len(words), *words)
        checksum = (checksum + sum(words)) & 0xFFFFFFFF
    return body + struct.pack("<III", 0, entry, checksum)


boot_path = os.path.join(directory, "boot.img")
words = list(range(0x1000, 0x1000 + 600))
with open(boot_path, "wb") as f:
    f.write(boot_image([(0x40000000, words), (0x40008000, [7, 8])], 0x40000100))

report("no fx3", flasher.flash_empty_devkit(boot_path))
first = velto_sim.plug_empty_fx3("FX3-A", "KIT-A")
second = velto_sim.plug_empty_fx3("FX3-B", "KIT-B")
report("two fx3", flasher.flash_empty_devkit(boot_path.encode()))
second.unplug()

report("boot", flasher.flash_empty_devkit(boot_path))
assert first.entry_address == 0x40000100, first.entry_address
assert first.ram(0x40000000, 2400) == struct.pack("<600I", *words)
assert first.ram(0x40008000, 8) == struct.pack("<II", 7, 8)
assert first.wait_for_firmware(60), "the booted kit never came"
report("booted")

# The booted kit takes an FPGA image into its flash.
payload = bytes((i * 13) & 0xFF for i in range(1000))
bitstream = os.path.join(directory, "fpga.bin")
with open(bitstream, "wb") as f:
    f.write(payload)
report("stamp", flasher.flash_firmware(f"-wv {bitstream} 1.2.3.4"))
with open(bitstream, "rb") as f:
    stamped = f.read()
assert stamped[:8] == b"quillfen" and stamped[54:] == payload, stamped[:60]
report("store", flasher.flash_firmware(f"-w -t FPGA_BOOT {bitstream} --skip".encode()))
report("read", flasher.flash_firmware("-r -t FPGA_BOOT"))
assert first.flash(0x400100, len(payload)) == payload
assert first.flash(0x3FFFFB, 13) == bytes([1, 0, 2, 0, 3, 0, 4, 0, 1]) + struct.pack("<I", 1000)
report("restamp", flasher.flash_firmware(f"-wv {bitstream} 1.2.3.3"))
report("older", flasher.flash_firmware(f"-w -t FPGA_BOOT {bitstream}"))
report("program", flasher.flash_firmware(f"-w -t FPGA {bitstream}"))
assert first.fpga_bitstream() == payload

# Other Python threads go on while the flasher waits on the board and sleeps (some 2 s here).
ticks = 0
stop = threading.Event()


def tick():
    global ticks
    while not stop.is_set():
        ticks += 1
        time.sleep(0.005)


ticker = threading.Thread(target=tick)
ticker.start()
before = ticks
result = flasher.flash_firmware(f"-w -t FPGA_BOOT {bitstream} --skip")
during = ticks - before
stop.set()
ticker.join()
report("parallel", result, during >= 10, during)


# A signal whose handler raises ends a flash within a tenth of a second, through its pauses
# (some 2 s here); the handlers of signals that return run as often while the flash runs whole.
class Interrupted(Exception):
    pass


def interrupt(*_):
    raise Interrupted


signal.signal(signal.SIGALRM, interrupt)
start = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    flasher.flash_firmware(f"-w -t FPGA_BOOT {bitstream} --skip")
    report("interrupted", "never")
except Interrupted:
    delay = time.monotonic() - start - 0.3
    report("interrupted", "soon" if delay < 0.8 else f"after {delay:.2f} s")
handled = []
signal.signal(signal.SIGALRM, lambda *_: handled.append(1))
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
result = flasher.flash_firmware(f"-w -t FPGA_BOOT {bitstream} --skip")
signal.setitimer(signal.ITIMER_REAL, 0)
report("undisturbed", result, len(handled) >= 5, len(handled))
# Programming the FPGA ends with a pause of a second: the handlers run every tenth of a
# second of it, not once it is over. The longest time between two runs of a handler
# during the flash, its start and end included (the signal comes every 10 ms).
runs = []
signal.signal(signal.SIGALRM, lambda *_: runs.append(time.monotonic()))
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
start = time.monotonic()
result = flasher.flash_firmware(f"-w -t FPGA {bitstream}")
end = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 0)
marks = [start] + [t for t in runs if start < t < end] + [end]
report("longest without handlers", result, f"{max(b - a for a, b in zip(marks, marks[1:])):.3f}")
assert first.flash(0x400100, len(payload)) == payload
first.unplug()
report("done")
