"""The device records (DeviceInfo, OpenedDevice) as local classes, their JSON state, and
the device types as proxies of a device node's store."""
import gc
import itertools
import sys
import time

import pytest

import velto
import velto_sim
from kit_process import node_on_free_ports
from record_surface import named_members

DeviceInfo = velto.device.DeviceInfo
OpenedDevice = velto.device.OpenedDevice
MEMBERS = ["serial_number", "usb_bus_number", "usb_device_address", "logic_version", "device_type_name",
           "daughter_board_num"]


def values(info):
    return tuple(getattr(info, name) for name in MEMBERS)


def opened_kit():
    return velto_sim.testkit.make_opened_device(DeviceInfo("A0001", 2, 7, 1, "Tarn2DevKit"), "kit")


def failure_line(member, type_text):
    return (f"Failed reading dictionary member ' {member} ' Value could not be casted to the expected type "
            f"( {type_text} )  nor to a sub-dictionary.")


# ---- registrations and class surface ----

def test_registrations_and_surface():
    keys = velto_sim.testkit.binding_keys()
    for key in ("trelk_bind_local_type_device::DeviceInfo", "trelk_bind_remote_type_device::DeviceInfo",
                "trelk_bind_local_type_device::OpenedDevice", "trelk_bind_remote_type_device::OpenedDevice",
                "trelk_bind_remote_type_device::DeviceController"):
        assert key in keys
    assert "trelk_bind_local_type_device::DeviceController" not in keys
    assert not hasattr(velto.device, "DeviceController")
    assert velto.device.__name__ == "velto.device"

    props = lambda cls: [k for k, v in vars(cls).items() if isinstance(v, property)]
    assert props(DeviceInfo) == MEMBERS
    assert props(OpenedDevice) == ["device_info", "name"]
    assert {"__str__", "to_json", "from_json"} <= set(vars(DeviceInfo))
    assert {"to_json", "from_json"} <= set(vars(OpenedDevice))
    with pytest.raises(TypeError):
        OpenedDevice()


@pytest.mark.parametrize("args, expected", [
    ((), ("", 0, 0, 0, "", 0)),
    (("S", 1, 5, 7, "Davis 346"), ("S", 1, 5, 7, "Davis 346", 0)),
    (("S", 2147483647, 0, -3, "x"), ("S", 2147483647, 0, -3, "x", 0)),
    ((DeviceInfo("C", 3, 4, 5, "copy"),), ("C", 3, 4, 5, "copy", 0)),
])
def test_constructors(args, expected):
    assert values(DeviceInfo(*args)) == expected


@pytest.mark.parametrize("call", [
    lambda: DeviceInfo("S", 4294967295, 1, 0, "x"),   # signed 32-bit parameters
    lambda: DeviceInfo("S", 1, 2, 3),
    lambda: DeviceInfo("S", 1, 2, 3, "x", 0),
    lambda: DeviceInfo(serial_number="S", usb_bus_number=1, usb_device_address=2, logic_version=3,
                       device_type_name="x"),
    lambda: DeviceInfo("S", 1.0, 2, 3, "x"),
])
def test_constructor_refusals(call):
    with pytest.raises(TypeError):
        call()


def test_text_identity_and_attributes():
    info = DeviceInfo("S", 1, 5, 7, "Davis 346")
    assert str(info) == "Bus 1 Device 5 Davis 346"
    assert str(DeviceInfo("", 0, 200, 0, "x")) == "Bus 0 Device 200 x"
    # No equality of values: == is identity.
    twin = DeviceInfo("S", 1, 5, 7, "Davis 346")
    assert info == info and not (info == twin) and info != twin
    info.comment = "plain attribute"
    assert info.comment == "plain attribute" and "comment" not in info.to_json()


@pytest.mark.parametrize("member, value, stored, error", [
    ("usb_bus_number", 4294967295, 4294967295, None),
    ("usb_bus_number", True, 1, None),
    ("usb_bus_number", -1, 0, TypeError),            # not a dictionary either
    ("usb_bus_number", 3.0, 0, TypeError),
    ("usb_bus_number", "abc", 0, ValueError),
    ("usb_bus_number", {}, 0, TypeError),            # a number has no members for a dictionary
    ("usb_bus_number", [("a", 1)], 0, TypeError),
    ("daughter_board_num", 255, 255, None),
    ("daughter_board_num", 256, 0, TypeError),
    ("logic_version", -2147483648, -2147483648, None),
    ("logic_version", 2147483648, 0, TypeError),
    ("serial_number", "é\t", "é\t", None),
    ("serial_number", b"raw", "raw", None),
    ("serial_number", 5, "", TypeError),
])
def test_property_assignment(member, value, stored, error):
    info = DeviceInfo()
    if error is None:
        setattr(info, member, value)
    else:
        with pytest.raises(error):
            setattr(info, member, value)
    assert getattr(info, member) == stored


def test_device_info_member_is_a_view():
    opened = opened_kit()
    assert opened.name == "kit"
    view = opened.device_info
    assert isinstance(view, DeviceInfo)
    view.serial_number = "changed"
    assert opened.device_info.serial_number == "changed"
    del opened
    gc.collect()
    view.logic_version = 9  # the view keeps its owner alive
    assert view.logic_version == 9 and view.serial_number == "changed"

    opened = opened_kit()
    replacement = DeviceInfo("R", 9, 8, 7, "other")
    opened.device_info = replacement
    replacement.serial_number = "later"  # copied in
    assert values(opened.device_info) == ("R", 9, 8, 7, "other", 0)
    opened.name = "renamed"
    assert opened.name == "renamed"


KIT = ("A0001", 2, 7, 1, "Tarn2DevKit", 0)


@pytest.mark.parametrize("assigned, expected, printed, error", [
    ({"name": "x"}, KIT, [], None),
    ({"serial_number": "N", "logic_version": 9}, ("N", 2, 7, 9, "Tarn2DevKit", 0), [], None),
    ([("usb_device_address", 70)], ("A0001", 2, 70, 1, "Tarn2DevKit", 0), [], None),
    ({"serial_number": {}}, KIT, [("serial_number", "std::basic_string<char>")], TypeError),
    ({"serial_number": "N", "usb_bus_number": 4, "logic_version": 1.5}, KIT, [("logic_version", "int")],
     TypeError),
    ({"usb_bus_number": "abc"}, KIT, [("usb_bus_number", "unsigned int")], ValueError),
    ({"daughter_board_num": 256}, KIT, [("daughter_board_num", "unsigned char")], TypeError),
    ({"logic_version": 3, "device_type_name": 5}, KIT, [("device_type_name", "std::basic_string<char>")],
     TypeError),
])
def test_dictionary_assignment(capsys, assigned, expected, printed, error):
    opened = opened_kit()
    if error is None:
        opened.device_info = assigned
    else:
        with pytest.raises(error) as raised:
            opened.device_info = assigned
        assert named_members(raised.value) == [failure_line(*p) for p in printed]
    assert values(opened.device_info) == expected
    assert capsys.readouterr().out == ""


# ---- JSON state ----

KIT_JSON = """{
    "value0": {
        "serial_number": "A0001",
        "usb_bus_number": 2,
        "usb_device_address": 7,
        "logic_version": 1,
        "device_type_name": "Tarn2DevKit",
        "daughter_board_num": 0
    }
}"""

OPENED_JSON = """{
    "value0": {
        "device_info": {
            "serial_number": "A0001",
            "usb_bus_number": 2,
            "usb_device_address": 7,
            "logic_version": 1,
            "device_type_name": "Tarn2DevKit",
            "daughter_board_num": 0
        },
        "name": "kit"
    }
}"""


def test_json_texts():
    info = DeviceInfo(*KIT[:5])
    assert info.to_json() == KIT_JSON
    assert opened_kit().to_json() == OPENED_JSON
    assert DeviceInfo().to_json() == KIT_JSON.replace('"A0001"', '""').replace('"Tarn2DevKit"', '""') \
        .replace(": 2,", ": 0,").replace(": 7,", ": 0,").replace(": 1,", ": 0,")

    odd = DeviceInfo()
    odd.serial_number = '\t"\\\x01é\x00end'
    odd.logic_version = -3
    odd.daughter_board_num = 255
    text = odd.to_json()
    assert '"serial_number": "\\t\\"\\\\\\u0001é\\u0000end",' in text
    assert '"logic_version": -3,' in text and '"daughter_board_num": 255' in text
    back = DeviceInfo()
    back.from_json(text)
    assert back.serial_number == odd.serial_number  # whole: the NUL and what follows it
    assert (back.logic_version, back.daughter_board_num) == (-3, 255)

    opened = opened_kit()
    opened.device_info.serial_number = "other"
    opened.name = "x"
    opened.from_json(OPENED_JSON)
    assert values(opened.device_info) == KIT and opened.name == "kit"


def kit_text(**changes):
    members = dict(zip(MEMBERS, ['"A0001"', "2", "7", "1", '"Tarn2DevKit"', "0"]))
    members.update(changes)
    return '{"value0": {' + ", ".join(f'"{k}": {v}' for k, v in members.items() if v is not None) + "}}"


@pytest.mark.parametrize("text, expected", [
    (kit_text(), KIT),
    ('{"value0": {"daughter_board_num": 0, "device_type_name": "Tarn2DevKit", "logic_version": 1, '
     '"usb_device_address": 7, "usb_bus_number": 2, "serial_number": "A0001", "comment": 1}}', KIT),
    ('{"state": ' + kit_text()[len('{"value0": '):], KIT),
    ("[" + kit_text()[len('{"value0": '):-1] + "]", KIT),
    ("  " + KIT_JSON + "\n", KIT),
])
def test_json_reading(text, expected):
    info = DeviceInfo()
    info.from_json(text)
    assert values(info) == expected


IS_OBJECT = "rapidjson internal assertion failure: IsObject()"
UINT = "rapidjson internal assertion failure: data_.f.flags & kUintFlag"
INT = "rapidjson internal assertion failure: data_.f.flags & kIntFlag"
EMPTY = "JSONInputArchive internal error: null or empty iterator to object or array!"


@pytest.mark.parametrize("text, message, expected", [
    ("", IS_OBJECT, ("old", 5, 5, 5, "old", 5)),
    ("{", IS_OBJECT, ("old", 5, 5, 5, "old", 5)),
    ("[]x", IS_OBJECT, ("old", 5, 5, 5, "old", 5)),
    ("5", IS_OBJECT, ("old", 5, 5, 5, "old", 5)),
    (KIT_JSON + "x", IS_OBJECT, ("old", 5, 5, 5, "old", 5)),
    ("{}", EMPTY, ("old", 5, 5, 5, "old", 5)),
    ('{"first": 5, "value0": {}}', IS_OBJECT, ("old", 5, 5, 5, "old", 5)),
    (kit_text(logic_version=None), "JSON Parsing failed - provided NVP (logic_version) not found",
     ("A0001", 2, 7, 5, "old", 5)),
    (kit_text(daughter_board_num="256"), "Value 256 of member daughter_board_num is outside the range 0 to 255",
     KIT[:5] + (5,)),
    (kit_text(daughter_board_num="300"), "Value 300 of member daughter_board_num is outside the range 0 to 255",
     KIT[:5] + (5,)),
    (kit_text(daughter_board_num="-1"), UINT, KIT[:5] + (5,)),
    (kit_text(daughter_board_num="1.5"), UINT, KIT[:5] + (5,)),
    (kit_text(logic_version='"3"'), INT, ("A0001", 2, 7, 5, "old", 5)),
    (kit_text(serial_number="1"), "rapidjson internal assertion failure: IsString()", ("old", 5, 5, 5, "old", 5)),
])
def test_json_errors(text, message, expected):
    info = DeviceInfo("old", 5, 5, 5, "old")
    info.daughter_board_num = 5
    with pytest.raises(RuntimeError) as error:
        info.from_json(text)
    assert str(error.value) == message
    assert values(info) == expected  # members read before the failure keep their new values


def test_opened_device_json_errors():
    opened = opened_kit()
    with pytest.raises(RuntimeError) as error:
        opened.from_json('{"value0": {"device_info": 5, "name": "x"}}')
    assert str(error.value) == IS_OBJECT
    with pytest.raises(RuntimeError) as error:
        opened.from_json('{"value0": {"device_info": ' + kit_text()[len('{"value0": '):-1] + "}}")
    assert str(error.value) == "JSON Parsing failed - provided NVP (name) not found"
    assert opened.name == "kit"


# ---- the device types through a device node's store ----

INTERPRETER_ID = 2
names = (f"devices{i}" for i in itertools.count())


@pytest.fixture(scope="module")
def store():
    """A device node on 127.0.0.1 whose store also holds device records, opened here."""
    with node_on_free_ports("device_records_node.py") as node:
        try:
            velto_sim.testkit.set_time_limits(10, 3600, 5)
            velto.setup_local_node(node.pull, node.publish, INTERPRETER_ID)
            name = next(names)
            velto.open_remote_node(1, name)
            yield getattr(velto, name)
            velto.close_remote_node(name)
        finally:
            velto_sim.testkit.set_time_limits(10, 3600, 1)


def test_controller_proxy(store):
    controller = store.DeviceController
    assert type(controller).__name__ == "__Remote__device::DeviceController__"
    assert controller.__trelk_proxy_object__ is True
    with pytest.raises(TypeError):
        type(controller)()
    assert controller.get_store_reference()[0] == 1

    # No device type is registered in this build without a board.
    assert controller.get_unopened_devices() == []
    assert controller.get_opened_devices() == []
    assert controller.close_device("board") is None

    start = time.monotonic()
    with pytest.raises(RuntimeError) as error:
        controller.open_device(DeviceInfo("S", 1, 2, 0, "NoSuchKit"), "kit")
    assert str(error.value) == "Device builder missing for: NoSuchKit"
    assert time.monotonic() - start < 2  # the served error ends the call at once
    assert not hasattr(store, "kit")

    # Refused before anything is sent.
    for call, error_type in [
        (lambda: controller.open_device(store.Info, "kit"), TypeError),  # a proxy is not a local DeviceInfo
        (lambda: controller.open_device(DeviceInfo()), TypeError),
        (lambda: controller.close_device(5), TypeError),
        (lambda: controller.get_opened_devices(1), TypeError),
        (lambda: controller.open_device(None, "kit"), RuntimeError),  # None is no record at all
    ]:
        with pytest.raises(error_type) as raised:
            call()
        assert type(raised.value) is error_type and (error_type is TypeError or str(raised.value) == "")
    # Other calls of the interpreter (opening the store) may still await their answers.
    deadline = time.monotonic() + 20
    while velto_sim.testkit.pending_calls() != 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert velto_sim.testkit.pending_calls() == 0


def test_device_info_proxy(store):
    info = store.Info
    assert type(info).__name__ == "__Remote__device::DeviceInfo__"
    # One proxy class per type, held by the submodule of the opening that first made it (an
    # earlier test's, maybe).
    assert type(store.Spare) is type(info)
    assert getattr(sys.modules[type(info).__module__], "__Remote__device::DeviceInfo__") is type(info)
    assert values(info) == KIT
    assert str(info) == "Bus 2 Device 7 Tarn2DevKit"  # run on the device node
    assert values(store.Spare) == ("", 0, 0, 0, "", 0)

    spare = store.Spare
    spare.usb_bus_number = 4294967295
    spare.logic_version = -1
    spare.daughter_board_num = 255
    spare.serial_number = "remote"
    assert values(spare) == ("remote", 4294967295, 0, -1, "", 255)
    assert str(spare) == "Bus 4294967295 Device 0 "
    for member, value in [("usb_bus_number", -1), ("daughter_board_num", 256), ("logic_version", 1.5),
                          ("serial_number", 3)]:
        with pytest.raises(TypeError):
            setattr(spare, member, value)
    spare.serial_numbr = "typo"  # a plain attribute of the proxy object; nothing is sent
    assert spare.serial_numbr == "typo" and spare.serial_number == "remote"


def test_opened_device_proxy(store):
    opened = store.Opened
    assert type(opened).__name__ == "__Remote__device::OpenedDevice__"
    assert opened.name == "kit"
    copy = opened.device_info
    assert isinstance(copy, DeviceInfo) and values(copy) == KIT
    copy.serial_number = "local only"
    assert opened.device_info.serial_number == "A0001"

    opened.device_info = DeviceInfo("B0002", 3, 9, -4, "MirelDevKit")  # written whole
    opened.name = "renamed"
    assert values(opened.device_info) == ("B0002", 3, 9, -4, "MirelDevKit", 0)
    assert opened.name == "renamed"
    for bad in ({"serial_number": "x"}, store.Info):
        with pytest.raises(TypeError):
            opened.device_info = bad
    with pytest.raises(RuntimeError, match="^$"):  # None is no record at all
        opened.device_info = None
    assert opened.get_store_reference() != store.Info.get_store_reference()


def test_tarn2_configuration_proxies_refuse_none_for_a_record_member(store):
    """None written through a tarn2 configuration's proxy is refused with the incompatible-
    arguments TypeError, as locally, and nothing is sent: the stored values stay (other
    families' proxies raise an empty RuntimeError)."""
    config, layer = store.Tarn2Config, store.Tarn2ConfigDvsLayer
    assert type(layer).__name__ == "__Remote__tarn2::configuration::DvsLayerConfig__"
    for proxy, member in [(layer, "origin"), (layer, "pooling"), (layer, "cut"), (layer, "mirror"),
                          (config, "dvs_layer"), (config, "readout")]:
        before = getattr(proxy, member).to_json()
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(proxy, member, None)
        assert getattr(proxy, member).to_json() == before, member
    assert str(layer.pooling) == "(2,3)"
