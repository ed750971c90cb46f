"""Helpers of the tests of families' record classes."""
import json


def properties(cls):
    """The names of a class's properties, in definition order."""
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


def failure_line(member, type_text):
    """The line a failed dictionary assignment prints for one member."""
    return (f"Failed reading dictionary member ' {member} ' Value could not be casted to the expected type "
            f"( {type_text} )  nor to a sub-dictionary.")


def named_members(error):
    """The failure lines that the text of a failed dictionary assignment's error leads with,
    outermost member first."""
    return [text for text in str(error).splitlines() if text.startswith("Failed reading dictionary member ")]


def state(obj):
    """The members of a record's JSON state."""
    return json.loads(obj.to_json())["value0"]
