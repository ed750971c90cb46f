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


def test_a_store_name_is_free_again_after_a_new_node_or_a_deleted_submodule(device):
    velto_sim.testkit.set_time_limits(10, 3600, 5)
    try:
        velto.setup_local_node(device.pull, device.publish, 2)
        velto.open_remote_node(1, "again")
        first = velto.again
        assert first.Sample.add(1, 2) == 3
        # A new node: the submodules of the one before leave the module with it.
        velto.setup_local_node(device.pull, device.publish, 3)
        assert not hasattr(velto, "again")
        velto.open_remote_node(1, "again")
        assert velto.again.Sample.add(2, 2) == 4
        velto.close_remote_node("again")
        assert not hasattr(velto, "again")
        # A submodule the program deleted: its name closes its store, which opens again.
        velto.open_remote_node(1, "again")
        del velto.again
        velto.close_remote_node("again")
        with pytest.raises(RuntimeError, match="^Specified name doesen't exists!$"):
            velto.close_remote_node("again")
        velto.open_remote_node(1, "again")
        del velto.again
        velto.open_remote_node(1, "other")
        assert velto.other.Sample.add(3, 4) == 7
        velto.close_remote_node("other")
    finally:
        velto_sim.testkit.set_time_limits(10, 3600, 1)
