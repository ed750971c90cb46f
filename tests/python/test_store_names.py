"""Elements named like the store module's own attributes never replace them."""
import pytest

import velto
import velto_sim
from conftest import wait_until


def test_elements_named_like_module_functions_are_left_out(device):
    device("insert", "is_open")
    device("insert", "__doc__")
    velto_sim.testkit.set_time_limits(10, 3600, 5)
    velto.setup_local_node(device.pull, device.publish, 2)
    with pytest.warns(RuntimeWarning, match="^Element 'is_open' of store 1 is not bound: the name belongs to the store module itself$"):
        velto.open_remote_node(1, "named")
    store = velto.named
    assert store.is_open() is True
    assert store.__doc__ == "Automatically generated submodule."
    assert store.Sample.add(1, 2) == 3

    # Inserted and removed later: the module's own function stays.
    device("erase", "is_open")
    device("insert", "is_open")
    device("insert", "Later")
    assert wait_until(lambda: hasattr(store, "Later"))
    assert store.is_open() is True
    velto.close_remote_node("named")
    velto_sim.testkit.set_time_limits(10, 3600, 1)
