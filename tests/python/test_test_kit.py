"""The test module's own refusals: values it could not honour are refused with ValueError
rather than taken for something else (an immediate time-out, a default rate, a timestamp
that wrapped around). A program that plugs simulated devices leaves nothing behind."""
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import velto_sim

LIMITS = "a time limit is a number of seconds from 0.001 to 31536000"
RATE = "events_per_second must be a finite number above 0"


def limits(*values):
    return lambda: velto_sim.testkit.set_time_limits(*values)


@pytest.mark.parametrize("call, text", [
    *[pytest.param(limits(v, 3600, 1), LIMITS, id=f"member read {v}")
      for v in (math.nan, math.inf, -math.inf, 1e300, -1, 0, 0.0004, 4e7)],
    pytest.param(limits(10, math.nan, 1), LIMITS, id="method call nan"),
    pytest.param(limits(10, 3600, -0.5), LIMITS, id="content request -0.5"),
    *[pytest.param(lambda v=v: velto_sim.plug_camera("Davis 346", "REFUSED", v), RATE, id=f"camera rate {v}")
      for v in (math.nan, math.inf, -math.inf, -1.0, 0.0, -0.0)],
    *[pytest.param(lambda v=v: velto_sim.pattern_event("Davis 346", 5, v), RATE, id=f"pattern rate {v}")
      for v in (math.nan, math.inf, -1.0, 0.0)],
    *[pytest.param(lambda k=k, rate=rate: velto_sim.pattern_event("Davis 346", k, rate),
                   f"the timestamp of event {k} exceeds 64 bits at that rate", id=f"pattern event {k} at {rate}")
      for k, rate in ((2**63, 1e6), (2**64 - 1, 1e5), (10**13, 1.0))],
])
def test_values_the_kit_cannot_honour_are_refused(call, text):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == text


def test_values_within_the_bounds_are_taken():
    try:
        velto_sim.testkit.set_time_limits(0.001, 31536000, 0.5)
    finally:
        velto_sim.testkit.set_time_limits(10, 3600, 1)
    assert velto_sim.pattern_event("Davis 346", 10**12, 1e6)[3] == 10**12
    assert velto_sim.pattern_event("Davis 346", 3, 1e6)[3] == 3


ENDINGS = {
    "returns": "",
    "raises": "raise RuntimeError('the program fails')",
    "exits at once": "os._exit(0)",
    "is killed": "os.kill(os.getpid(), signal.SIGKILL)",
}
PROGRAM = """import os, signal
import velto_sim
plugged = velto_sim.plug_camera("Davis 346", "LEFT346", 1000.0)
assert os.listdir(os.environ["TMPDIR"] if {short} else os.environ["XDG_RUNTIME_DIR"])  # the bus's folder
"""


@pytest.mark.skipif(shutil.which("umockdev-wrapper") is None, reason="needs umockdev")
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("length", [None, 150])
def test_a_program_that_plugs_simulated_devices_leaves_nothing_in_tmpdir_however_it_ends(ending, length):
    """The emulated bus's folder goes when the program ends: in TMPDIR, or in XDG_RUNTIME_DIR
    where TMPDIR is too long for the bus's sockets."""
    tmp, runtime = tempfile.mkdtemp(prefix="kit-", dir="/tmp"), tempfile.mkdtemp(prefix="run-", dir="/tmp")
    try:
        tmpdir = tmp if length is None else os.path.join(tmp, "t" * (length - len(tmp) - 1))
        os.makedirs(tmpdir, exist_ok=True)
        env = dict(os.environ, TMPDIR=tmpdir, XDG_RUNTIME_DIR=runtime)
        program = PROGRAM.format(short=length is None) + ENDINGS[ending]
        run = subprocess.run(["umockdev-wrapper", sys.executable, "-c", program], capture_output=True, text=True,
                             env=env, timeout=60)
        assert "AssertionError" not in run.stderr and run.returncode == (
            {"returns": 0, "raises": 1, "exits at once": 0, "is killed": -signal.SIGKILL}[ending]), run
        deadline = time.monotonic() + 30
        while os.listdir(tmpdir) or os.listdir(runtime):
            assert time.monotonic() < deadline, (os.listdir(tmpdir), os.listdir(runtime))
            time.sleep(0.05)
    finally:
        shutil.rmtree(tmp)
        shutil.rmtree(runtime)
