"""scripts/test and scripts/demo run one at a time in a checkout: a second one started
while the first runs says so at once and ends, touching nothing of the first's; the demo
ends at once too when another program holds the visualizer's ports. Each runs from a copy
of the scripts in a checkout of its own, whose install-deps stands for the first run's
work: it notes that it ran and waits until the test lets it end. Each script's --help
prints a usage and ends, and a script run through a symlink from another folder works in
the checkout it belongs to."""
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OWN_NETWORK = os.path.join(ROOT, "tests", "cpp", "gui", "in_own_network.sh")
INSTALL_DEPS = """#!/bin/sh
echo ran >> "$(dirname "$0")/../deps-ran"
while [ ! -e "$(dirname "$0")/../go" ]; do sleep 0.05; done
exit 3
"""
REFUSED = {
    "test": "scripts/test: another scripts/test is running in {root}; this one ends, leaving build/ and build-asan/ "
            "to it",
    "demo": "scripts/demo: another scripts/demo is running in {root}; this one ends, leaving .venv and build-wheel/ "
            "to it",
}

pytestmark = pytest.mark.skipif(
    shutil.which("flock") is None or shutil.which("unshare") is None or
    subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0,
    reason="needs flock and a network namespace of our own")


def checkout(tmp_path, script):
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "scripts", script), root / "scripts" / script)
    (root / "scripts" / "install-deps").write_text(INSTALL_DEPS)
    os.chmod(root / "scripts" / "install-deps", 0o755)
    return root


def ran(root):
    """How many runs got as far as installing what is missing."""
    path = root / "deps-ran"
    return len(path.read_text().splitlines()) if path.exists() else 0


def tree(root):
    """Every path under root with its time stamp and size."""
    found = {}
    for directory, _, files in os.walk(root):
        for name in [directory] + [os.path.join(directory, f) for f in files]:
            stat = os.stat(name)
            found[name] = (stat.st_mtime_ns, stat.st_size)
    return found


@pytest.mark.parametrize("script", ["test", "demo"])
def test_a_second_run_in_the_same_checkout_ends_at_once(script, tmp_path):
    root = checkout(tmp_path, script)
    command = [OWN_NETWORK, str(root / "scripts" / script)]  # the demo's ports are free in each
    first = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 60
        while ran(root) == 0:
            assert first.poll() is None and time.monotonic() < deadline, first.communicate()[0]
            time.sleep(0.02)
        before = tree(root)
        start = time.monotonic()
        second = subprocess.run(command, capture_output=True, text=True, timeout=60)
        assert time.monotonic() - start < 30
        assert second.returncode == 1 and second.stdout == "", second
        assert second.stderr == REFUSED[script].format(root=root) + "\n"
        assert ran(root) == 1 and tree(root) == before
    finally:
        (root / "go").write_text("")
        first.wait(60)
    assert first.returncode == 3  # the stand-in's end: the first run went on meanwhile
    # Once the first has ended, the next one runs.
    assert subprocess.run(command, capture_output=True, timeout=60).returncode == 3 and ran(root) == 2


# scripts/demo's steps in a checkout of its own, each a stand-in that notes that it runs and
# waits until the test lets it go on: install-deps, pip, cmake (velto_sim's build) and the
# demo itself, started as with a display (none is needed), the emulated bus's wrapper passing
# it through.
DEMO_STEPS = {
    "install-deps": "scripts/install-deps",
    "pip": ".venv/bin/pip",
    "cmake": "tools/cmake",
    "demo": "examples/demo.py",
}
WAITS = {
    "sh": '#!/bin/sh\necho {step} >> "{root}/steps"\nwhile [ ! -e "{root}/go-{step}" ]; do sleep 0.05; done\n',
    "python": "import os, time\nopen('{root}/steps', 'a').write('{step}\\n')\n"
              "while not os.path.exists('{root}/go-{step}'):\n    time.sleep(0.05)\n",
}


def demo_step_checkout(tmp_path):
    """(checkout, environment) for a run whose steps are DEMO_STEPS' stand-ins."""
    root = checkout(tmp_path, "demo")
    for folder in ("tools", "examples", ".venv/bin"):
        (root / folder).mkdir(parents=True)
    (root / ".venv" / "bin" / "python").symlink_to(sys.executable)
    for step, where in DEMO_STEPS.items():
        (root / where).write_text(WAITS["python" if step == "demo" else "sh"].format(step=step, root=root))
        os.chmod(root / where, 0o755)
    (root / "tools" / "umockdev-wrapper").write_text('#!/bin/sh\nexec "$@"\n')
    os.chmod(root / "tools" / "umockdev-wrapper", 0o755)
    return root, dict(os.environ, PATH=f"{root / 'tools'}{os.pathsep}{os.environ['PATH']}", DISPLAY=":none")


def steps_run(root):
    path = root / "steps"
    return path.read_text().split() if path.exists() else []


# The lock is held to the script's end, past its build steps: a second run at any moment of
# the first says so and touches nothing, whatever else it would find (the ports are free in
# its network).
def test_a_second_demo_is_refused_at_every_moment_of_the_first(tmp_path):
    root, env = demo_step_checkout(tmp_path)
    command = [OWN_NETWORK, str(root / "scripts" / "demo"), "1"]
    first = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    try:
        for number, step in enumerate(DEMO_STEPS, 1):
            deadline = time.monotonic() + 60
            while len(steps_run(root)) < number:
                assert first.poll() is None and time.monotonic() < deadline, first.communicate()[0]
                time.sleep(0.02)
            assert steps_run(root) == list(DEMO_STEPS)[:number]
            before = tree(root)
            second = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                      start_new_session=True)
            try:
                out, err = second.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(second.pid, signal.SIGKILL)
                out, err = second.communicate()
            assert (second.returncode, out, err) == (1, "", REFUSED["demo"].format(root=root) + "\n"), step
            assert steps_run(root) == list(DEMO_STEPS)[:number] and tree(root) == before, step
            (root / f"go-{step}").write_text("")
        assert first.wait(60) == 0, first.communicate()[0]
    finally:
        for step in DEMO_STEPS:
            (root / f"go-{step}").write_text("")
        with contextlib.suppress(subprocess.TimeoutExpired):
            first.wait(60)
        if first.poll() is None:
            first.kill()
            first.wait()


@pytest.mark.parametrize("port", [33335, 33336])
def test_the_demo_ends_at_once_when_another_program_holds_its_ports(port, tmp_path):
    root = checkout(tmp_path, "demo")
    hold = ("import socket, subprocess, sys\n"
            f"holder = socket.socket(); holder.bind(('127.0.0.1', {port})); holder.listen()\n"
            "sys.exit(subprocess.run(sys.argv[1:]).returncode)")
    run = subprocess.run([OWN_NETWORK, sys.executable, "-c", hold, str(root / "scripts" / "demo")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and run.stdout == "", run
    assert run.stderr.startswith(f"scripts/demo: another program holds the demo's ports on 127.0.0.1 ({port}; the "
                                 "visualizer connects there): another demo or camera_visualizer.py? This one ends"), run
    assert ran(root) == 0 and not (root / ".venv").exists()


def stand_in_tools(tmp_path):
    """A folder for PATH's front whose dpkg-query finds nothing installed and whose apt-get
    and sudo note that they ran: a script that would install says so in tools-ran."""
    tools = tmp_path / "tools"
    tools.mkdir()
    for name, body in {"dpkg-query": "exit 1", "apt-get": f'echo "$0 $*" >> {tmp_path}/tools-ran',
                       "sudo": f'echo "$0 $*" >> {tmp_path}/tools-ran'}.items():
        (tools / name).write_text("#!/bin/sh\n" + body + "\n")
        os.chmod(tools / name, 0o755)
    return dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ['PATH']}")


@pytest.mark.parametrize("script, says", [
    ("test", "builds build/ (Release) and build-asan/ (ASan + UBSan) and runs every test"),
    ("demo", "builds the modules into .venv and runs examples/demo.py"),
    ("install-deps", "installs the Debian packages that the build, the tests and the demo need"),
    ("virtual-display", "runs COMMAND on an X server of its own (Xvfb, 1920 x 1080), which ends with it"),
])
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_a_usage_and_starts_nothing(script, says, flag, tmp_path):
    root = checkout(tmp_path, "demo" if script in ("install-deps", "virtual-display") else script)
    if script in ("install-deps", "virtual-display"):
        shutil.copy(os.path.join(ROOT, "scripts", script), root / "scripts" / script)
    (root / "go").write_text("")  # a stand-in install-deps run by mistake ends at once
    run = subprocess.run([OWN_NETWORK, str(root / "scripts" / script), flag], capture_output=True, text=True,
                         env=stand_in_tools(tmp_path), timeout=60)
    assert run.returncode == 0 and run.stderr == "", run
    assert run.stdout.startswith(f"usage: scripts/{script}") and says in run.stdout, run
    assert len(run.stdout.splitlines()) == 1, run
    assert ran(root) == 0 and not (tmp_path / "tools-ran").exists()
    assert sorted(os.listdir(root)) == ["go", "scripts"]  # no lock, no build folder, no .venv


@pytest.mark.parametrize("script, lock", [("test", "build/.scripts-test.lock"),
                                          ("demo", "build-wheel/.scripts-demo.lock")])
def test_a_script_run_through_a_symlink_from_another_folder_works_in_its_checkout(script, lock, tmp_path):
    root = checkout(tmp_path, script)
    (root / "go").write_text("")  # the stand-in install-deps ends at once
    bin_dir, elsewhere = tmp_path / "bin", tmp_path / "elsewhere"
    bin_dir.mkdir()
    elsewhere.mkdir()
    os.symlink(root / "scripts" / script, bin_dir / script)
    run = subprocess.run([OWN_NETWORK, str(bin_dir / script)], cwd=elsewhere, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 3 and ran(root) == 1, run  # the checkout's install-deps ran
    assert (root / lock).is_file()
    assert sorted(os.listdir(tmp_path)) == ["bin", "checkout", "elsewhere"] and os.listdir(elsewhere) == []


@pytest.mark.skipif(subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0,
                    reason="needs a mount namespace of our own")
def test_the_demo_says_in_one_line_before_anything_when_no_folder_can_hold_the_buss_sockets(tmp_path):
    # A TMPDIR of 150 characters, no XDG_RUNTIME_DIR, /tmp read-only.
    root = checkout(tmp_path, "demo")
    (root / "go").write_text("")
    tmp = "/tmp/" + "t" * 145
    script = f'mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && exec env -u XDG_RUNTIME_DIR TMPDIR={tmp} "$0"'
    run = subprocess.run([OWN_NETWORK, "unshare", "-rm", "sh", "-c", script, str(root / "scripts" / "demo")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and run.stdout == "", run
    assert run.stderr == ("scripts/demo: the emulated USB bus binds unix sockets in a folder of at most 64 characters "
                          f"that can be written: TMPDIR ({tmp}) is longer, and neither XDG_RUNTIME_DIR nor /tmp will "
                          "do; set TMPDIR to a shorter folder\n"), run
    assert ran(root) == 0 and sorted(os.listdir(root)) == ["go", "scripts"]


@pytest.mark.parametrize("args", [[""], ["0"], ["2.5"], ["x"], ["3", "4"]])
def test_the_demo_refuses_seconds_that_are_not_one_whole_number_above_0(args, tmp_path):
    root = checkout(tmp_path, "demo")
    (root / "go").write_text("")
    run = subprocess.run([OWN_NETWORK, str(root / "scripts" / "demo"), *args], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 2 and run.stdout == "", run
    assert run.stderr == ("usage: scripts/demo [seconds]\nscripts/demo: the seconds must be one whole number above 0, "
                          f"not '{' '.join(args)}'\n"), run
    assert ran(root) == 0 and sorted(os.listdir(root)) == ["go", "scripts"]


@pytest.mark.skipif(subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0,
                    reason="needs a mount namespace of our own")
def test_the_demo_says_in_one_line_before_anything_when_tmpdir_has_no_room(tmp_path):
    # A TMPDIR on a small file system of its own, filled.
    root = checkout(tmp_path, "demo")
    (root / "go").write_text("")
    tmp = tmp_path / "full"
    tmp.mkdir()
    script = (f'mount -t tmpfs -o size=64k tmpfs {tmp} && (dd if=/dev/zero of={tmp}/fill bs=4k 2>/dev/null; true) && '
              f'TMPDIR={tmp} "$0"; status=$?; echo "left: $(ls -A {tmp})"; exit $status')
    run = subprocess.run([OWN_NETWORK, "unshare", "-rm", "sh", "-c", script, str(root / "scripts" / "demo")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and run.stdout == "left: fill\n", run
    assert run.stderr == (f"scripts/demo: the build cannot write its temporary files in {tmp} (0 MB free, 100 MB "
                          "needed): make room there, or set TMPDIR to another folder\n"), run
    assert ran(root) == 0 and sorted(os.listdir(root)) == ["go", "scripts"]


STAND_IN_TESTS = {
    "conftest.py": "pytest_plugins = ['announced']\n\n\n"
                   "def pytest_configure(config):\n"
                   "    config.addinivalue_line('markers', 'release_modules: stand-in')\n",
    "test_stages.py": "import os, time\n"
                      "import pytest\n\n\n"
                      "@pytest.mark.release_modules\n"
                      "def test_first():\n"
                      "    pass\n\n\n"
                      "@pytest.mark.release_modules\n"
                      "@pytest.mark.announced('waits for the test, a minute or two')\n"
                      "def test_second():\n"
                      "    while not os.path.exists(os.environ['STAGE_GO']):\n"
                      "        time.sleep(0.05)\n",
}


def stand_in_test_checkout(tmp_path, tests=STAND_IN_TESTS, ctest="echo '100% tests passed, 0 tests failed out of 0'",
                           build="exit 0"):
    """scripts/test in a checkout of its own whose builds run the shell line `build` (the
    build folder in $1; by default they do nothing), whose ctest runs the shell line `ctest`
    and whose Python tests are `tests` (file name -> text); (checkout, environment)."""
    root = checkout(tmp_path, "test")
    for name, line in (("build", build), ("install-deps", "exit 0")):
        (root / "scripts" / name).write_text(f"#!/bin/sh\n{line}\n")
        os.chmod(root / "scripts" / name, 0o755)
    (root / "tests" / "python").mkdir(parents=True)
    for name, text in tests.items():
        (root / "tests" / "python" / name).write_text(text)
    shutil.copy(os.path.join(ROOT, "tests", "python", "helpers", "announced.py"), root / "tests" / "python")
    (root / "build-asan" / "python").mkdir(parents=True)
    (root / "build-asan" / "python" / "asan_runtime").write_text("")
    env = stand_in_tools(tmp_path)
    (tmp_path / "tools" / "ctest").write_text(f"#!/bin/sh\n{ctest}\n")
    os.chmod(tmp_path / "tools" / "ctest", 0o755)
    env.update(VELTO_JOBS="1")
    return root, env


def test_the_release_pytest_stage_prints_a_whole_line_for_each_test_as_it_goes_when_piped(tmp_path):
    # The second of the two Python tests waits until the test lets it end.
    root, env = stand_in_test_checkout(tmp_path)
    env.update(STAGE_GO=str(tmp_path / "stage-go"))
    log = tmp_path / "log"
    with open(log, "w") as piped:
        run = subprocess.Popen([str(root / "scripts" / "test")], stdout=piped, stderr=subprocess.STDOUT, env=env)
    try:
        deadline = time.monotonic() + 60
        while not re.search(r"test_stages\.py::test_first PASSED.*\n", log.read_text()):
            assert run.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.05)
        # While the second test runs: the first's line whole, with its progress, and what the
        # second, a long one, does.
        (line,) = [line for line in log.read_text().split("\n") if "test_first" in line]
        assert re.fullmatch(r".*test_stages\.py::test_first PASSED +\[ *50%\]", line), log.read_text()
        deadline = time.monotonic() + 60
        while "test_stages.py::test_second runs now: waits for the test, a minute or two\n" not in log.read_text():
            assert run.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.05)
    finally:
        (tmp_path / "stage-go").write_text("")
        run.wait(120)
    assert run.returncode == 0, log.read_text()


# A stage that fails: the C++ tests (ctest's words as it fails), or a Python test of the
# Release stage or of the sanitizer stage; the closing line expected, T standing for a time.
FAILING = "import pytest\n\n\n@pytest.mark.{mark}\ndef test_fails():\n    assert False\n"
PASSING_CTEST = "echo '100% tests passed, 0 tests failed out of 3'"
FAILED_STAGES = {
    "Release ctest": ("echo '67% tests passed, 1 tests failed out of 3'; exit 8", "release_modules", 8,
                      "Release build T; Release ctest FAILED 3 tests T"),
    "Release pytest": (PASSING_CTEST, "release_modules", 1,
                       "Release build T; Release ctest 3 tests T; Release pytest FAILED 1 failed, 2 passed T"),
    "ASan pytest": (PASSING_CTEST, "skipif(False, reason='')", 1,
                    "Release build T; Release ctest 3 tests T; Release pytest 2 passed, 1 deselected T; ASan build T "
                    "(from the start of the Release tests); ASan ctest 3 tests T; ASan pytest FAILED 1 failed, 2 "
                    "passed T"),
}


@pytest.mark.parametrize("failed", FAILED_STAGES)
def test_the_closing_line_names_every_stage_that_ran_the_failed_one_too(failed, tmp_path):
    ctest, mark, status, stages = FAILED_STAGES[failed]
    tests = dict(STAND_IN_TESTS, **{"test_failing.py": FAILING.format(mark=mark)})
    tests["test_stages.py"] = tests["test_stages.py"].replace("    while not", "    while 'STAGE_GO' in os.environ and not")
    root, env = stand_in_test_checkout(tmp_path, tests, ctest)
    run = subprocess.run([str(root / "scripts" / "test")], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == status, run
    expected = re.escape(f"== FAILED (status {status}) in T; {stages}").replace("T", r"\d+m\d\ds")
    assert re.fullmatch(expected, run.stdout.splitlines()[-1]), run.stdout


# A warning in a build's output fails that build's stage, naming it, whichever build gives it.
WARNING = "/src/trelk/python/unit.cpp:380:56: warning: missing field 'latest' initializer [-Wmissing-field-initializers]"
WARNED_STAGES = {
    "build": ("the Release build", "Release build FAILED T"),
    "build-asan": ("the sanitizer build", "Release build T; Release ctest 3 tests T; Release pytest 2 passed T; ASan "
                                          "build FAILED T"),
}


@pytest.mark.parametrize("build", WARNED_STAGES)
def test_a_compiler_warning_fails_the_stage_of_the_build_that_gave_it(build, tmp_path):
    said, stages = WARNED_STAGES[build]
    tests = dict(STAND_IN_TESTS)
    tests["test_stages.py"] = tests["test_stages.py"].replace("    while not", "    while 'STAGE_GO' in os.environ and not")
    root, env = stand_in_test_checkout(tmp_path, tests, PASSING_CTEST,
                                       build=f'case "$1" in */{build}) echo "{WARNING}";; esac')
    run = subprocess.run([str(root / "scripts" / "test")], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 1, run
    assert run.stderr.splitlines()[-2:] == [f"scripts/test: {said} gave warnings, which the builds are kept free of:",
                                            WARNING], run
    expected = re.escape(f"== FAILED (status 1) in T; {stages}").replace("T", r"\d+m\d\ds")
    assert re.fullmatch(expected, run.stdout.splitlines()[-1]), run.stdout


# The sanitized Python tests' workers: the jobs, but at most one per 1.5 GB of the memory
# available (what /proc/meminfo says: a file of the test's, bound over it), and one at least.
WORKER_CASES = [
    # MemAvailable in kB, jobs, workers, the line that says so
    (64 << 20, 8, 8, None),
    (12 << 20, 8, 8, None),
    (3 << 20, 8, 2, "   2 workers, not 8: 3072 MB of memory available"),
    ((3 << 20) - 1024, 8, 1, "   1 workers, not 8: 3071 MB of memory available"),
    (100 << 10, 8, 1, "   1 workers, not 8: 100 MB of memory available"),
    (100 << 10, 1, 1, None),
]


@pytest.mark.skipif(subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0,
                    reason="needs a mount namespace of our own")
@pytest.mark.parametrize("available, jobs, workers, said", WORKER_CASES)
def test_the_sanitized_python_tests_take_a_worker_per_one_and_a_half_gigabytes_available(available, jobs, workers,
                                                                                          said, tmp_path):
    tests = dict(STAND_IN_TESTS)
    tests["test_stages.py"] = tests["test_stages.py"].replace("    while not", "    while 'STAGE_GO' in os.environ and not")
    # The sanitized stage's test notes the count of workers it was started among.
    tests["test_workers.py"] = ("import os\n\n\n"
                                "def test_worker_count():\n"
                                "    with open(os.environ['WORKERS_SEEN'], 'a') as seen:\n"
                                "        seen.write(os.environ.get('PYTEST_XDIST_WORKER_COUNT', '0') + '\\n')\n")
    root, env = stand_in_test_checkout(tmp_path, tests, PASSING_CTEST)
    meminfo = tmp_path / "meminfo"
    meminfo.write_text(f"MemTotal:       99999999 kB\nMemFree:            1000 kB\nMemAvailable:   {available} kB\n")
    env.update(VELTO_JOBS=str(jobs), WORKERS_SEEN=str(tmp_path / "workers"))
    bound = 'mount --bind "$1" /proc/meminfo && exec "$2/scripts/test"'
    run = subprocess.run(["unshare", "-rm", "sh", "-c", bound, "sh", str(meminfo), str(root)], capture_output=True,
                         text=True, env=env, timeout=120)
    assert run.returncode == 0, run
    assert (tmp_path / "workers").read_text().split() == [str(workers)], run.stdout
    lines = [line for line in run.stdout.splitlines() if "workers, not" in line]
    assert lines == ([said] if said else []), run.stdout


@pytest.mark.skipif(subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0,
                    reason="needs a mount namespace of our own")
@pytest.mark.parametrize("script, said", [
    ("test", "scripts/test: the tests build in {root}/build, which cannot be written: make it writable (they build "
             "in build/ and build-asan/ of the checkout)"),
    ("demo", "scripts/demo: the demo writes in {root}/build-wheel, which cannot be written: make it writable (the "
             "demo builds in build-wheel/, installs into .venv and saves its picture in the checkout)"),
])
def test_a_read_only_checkout_is_said_in_one_line_naming_the_folder(script, said, tmp_path):
    # The checkout bound onto itself read-only, as a user's read-only mount.
    root = checkout(tmp_path, script)
    (root / "go").write_text("")
    mount = f'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$1/scripts/{script}"'
    run = subprocess.run([OWN_NETWORK, "unshare", "-rm", "sh", "-c", mount, "sh", str(root)], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 1 and run.stdout == "", run
    assert run.stderr == said.format(root=root) + "\n", run
    assert ran(root) == 0 and sorted(os.listdir(root)) == ["go", "scripts"]


def xvfb_naming(text):
    """The pids of the Xvfb processes whose command line holds `text`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                words = cmdline.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(words[0]) == b"Xvfb" and any(text.encode() in word for word in words):
            found.append(int(pid))
    return found


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="needs Xvfb")
@pytest.mark.parametrize("ending", ["command ends", "killed"])
def test_the_virtual_display_ends_its_server_and_removes_its_folder_however_it_ends(ending, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    command = 'echo "display $DISPLAY"; [ -s "$XAUTHORITY" ] && echo cookie; ' + \
        ("exit 3" if ending == "command ends" else "exec sleep 120")
    run = subprocess.Popen([OWN_NETWORK, os.path.join(ROOT, "scripts", "virtual-display"), "sh", "-c", command],
                           stdout=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(tmp)),
                           start_new_session=True)
    try:
        said = [run.stdout.readline(), run.stdout.readline()]
        assert said[0].startswith("display :") and said[1] == "cookie\n", said
        if ending == "killed":
            assert xvfb_naming(str(tmp)), "no server while the command runs"
            os.kill(run.pid, signal.SIGKILL)
        assert run.wait(60) == (3 if ending == "command ends" else -signal.SIGKILL)
        deadline = time.monotonic() + 30
        while xvfb_naming(str(tmp)) or os.listdir(tmp):
            assert time.monotonic() < deadline, (xvfb_naming(str(tmp)), os.listdir(tmp))
            time.sleep(0.05)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(run.pid, signal.SIGKILL)  # the command, left without its display
        run.wait()


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="needs Xvfb")
@pytest.mark.parametrize("hold", [False, True])
def test_the_virtual_display_holds_ctrl_c_for_its_command_when_asked(hold, tmp_path):
    # --hold-interrupt: the command starts with SIGINT blocked, a Ctrl-C pending until it
    # unblocks it; else SIGINT as the display found it, default here.
    command = [OWN_NETWORK, os.path.join(ROOT, "scripts", "virtual-display"), *(["--hold-interrupt"] if hold else []),
               "grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"]
    run = subprocess.run(command, capture_output=True, text=True, timeout=60, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert run.returncode == 0, run
    masks = dict(line.split(":\t") for line in run.stdout.splitlines())
    assert int(masks["SigBlk"], 16) & (1 << (signal.SIGINT - 1)) == (1 << (signal.SIGINT - 1) if hold else 0), run
    assert int(masks["SigIgn"], 16) & (1 << (signal.SIGINT - 1)) == 0, run


# The command of the virtual display is born with SIGINT blocked in the script; a Ctrl-C that
# comes meanwhile is pending there, and passed on to the command once it runs. strace drives
# that moment: it sends SIGINT to the script as the script forks the command (its second
# fork; the first is the server's keeper's).
@pytest.mark.skipif(any(shutil.which(t) is None for t in ("Xvfb", "strace")), reason="needs Xvfb and strace")
@pytest.mark.parametrize("hold", [False, True])
def test_a_ctrl_c_pending_as_the_virtual_display_starts_its_command_ends_the_command(hold, tmp_path):
    if subprocess.run(["strace", "-o", os.devnull, "true"], stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("strace may not trace here")
    # Held: the command takes SIGINT as it unblocks it, and the signal ends it.
    waits = ([sys.executable, "-S", "-c", "import _signal, time; _signal.signal(2, _signal.SIG_DFL); "
              "_signal.pthread_sigmask(_signal.SIG_UNBLOCK, [2]); time.sleep(30); print('ran to its end')"]
             if hold else ["sleep", "30"])
    command = [OWN_NETWORK, "strace", "-o", os.devnull, "-e", "trace=clone", "-e", "inject=clone:signal=SIGINT:when=2",
               os.path.join(ROOT, "scripts", "virtual-display"), *(["--hold-interrupt"] if hold else []), *waits]
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("LD_PRELOAD", None)  # the sanitizer's runtime and its fork gate: forks of their own
    start = time.monotonic()
    # SIGINT as a terminal's program has it, whatever the test runner was started with.
    run = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert run.returncode == 130 and "ran to its end" not in run.stdout, run
    assert run.stderr.splitlines()[-1:] == ["scripts/virtual-display: the command was stopped (Ctrl-C)"], run
    assert time.monotonic() - start < 25, run
