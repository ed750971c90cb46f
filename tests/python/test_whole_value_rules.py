"""Members whose size or names their owner relies on keep them whichever way a whole value
reaches them on a local record: a property set, a dictionary assignment of the owner, the
owner's from_json and a constructor's arguments. Each table member is tried shorter, empty,
longer, with unknown names and with out-of-range entries; what the rules refuse raises
ValueError and leaves the record as it was, what they take is held as given (the device's
own checks refuse it when it is applied: tests/cpp/oskel2/model_rules_test.cpp)."""
import json

import pytest

import velto
import velto_sim

oskel2 = velto.oskel2
DeviceInfo = velto.device.DeviceInfo


# The maps of fixed names of an oskel2 chip: the path to their owner from a chip, the
# owner's property and JSON key, the item of a list of maps (or None), the size of their
# table and the start of their refusal.
MAPS = {
    "core parameters": (("cores", 2), "parameters", "parameters", None, 52, "Oskel2Core parameters"),
    "global parameters": ((), "global_parameters", "globalParameters", None, 2, "Oskel2Chip globalParameters"),
    "shared parameters 0/1": ((), "shared_parameters01", "sharedParameters01", None, 6,
                              "Oskel2Chip shared parameters"),
    "shared parameters 2/3": ((), "shared_parameters23", "sharedParameters23", None, 6,
                              "Oskel2Chip shared parameters"),
    "SADC group parameters": ((), "sadc_group_parameters23", "sadcGroupParameters23", 1, 5,
                              "Oskel2Chip SADC group 1 parameters"),
    "bioamp common parameters": (("bioamps",), "common_parameters", "commonParameters", None, 14,
                                 "Oskel2Bioamps commonParameters"),
    "bioamp channel parameters": (("bioamps",), "channel_parameters", "channelParameters", 6, 14,
                                  r"Oskel2Bioamps channelParameters\[6\]"),
}


class MapUnderTest:
    """One map of fixed names of a fresh chip, read and set whole through its owner."""

    def __init__(self, which):
        path, self.attribute, self.key, self.item, self.size, self.text = MAPS[which]
        self.chip = oskel2.Oskel2Chip()
        self.owner = self.chip
        for step in path:
            self.owner = self.owner[step] if isinstance(step, int) else getattr(self.owner, step)

    def get(self):
        value = getattr(self.owner, self.attribute)
        return value if self.item is None else value[self.item]

    def set(self, value):
        if self.item is None:
            setattr(self.owner, self.attribute, value)
        else:
            maps = getattr(self.owner, self.attribute)
            maps[self.item] = value
            setattr(self.owner, self.attribute, maps)

    def state(self):
        return json.dumps({name: json.loads(p.to_json()) for name, p in sorted(self.get().items())}, sort_keys=True)

    def owner_text_with(self, value):
        """The owner's JSON text with the map replaced by value, edited as text: the rules
        would refuse it on a record."""
        state = json.loads(self.owner.to_json())
        entries = [{"key": n, "value": json.loads(p.to_json())["value0"]} for n, p in sorted(value.items())]
        if self.item is None:
            state["value0"][self.key] = entries
        else:  # a fixed array: an object of its items
            state["value0"][self.key][f"value{self.item}"] = entries
        return json.dumps(state)


def copies(parameters):
    """A map of parameters of its own, not views into a record."""
    out = {}
    for name, parameter in parameters.items():
        out[name] = oskel2.Oskel2Parameter()
        out[name].from_json(parameter.to_json())
    return out


def broken(whole, how):
    """A copy of a map of parameter records, broken one way."""
    names = sorted(whole)
    if how == "shorter":
        return {n: whole[n] for n in names[1:]}
    if how == "empty":
        return {}
    if how == "longer":
        return {**whole, "NOT_A_BIAS": whole[names[0]]}
    if how == "renamed":
        return {**{n: whole[n] for n in names[1:]}, "NOT_A_BIAS": whole[names[0]]}
    if how == "out of range":
        parameter = oskel2.Oskel2Parameter()
        parameter.from_json(whole[names[0]].to_json())
        parameter.coarse_value = 200
        return {**whole, names[0]: parameter}
    raise AssertionError(how)


# What the rule does with each breaking: refuse it (a part of its text), or take it (None).
BREAKINGS = {"shorter": "; missing: ", "empty": None, "longer": "; unknown: NOT_A_BIAS$",
             "renamed": "; unknown: NOT_A_BIAS$", "out of range": None}


@pytest.mark.parametrize("how", list(BREAKINGS))
@pytest.mark.parametrize("which", list(MAPS))
def test_parameter_maps_keep_their_names(which, how):
    target = MapUnderTest(which)
    whole = copies(target.get())
    assert len(whole) == target.size
    before = target.state()
    value = broken(whole, how)
    text = target.owner_text_with(value)
    refusal = BREAKINGS[how]
    if refusal is None:
        target.set(value)
        assert len(target.get()) == len(value)
        target.set(whole)
        assert target.state() == before
        target.owner.from_json(text)
        assert len(target.get()) == len(value)
        return
    pattern = f"^{target.text} must hold no parameters or exactly the {target.size} parameters of its table.*{refusal}"
    for path in ("property", "from_json"):
        with pytest.raises(ValueError, match=pattern):
            if path == "property":
                target.set(value)
            else:
                target.owner.from_json(text)
        assert target.state() == before, path
        # Every call that reads the map reads the whole map.
        assert len(target.get()) == target.size
        assert all(p.get_pg_and_branch_pair()[0] in (0, 1, 2) for p in target.get().values())


@pytest.mark.parametrize("how", [h for h, refusal in BREAKINGS.items() if refusal])
def test_dictionary_assignments_put_back_what_they_wrote(how):
    """A dictionary that writes a member and then a broken map is refused whole."""
    chip = oskel2.Oskel2Chip()
    bioamps = chip.bioamps
    channels = [copies(m) for m in bioamps.channel_parameters]
    channels[2] = broken(channels[2], how)
    common = dict(bioamps.common_parameters)
    before = chip.bioamps.to_json()
    with pytest.raises(ValueError, match=r"^Oskel2Bioamps channelParameters\[2\] must hold"):
        chip.bioamps = {"commonParameters": {}, "channelParameters": channels, "gain": 3}
    assert chip.bioamps.to_json() == before and len(chip.bioamps.common_parameters) == len(common)


@pytest.mark.parametrize("args, error", [
    (("S", -1, 0, 0, "x"), r"^DeviceInfo usb_bus_number must be from 0 to 2147483647\. Actual: -1$"),
    (("S", 0, -1, 0, "x"), r"^DeviceInfo usb_device_address must be from 0 to 2147483647\. Actual: -1$"),
    (("S", -2147483648, 5, 0, "x"), r"^DeviceInfo usb_bus_number must be from 0 to 2147483647\. Actual: -2147483648$"),
])
def test_device_info_refuses_negative_usb_numbers(args, error):
    with pytest.raises(ValueError, match=error):
        DeviceInfo(*args)
    assert DeviceInfo("S", 2147483647, 0, -1, "x").usb_bus_number == 2147483647


def test_proxies_without_a_channel_refuse_to_send():
    """The test kit's proxies are made without a channel: a call, a read or a write that sends
    raises instead of reaching a channel that is not there."""
    import types
    module = types.ModuleType("proxies")
    velto_sim.testkit.make_proxies(module)
    proxies = {name: value for name, value in vars(module).items() if not isinstance(value, type)
               and not name.startswith("__")}
    assert proxies
    text = "^The proxy has no channel to a node: nothing can be sent through it"
    called = 0
    for name, proxy in sorted(proxies.items()):
        for attribute, entry in vars(type(proxy)).items():
            if attribute.startswith("__") or attribute == "get_store_reference" or not callable(entry):
                continue
            try:
                getattr(proxy, attribute)()
            except TypeError:
                continue  # takes arguments
            except RuntimeError as error:
                assert str(error).startswith(text[1:]), (name, attribute, error)
                called += 1
                continue
            # A sub-object's getter sends nothing; its own calls are tried below.
    assert called > 0
