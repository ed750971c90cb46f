"""Prints every remote proxy class velto's rules make, in order: names, properties, methods,
docstrings and signature texts, for comparing two builds byte for byte.

    PYTHONPATH=build/python:build/testing /usr/bin/python3 tests/python/helpers/proxy_surface.py > proxies.txt

The classes are made without a peer (velto_sim.testkit.make_proxies), in a module of their own.
"""
import contextlib
import io
import types


def describe(module):
    """The lines of the classes and proxies in module, in the order they were made."""
    lines = []
    for name, value in vars(module).items():
        if name in ("__name__", "__doc__", "__package__", "__loader__", "__spec__"):
            continue
        if not isinstance(value, type):
            lines.append(f"proxy {name!r} of {type(value).__qualname__}")
            continue
        lines.append(f"class {name} module={value.__module__!r} bases={[b.__qualname__ for b in value.__bases__]} "
                     f"doc={value.__doc__!r}")
        for key, entry in vars(value).items():
            if isinstance(entry, property):
                lines.append(f"  property {key} get={entry.fget.__doc__!r} set={entry.fset.__doc__!r}")
            elif callable(entry):
                lines.append(f"  method {key} {type(entry).__name__} doc={entry.__doc__!r}")
            else:
                lines.append(f"  attribute {key} {type(entry).__name__} {entry!r}")
    return lines


def main():
    with contextlib.redirect_stdout(io.StringIO()):
        import velto  # noqa: F401
        import velto_sim
    module = types.ModuleType("proxies")
    velto_sim.testkit.make_proxies(module)
    print("\n".join(describe(module)))


if __name__ == "__main__":
    main()
