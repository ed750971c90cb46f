"""Log messages of the device layer: warnings and errors on standard error by default, or
what the log4cpp configuration file named by VELTO_LOG_CONFIG says. A file that cannot be
used is told on standard error and the default holds. Logging is set up once a process,
so each case runs in an interpreter of its own."""
import os
import subprocess
import sys

import pytest

# In a process of its own: a device node opened here, a device of a type nobody builds
# (the factory logs a fatal error), and the list of devices (the controller logs it at
# debug level).
SCRIPT = """
import sys
import velto
publish, pull = sys.argv[1:3]
node = velto.VeltoNode(publish, pull, 1)
velto.setup_local_node(pull, publish, 2)
velto.open_remote_node(1, "dev")
controller = velto.dev.DeviceController
try:
    controller.open_device(velto.device.DeviceInfo("S", 1, 2, 0, "NoSuchKit"), "kit")
except RuntimeError as error:
    print("refused:", error)
assert controller.get_unopened_devices() == []
velto.close_remote_node("dev")
del node
"""

FATAL = "FATAL device::DeviceFactory: getDevice Device builder missing for: NoSuchKit\n"
DEBUG = "getUnopenedDevices"


def run(directory, config):
    """Runs SCRIPT with VELTO_LOG_CONFIG set to `config` (unset when None); its result."""
    env = os.environ.copy()
    env.pop("VELTO_LOG_CONFIG", None)
    if config is not None:
        env["VELTO_LOG_CONFIG"] = config
    result = subprocess.run([sys.executable, "-c", SCRIPT, f"ipc://{directory}/publish", f"ipc://{directory}/pull"],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert "refused: Device builder missing for: NoSuchKit" in result.stdout
    return result


def test_without_configuration_warnings_and_errors_go_to_standard_error(tmp_path):
    result = run(tmp_path, None)
    assert FATAL in result.stderr
    assert DEBUG not in result.stderr + result.stdout


def test_a_configuration_file_chooses_categories_levels_and_appenders(tmp_path):
    log = tmp_path / "controller.log"
    config = tmp_path / "log.properties"
    config.write_text("log4cpp.rootCategory=ERROR, console\n"
                      "log4cpp.appender.console=ConsoleAppender\n"
                      "log4cpp.appender.console.layout=PatternLayout\n"
                      "log4cpp.appender.console.layout.ConversionPattern=root %p %c %m%n\n"
                      "log4cpp.category.device::DeviceController=DEBUG, file\n"
                      "log4cpp.additivity.device::DeviceController=false\n"
                      "log4cpp.appender.file=FileAppender\n"
                      f"log4cpp.appender.file.fileName={log}\n"
                      "log4cpp.appender.file.layout=PatternLayout\n"
                      "log4cpp.appender.file.layout.ConversionPattern=file %p %c %m%n\n")
    result = run(tmp_path, str(config))
    # The controller's debug messages go to the file alone; the root's appender (standard
    # output) takes the factory's fatal error; nothing goes to standard error.
    assert "file DEBUG device::DeviceController getUnopenedDevices\n" in log.read_text()
    assert "root" not in log.read_text()
    assert "root FATAL device::DeviceFactory getDevice Device builder missing for: NoSuchKit\n" in result.stdout
    assert DEBUG not in result.stdout
    assert "device::" not in result.stderr and "velto:" not in result.stderr, result.stderr


@pytest.mark.parametrize("content, why", [
    (None, "File {config} does not exist"),
    ("", "Unable to find category: rootCategory"),
    ("this is not = a configuration\n\x00\xff", "Unable to find category: rootCategory"),
    ("log4cpp.rootCategory=LOUD, console\n", "unknown priority name: 'LOUD' for category 'rootCategory'"),
    ("log4cpp.rootCategory=WARN\n", "it gives no category an appender"),
    # Read in part before the failure: what it set up is undone.
    ("log4cpp.rootCategory=DEBUG, console\nlog4cpp.appender.console=ConsoleAppender\n"
     "log4cpp.appender.console.layout=BasicLayout\nlog4cpp.category.x=BOGUS\n",
     "unknown priority name: 'BOGUS' for category 'x'"),
    ("log4cpp.rootCategory=DEBUG, file\nlog4cpp.appender.file=FileAppender\n"
     "log4cpp.appender.file.fileName={directory}/missing/velto.log\nlog4cpp.appender.file.layout=BasicLayout\n",
     "appender 'file' cannot open its output"),
], ids=["missing", "empty", "garbage", "unknown level", "no appender", "failing part way", "unwritable file"])
def test_an_unusable_configuration_file_is_told_and_the_default_holds(tmp_path, content, why):
    config = tmp_path / "log.properties"
    if content is not None:
        config.write_text(content.format(directory=tmp_path))
    result = run(tmp_path, str(config))
    told = f"velto: the log configuration {config} was not used ({why.format(config=config)}); warnings and " \
           "errors go to standard error\n"
    assert result.stderr.startswith(told), result.stderr
    assert result.stderr.count("velto: the log configuration") == 1
    assert FATAL in result.stderr
    assert DEBUG not in result.stderr + result.stdout
