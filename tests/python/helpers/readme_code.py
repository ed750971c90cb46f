"""The README's code as printed: its indented code blocks, section by section. A block
whose first line is an import is Python and runs whole; any other block is shell, one
command a line."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
README = os.path.join(ROOT, "README.md")


def blocks(path=README):
    """[(section heading, [lines])] of every indented block, blank lines inside kept."""
    found, block, heading, after_blank = [], None, None, True
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith("#"):
            heading = line
        if line.startswith("    ") and (block is not None or after_blank):
            if block is None:
                block = []
                found.append((heading, block))
            block.append(line[4:])
        elif line.strip():
            block = None
        after_blank = not line.strip()
    return [(heading, lines[:max(i for i, l in enumerate(lines) if l.strip()) + 1]) for heading, lines in found]


def is_python(lines):
    return lines[0].startswith(("import ", "from "))


def pieces(path=README):
    """[(heading, text)]: a Python block whole, a shell block a line at a time."""
    result = []
    for heading, lines in blocks(path):
        if is_python(lines):
            result.append((heading, "\n".join(lines) + "\n"))
        else:
            result.extend((heading, line) for line in lines if line.strip())
    return result


def piece(heading, start, path=README):
    """The one piece of section `heading` that starts with `start`."""
    (text,) = [t for h, t in pieces(path) if h == heading and t.startswith(start)]
    return text


def in_build(command, build):
    """A README command for a development build, with `build` (the directory velto was
    built in) for the checkout's build/ when that is not where it was built."""
    if os.path.abspath(build) == os.path.join(ROOT, "build"):
        return command
    return command.replace("build/python", os.path.join(build, "python")).replace(
        "build/testing", os.path.join(build, "testing"))
