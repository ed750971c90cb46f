"""A pytest plugin: a test marked `announced(what)` takes long (minutes, with nothing to
show meanwhile); a line on the terminal says what it does as it starts.

    @pytest.mark.announced("a client against a node started again 140 times, 1 to 2 minutes")
"""
import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "announced(what): a long test, said on the terminal as it starts")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    marker = item.get_closest_marker("announced")
    reporter = item.config.pluginmanager.get_plugin("terminalreporter")
    if marker is not None and reporter is not None:
        reporter.ensure_newline()
        reporter.write_line(f"   {item.nodeid} runs now: {marker.args[0]}", flush=True)
    yield
