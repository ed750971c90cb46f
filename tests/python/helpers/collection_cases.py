"""Objects of the module freed while a weak reference's callback runs a collection, one case a
process: `collection_cases.py CASE`. Ends with status 0 and "done" once every object of the
case was freed and every callback ran. The remote case serves a store from a device node
(device_node.py) in a process of its own and has it erase the elements whose proxies the
callbacks watch."""
import gc
import sys
import tempfile
import weakref

import velto
import velto_sim  # noqa: F401 (the remote rule of its Sample)
from kit_process import NodeProcess, eventually, private_endpoints
from velto_classes import made_without_arguments


def collect():
    gc.collect()


def allocate():
    """Enough small containers for the collector to run by itself."""
    kept = [[] for _ in range(20_000)]
    del kept


MOVES = [collect, allocate]


def local_objects():
    """Every object that its class makes without arguments (the buffer sinks among them)
    and a Python subclass's, freed one at a time with a collecting callback."""

    class Own(velto.BufferSinkNode_camera_event_dvs_event):
        pass

    ran, made = [], 0
    for move in MOVES:
        objects = made_without_arguments() + [Own()]
        assert any(type(value).__name__.startswith("BufferSinkNode") for value in objects)
        for value in objects:
            weakref.finalize(value, lambda move=move: (move(), ran.append(1)))
        made += len(objects)
        del value
        while objects:
            objects.pop()
    assert len(ran) == made, (len(ran), made)


def erased_proxies():
    """Proxies of a device node's elements, freed on the interpreter node's message thread
    when the device node erases their elements."""
    with tempfile.TemporaryDirectory() as directory, \
            NodeProcess("device_node.py", *private_endpoints(directory)) as device:
        velto.setup_local_node(device.pull, device.publish, 2)
        velto.open_remote_node(1, "dev")
        ran = []
        for round_ in range(3):
            for index, move in enumerate(MOVES):
                name = f"Element{round_}{index}"
                device("insert", name)
                eventually(lambda: hasattr(velto.dev, name))
                weakref.finalize(getattr(velto.dev, name), lambda move=move, name=name: (move(), ran.append(name)))
                device("erase", name)
                eventually(lambda: not hasattr(velto.dev, name))
                eventually(lambda: name in ran)
        assert velto.dev.Sample.add(1, 2) == 3
        velto.close_remote_node("dev")


CASES = {"local_objects": local_objects, "erased_proxies": erased_proxies}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
    print("done", flush=True)
