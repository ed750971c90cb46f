"""Elements take the names of the store module's own functions; Python's own attributes
(dunder names) stay the module's."""
import pytest

import velto
import velto_sim
from conftest import wait_until


def test_element_named_is_open_takes_the_name_and_gives_it_back(device):
    device("insert", "is_open")
    device("insert", "__doc__")
    velto_sim.testkit.set_time_limits(10, 3600, 5)
    velto.setup_local_node(device.pull, device.publish, 2)
    with pytest.warns(RuntimeWarning, match="^Element '__doc__' of store 1 is not bound: the name belongs to the store module itself$"):
        velto.open_remote_node(1, "named")
    store = velto.named
    # The element's proxy replaces the module's function.
    assert type(store.is_open).__name__ == type(store.Sample).__name__
    assert store.is_open.add(2, 3) == 5
    assert store.__doc__ == "Automatically generated submodule."
    assert store.Sample.add(1, 2) == 3

    # Removed, the module's own function comes back; inserted again, the proxy replaces it.
    device("erase", "is_open")
    assert wait_until(lambda: callable(store.is_open) and not hasattr(store.is_open, "add"))
    assert store.is_open() is True
    device("insert", "is_open")
    assert wait_until(lambda: hasattr(store.is_open, "add"))
    assert store.is_open.add(1, 1) == 2
    device("insert", "Later")
    assert wait_until(lambda: hasattr(store, "Later"))
    assert store.__doc__ == "Automatically generated submodule."
    velto.close_remote_node("named")
    velto_sim.testkit.set_time_limits(10, 3600, 1)
