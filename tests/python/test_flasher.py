"""velto.flasher: its surface, the help text, argument checks, and a session on the emulated
USB bus (flasher_session.py) that boots an empty FX3 and flashes the kit it becomes."""
import os
import re
import subprocess
import sys
import tempfile

import pytest

import velto

HERE = os.path.dirname(os.path.abspath(__file__))
USAGE = ("-w -t 'target' 'binfile' : program the binary file in FPGA,FX3 or FLASH\n"
         "-r -t 'target' : read info stored in flash for a given target\n"
         "-dh 'binfile' : display header information of a binary file\n"
         "targets : \n"
         "FPGA : FPGA programm  \n"
         "FPGA_BOOT : FPGA flash \n"
         "FX3_BOOT : FPGA flash \n")


def test_surface():
    names = {n for n in dir(velto.flasher) if not n.startswith("_")}
    assert names == {"flash_firmware", "flash_empty_devkit"}


def test_help_needs_no_board(capfd):
    assert velto.flasher.flash_firmware("--help") == 0
    assert velto.flasher.flash_firmware(b"-h") == 0
    assert capfd.readouterr().out == USAGE * 2


@pytest.mark.parametrize("command, error", [
    ("", "ERROR: No command given"),
    ("-w", "ERROR: -w needs 3 more words"),
    ("-w -t FPGA_BOOT", "ERROR: -w needs 3 more words"),
    ("-r", "ERROR: -r needs 2 more words"),
    ("-r -t", "ERROR: -r needs 2 more words"),
    ("-wv", "ERROR: -wv needs 2 more words"),
    ("-wv a.bin", "ERROR: -wv needs 2 more words"),
    ("-dh", "ERROR: -dh needs 1 more words"),
])
def test_commands_cut_short_print_the_usage(command, error, capfd):
    # Refused before any board is looked for: none is attached here.
    assert velto.flasher.flash_firmware(command) == -1
    assert capfd.readouterr().out == error + "\n" + USAGE


@pytest.mark.parametrize("call", [
    lambda f: f.flash_firmware(1),
    lambda f: f.flash_empty_devkit(1),
    lambda f: f.flash_firmware(None),
    lambda f: f.flash_firmware(command="-h"),
    lambda f: f.flash_empty_devkit(path="boot.img"),
    lambda f: f.flash_firmware("-h", "-h"),
])
def test_wrong_arguments(call):
    with pytest.raises(TypeError):
        call(velto.flasher)


def test_boots_an_empty_fx3_and_flashes_the_kit():
    with tempfile.TemporaryDirectory() as directory:
        result = subprocess.run(
            ["umockdev-wrapper", sys.executable, os.path.join(HERE, "helpers", "flasher_session.py"), directory],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=os.environ.copy(), timeout=240)
    output = result.stdout
    assert result.returncode == 0, output
    # The flasher's last text may end without a line feed, so a report can follow it on its line.
    reports = re.findall(r"@([^\n]*)", output)
    assert reports[:-5] == ["no fx3 -1", "two fx3 -1", "boot 0", "booted", "stamp 0", "store 0", "read 0",
                            "restamp 0", "older -1", "program 0"], output
    # The other thread ticked while the flash ran: the flasher gives up the interpreter lock.
    assert reports[-5].startswith("parallel 0 True"), output
    assert reports[-4] == "interrupted soon" and reports[-3].startswith("undisturbed 0 True"), output
    # The handlers ran at least every tenth of a second through the pause of a second (a
    # pause slept whole leaves more than a second without them). The bound leaves 0.4 s for
    # a wake-up of the flasher's thread, and the programming before the pause, to come late
    # on a loaded two-processor machine.
    words = reports[-2].split()
    assert words[:-1] == ["longest", "without", "handlers", "0"] and float(words[-1]) < 0.5, output
    assert reports[-1] == "done", output
    assert "-w\nErasing flash.... interrupted\n" in output
    assert output.count("Either no FX3 found or too many found\n") == 2
    assert ("-r\nFPGA version: \nMajor Version:1\nMinor Version:2\nPatch Version:3\nLast number Version:4\n"
            "FPGA_Firmware size: 1000\n") in output
    assert "-w\nErasing flash.... done\nWriting info.... done\nWriting bin file.... done \n" in output
    assert "-w\nProgramming FPGA.... done" in output
