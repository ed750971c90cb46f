"""The module entry and module functions, each checked in a fresh interpreter where it
matters."""
import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest

import velto
import velto_sim


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=os.environ.copy())


def test_import_prints_one_line():
    result = run("import velto")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "finished bindings\n"


def test_fresh_process_has_no_node():
    result = run(
        "import velto\n"
        "for call in (lambda: velto.open_remote_node(1, 'x'), lambda: velto.close_remote_node('x')):\n"
        "    try: call()\n"
        "    except RuntimeError as e: print(e)\n")
    assert result.stdout.splitlines()[1:] == ["Local node not initialized! Please setup_local_node(...) first!"] * 2


def test_exit_with_a_node_set_up_does_not_hang(tmp_path):
    result = run(f"import velto\nvelto.setup_local_node('ipc://{tmp_path}/a', 'ipc://{tmp_path}/b', 5)\n")
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("function, length, first_line", [
    (velto.setup_local_node, 531, " Creates the trelk node associated to the python interpreter."),
    (velto.open_remote_node, 636, " Retrieves the content of a remote store by its ID."),
    (velto.close_remote_node, 435, " Removes the content of an already bound remote store by its name."),
])
def test_docstrings(function, length, first_line):
    # pybind11 puts the signature line and a blank line first and a line feed last.
    doc = function.__doc__.split("\n", 2)[2][:-1]
    assert len(doc) == length
    assert doc.split("\n")[0] == first_line
    assert doc.endswith("\n" + " " * 12)


def test_the_local_nodes_endpoints_are_documented_as_the_hubs_it_connects_to():
    lines = [line.strip() for line in velto.setup_local_node.__doc__.splitlines()]
    assert ("sender_endpoint (string): the hub's pull endpoint, where this node sends its requests and answers. "
            'Example "tcp://127.0.0.1:15556"') in lines
    assert ("requests_endpoint (string): the hub's publishing endpoint, where this node receives the messages for it. "
            'Example "tcp://127.0.0.1:15555"') in lines


@pytest.mark.parametrize("call", [
    lambda: velto.setup_local_node(sender_endpoint="a", requests_endpoint="b", nodeID=1),
    lambda: velto.open_remote_node(-1, "x"),
    lambda: velto.open_remote_node(1, None),
    lambda: velto.close_remote_node(None),
    lambda: velto.setup_local_node("a", "b", -3),
])
def test_argument_refusals(call):
    with pytest.raises(TypeError):
        call()


# A NUL would cut the text where the C strings it becomes end: an endpoint bound short of
# the one named, a store module bound under a shorter name.
@pytest.mark.parametrize("call, argument", [
    (lambda d: velto.setup_local_node(f"ipc://{d}/ep\x00rest", f"ipc://{d}/b", 11), "sender_endpoint"),
    (lambda d: velto.setup_local_node(f"ipc://{d}/a", f"ipc://{d}/ep\x00", 11), "requests_endpoint"),
    (lambda d: velto.open_remote_node(1, "x\x00y"), "name"),
    (lambda d: velto.open_remote_node(1, "\x00"), "name"),
    (lambda d: velto.close_remote_node("x\x00y"), "name"),
    (lambda d: velto.VeltoNode(f"ipc://{d}/ep\x00rest", f"ipc://{d}/b", 12), "sender_endpoint"),
    (lambda d: velto.VeltoNode(f"ipc://{d}/a", f"ipc://{d}/ep\x00rest", 12), "requests_endpoint"),
])
def test_texts_with_nul_are_refused(tmp_path, call, argument):
    velto.setup_local_node(f"ipc://{tmp_path}/own-a", f"ipc://{tmp_path}/own-b", 9)
    with pytest.raises(ValueError) as error:
        call(tmp_path)
    assert str(error.value) == f"{argument} holds a NUL character, which it cannot hold"
    assert not any(name.startswith("ep") for name in os.listdir(tmp_path))  # nothing bound at the cut text
    assert not hasattr(velto, "x") and not hasattr(velto, "")
    # The node set up before is still the interpreter's.
    with pytest.raises(RuntimeError, match="^Trying to load local store as remote!$"):
        velto.open_remote_node(9, "self")


def test_failed_setup_keeps_the_installed_node(tmp_path):
    velto.setup_local_node(f"ipc://{tmp_path}/a", f"ipc://{tmp_path}/b", 9)
    with pytest.raises(Exception):
        velto.setup_local_node("not an endpoint", f"ipc://{tmp_path}/b", 10)
    with pytest.raises(RuntimeError, match="^Trying to load local store as remote!$"):
        velto.open_remote_node(9, "self")


def test_no_proxy_class_before_a_store_is_opened():
    result = run(
        "import sys, velto\n"
        "names = [n for m in list(sys.modules.values()) if getattr(m, '__name__', '').startswith('velto')"
        " for n in dir(m) if n.startswith('__Remote__')]\n"
        "print(names)\n")
    assert result.stdout.splitlines()[1:] == ["[]"]


def test_binding_places():
    details = velto_sim.testkit.binding_details
    assert details("NoNamespace") == (velto, "NoNamespace")
    module, name = details("util::tensor::Array9")
    assert module is velto.util.tensor and name == "Array9"
    import velto.util.tensor as imported
    assert imported is velto.util.tensor
    with pytest.raises(RuntimeError) as error:
        details("setup_local_node::X")
    assert str(error.value) == "An invalid namespace has been bound at compile time!"
    module, name = details("fresh_part::inner_part::C")
    assert module.__name__ == "velto.fresh_part.inner_part" and name == "C"


def test_registry_runs_in_key_order():
    keys = velto_sim.testkit.binding_keys()
    assert keys == sorted(keys)
    kinds = [k.split("_bind_")[1].split("_type_")[0].split("_function_")[0] for k in keys]
    assert kinds == sorted(kinds, key=["free", "local", "remote"].index)
    assert "trelk_bind_local_type_VeltoNode" in keys and "trelk_bind_remote_type_trelk::BoxedPtr" in keys


# Names a module may export besides its init function: the standard library's own
# definitions (its templates on standard types only, with their guard variables, tables
# and function-local statics), type information (data alike in every module, holding no
# code: both compilers export that of built-in and function types, g++ that of some
# enumerations) and the linker's section bounds.
SHARED_NAME = re.compile(r"_Z(GV|TV|TI|TS|TT|TH|TW)?Z?N?K?(St|9__gnu_cxx)|_ZT[IS]|(__bss_start|_edata|_end)$")


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("module", ["velto", "velto_sim", "veltogui"])
def test_a_module_exports_only_its_init_function(module):
    # The modules link the same libraries, each its own copy: a name of ours exported by
    # two of them could bind one module's tables to the other's code (g++ makes template
    # statics and statics of inline functions one per process).
    spec = importlib.util.find_spec(module)
    if spec is None:
        pytest.skip(f"{module} is not built here")
    listing = subprocess.run(["nm", "-D", "--defined-only", spec.origin], capture_output=True, text=True,
                             timeout=60, check=True).stdout
    names = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert f"PyInit_{module}" in names
    ours = [name for name in names if name != f"PyInit_{module}" and not SHARED_NAME.match(name)]
    assert ours == []
