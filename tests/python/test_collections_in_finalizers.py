"""An object of the module freed while a weak reference's callback runs a collection, or
allocates enough for one to run by itself: every object its class makes without arguments,
a Python subclass's, and the proxies of a device node's elements that it erases. Each case
runs in a process of its own (collection_cases.py), with Python's allocator and with the C
library's, which lets freed memory be reused at once."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("allocator", ["pymalloc", "malloc"])
@pytest.mark.parametrize("case", ["local_objects", "erased_proxies"])
def test_an_object_freed_while_a_callback_collects(case, allocator):
    env = dict(os.environ, PYTHONMALLOC=allocator)
    done = subprocess.run([sys.executable, os.path.join(HERE, "helpers", "collection_cases.py"), case],
                          capture_output=True, text=True, timeout=240, env=env)
    assert done.returncode == 0 and done.stdout.splitlines()[-1:] == ["done"], done.stdout + done.stderr[-3000:]
