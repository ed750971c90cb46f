"""Objects of the module freed while a weak reference's callback runs a collection, one case a
process: `collection_cases.py CASE`. Ends with status 0 and "done" once every object of the
case was freed and every callback ran. The remote case serves a store from a device node
(device_node.py) in a process of its own and has it erase the elements whose proxies the
callbacks watch."""
import gc
import inspect
import sys
import tempfile
import time
import weakref

import velto
import velto_sim  # noqa: F401 (the remote rule of its Sample)
from kit_process import NodeProcess, private_endpoints

LIMIT = 30.0  # seconds for any one thing a case waits for


def collect():
    gc.collect()


def allocate():
    """Enough small containers for the collector to run by itself."""
    kept = [[] for _ in range(20_000)]
    del kept


MOVES = [collect, allocate]


def velto_classes():
    found, modules, seen = [], [velto], set()
    while modules:
        module = modules.pop()
        for name in dir(module):
            value = getattr(module, name)
            if inspect.ismodule(value) and value.__name__.startswith("velto") and id(value) not in seen:
                seen.add(id(value))
                modules.append(value)
            elif inspect.isclass(value) and value.__module__.startswith("velto") and value not in found:
                found.append(value)
    return sorted(found, key=lambda c: c.__module__ + "." + c.__qualname__)


def made_without_arguments():
    for cls in velto_classes():
        if hasattr(cls, "__members__") or cls.__name__ == "VeltoNode":
            continue
        try:
            yield cls()
        except TypeError:
            pass


def local_objects():
    """Every object that its class makes without arguments (the buffer sinks among them),
    and a Python subclass's, freed by the program with a collecting callback."""
    ran = []
    made = 0
    for move in MOVES:
        for value in made_without_arguments():
            weakref.finalize(value, lambda move=move: (move(), ran.append(1)))
            del value
            made += 1

    class Own(velto.BufferSinkNode_camera_event_dvs_event):
        pass

    for move in MOVES:
        value = Own()
        weakref.finalize(value, lambda move=move: (move(), ran.append(1)))
        del value
        made += 1
    gc.collect()
    assert any(type(v).__name__.startswith("BufferSinkNode") for v in made_without_arguments())
    assert len(ran) == made, (len(ran), made)


def eventually(condition, what):
    deadline = time.monotonic() + LIMIT
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.01)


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
                eventually(lambda: hasattr(velto.dev, name), "the inserted element")
                weakref.finalize(getattr(velto.dev, name), lambda move=move, name=name: (move(), ran.append(name)))
                device("erase", name)
                eventually(lambda: not hasattr(velto.dev, name), "the erased element")
                eventually(lambda: name in ran, "the callback")
        assert velto.dev.Sample.add(1, 2) == 3
        velto.close_remote_node("dev")


CASES = {"local_objects": local_objects, "erased_proxies": erased_proxies}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
    print("done", flush=True)
