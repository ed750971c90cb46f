"""Every class of the velto modules, and an object of each that takes no arguments: what the
lifetime and collection cases walk."""
import inspect

import velto


def velto_classes():
    seen, found, modules = set(), [], [velto]
    while modules:
        module = modules.pop()
        for name in dir(module):
            value = getattr(module, name)
            if inspect.ismodule(value) and value.__name__.startswith("velto") and value not in modules \
                    and id(value) not in seen:
                seen.add(id(value))
                modules.append(value)
            elif inspect.isclass(value) and value.__module__.startswith("velto") and value not in found:
                found.append(value)
    return sorted(found, key=lambda c: c.__module__ + "." + c.__qualname__)


def made_without_arguments():
    made = []
    for cls in velto_classes():
        if hasattr(cls, "__members__") or cls.__name__ in ("VeltoNode",):
            continue
        try:
            made.append(cls())
        except TypeError:
            pass
    return made
