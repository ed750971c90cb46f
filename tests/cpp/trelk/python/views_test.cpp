// Views handed out by generated Python classes, driven from an interpreter embedded in the
// test (so that the sanitizers see every access a view makes): edits through views change
// the owner, a view keeps its owner alive, and a view whose part is gone raises.
#include "trelk/python/local.hpp"

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace viewtest {
enum class Kind { Plain, Marked };
struct Leaf {
    int value = 0;
    Kind kind = Kind::Plain;
};
struct Branch {
    std::vector<Leaf> leaves;
    std::map<std::string, Leaf> named;
    std::array<Leaf, 2> pair{};
    Leaf single;
};
struct Root {
    std::vector<Branch> branches;
    std::unordered_map<int, std::vector<Leaf>> groups;
    // Adding the number of branches makes the result depend on the owner as well as on the
    // argument: a leaf of 5 in a tree of two branches gives 7.
    int sum(const Leaf& leaf) const { return leaf.value + static_cast<int>(branches.size()); }
    int weigh(const Leaf& leaf, int extra) const { return leaf.value + extra; }
};
// A part that cannot be copied, which a method hands out by reference; assignable, so
// that `__init__` called again makes it anew in place.
struct Slot {
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = default;
    int value = 0;
};
// Owns its slots through unique_ptr, so a rack can be moved but not copied, and a slot keeps its
// address while others are added or dropped.
struct Rack {
    std::map<int, std::unique_ptr<Slot>> slots;
    Slot& slot(int id) {
        const auto found = slots.find(id);
        // pybind11 turns std::out_of_range into an IndexError with the same text, which is how a
        // view of a dropped slot comes to say "No slot 7".
        if (found == slots.end()) throw std::out_of_range("No slot " + std::to_string(id));
        return *found->second;
    }
    void add(int id) { slots[id] = std::make_unique<Slot>(); }
    void drop(int id) { slots.erase(id); }
};
}  // namespace viewtest

TRELK_ENUM(viewtest::Kind, Plain, Marked);
TRELK_REFLECT(viewtest::Leaf) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(value, kind);
};
TRELK_REFLECT(viewtest::Branch) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(leaves, named, pair, single);
};
TRELK_REFLECT(viewtest::Root) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(branches, groups);
    TRELK_METHODS(sum, weigh);
};
TRELK_REFLECT(viewtest::Slot) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(value);
};
// The slots member is left out of the table, so Python reaches a slot through the method and not
// through a member path.
TRELK_REFLECT(viewtest::Rack) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_METHODS(slot, add, drop);
};

// What the interpreter and the binding library keep until the process ends (functions and
// enumeration values of classes the interpreter never frees) is not ours to report; that
// views go with their objects is checked by the tests.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by name, hence the extern "C". Each line names a
    // pattern, and a leak is left out of the report when a frame of its allocation stack matches
    // one.
    return "leak:libpython3\n"
           "leak:pybind11::cpp_function::make_function_record\n"
           "leak:pybind11::cpp_function::initialize_generic\n"
           "leak:pybind11::detail::generic_type::initialize\n"
           "leak:pybind11::detail::local_internals\n"
           "leak:make_copy_constructor\n";
}

namespace {

namespace py = pybind11;

// One interpreter for the process, with the classes bound under __main__.viewtest; it
// ends with the process, after its globals.
struct Interpreter {
    // Declared first, so the interpreter starts before globals is made and stops after it is
    // destroyed. Releasing a Python object needs a running interpreter.
    py::scoped_interpreter guard;
    py::dict globals;

    Interpreter() {
        py::module main = py::module::import("__main__");
        trelk::python::setRootModule(main);
        // Binding Root and Rack is enough: the script below also finds Leaf, Branch and Slot,
        // which are reached through members and method signatures.
        trelk::python::bindLocalType<viewtest::Root>(main);
        trelk::python::bindLocalType<viewtest::Rack>(main);
        // Running the scripts in the dictionary of __main__ keeps helpers such as tree and raises
        // for later scripts, along with whatever names a script leaves behind.
        globals = main.attr("__dict__");
        py::exec(R"(
import gc
import weakref
from __main__ import viewtest
Leaf, Branch, Root, Rack, Slot = viewtest.Leaf, viewtest.Branch, viewtest.Root, viewtest.Rack, viewtest.Slot

def raises(error, action):
    try:
        action()
    except error:
        return True
    return False

def tree():
    root = Root()
    branch = Branch()
    branch.leaves = [Leaf(), Leaf(), Leaf()]
    branch.named = {"a": Leaf(), "b": Leaf()}
    root.branches = [Branch(), branch]
    root.groups = {3: [Leaf()], 4: [Leaf(), Leaf()]}
    return root
)",
                 globals);
    }
    // Runs while guard is still alive, since members are destroyed after this body. The names and
    // the root module are released here so that no reference to them is dropped after the
    // interpreter stops.
    ~Interpreter() {
        globals.clear();
        trelk::python::setRootModule(py::module());
    }
};

// The static makes the interpreter on first use, so code that creates Python objects has to call
// this first.
py::dict& scope() {
    static Interpreter interpreter;
    return interpreter.globals;
}

// A Python exception, a failed assert included, ends the script and becomes a failure of the
// current test, while later tests still run.
void python(const char* code) {
    try {
        py::exec(code, scope());
    } catch (const py::error_already_set& e) {
        ADD_FAILURE() << e.what();
    }
}

TEST(Views, EditsThroughNestedViewsChangeTheOwner) {
    python(R"(
root = tree()
root.branches[1].leaves[2].value = 5
root.branches[1].named["b"].value = 6
root.branches[1].pair[1].value = 7
root.branches[1].single.value = 8
root.groups[4][1].value = 9
root.branches[1].leaves[0].kind = viewtest.Kind.Marked
branch = root.branches[1]
assert [l.value for l in branch.leaves] == [0, 0, 5]
assert (branch.named["b"].value, branch.pair[1].value, branch.single.value) == (6, 7, 8)
assert root.groups[4][1].value == 9 and root.groups[3][0].value == 0
assert branch.leaves[0].kind == viewtest.Kind.Marked
assert root.sum(branch.leaves[2]) == 7  # a view passed as an argument
leaves = branch.leaves
leaves.append(Leaf())  # the list read is new: changing it changes nothing
assert len(root.branches[1].leaves) == 3
given = Leaf()
branch.leaves = [given]  # a whole list is copied in
given.value = 1
assert branch.leaves[0].value == 0
)");
}

TEST(Views, AViewKeepsItsOwnerAlive) {
    py::dict& globals = scope();  // the interpreter first
    globals["live_views"] = py::cpp_function(&trelk::python::detail::liveViews);
    // The first trees are never stored, so after collection the views alone keep them alive. For
    // the last tree a weak reference shows both halves: the root lives while held has views of it,
    // and goes with them. The count of live views must then be back at its starting value.
    python(R"(
before = live_views()
leaf = tree().branches[1].leaves[1]
named = tree().branches[1].named["a"]
gc.collect()
leaf.value = 4
named.value = 3
assert (leaf.value, named.value) == (4, 3)
root = tree()
single = root.branches[1].single
branches = root.branches
del root
gc.collect()
single.value = 2
assert branches[1].single.value == 2
# The owner goes with its last view.
root = tree()
owner = weakref.ref(root)
held = [root.branches[1].leaves[0], root.groups[4][1], root.branches[1].named]
del root, leaf, named, single, branches
gc.collect()
assert owner() is not None
del held
gc.collect()
assert owner() is None and live_views() == before
)");
}

// A view is looked up again along its path at each use, and the first step that fails decides the
// error. For groups[4][1], dropping key 4 gives KeyError, while keeping the key with a single item
// gives IndexError. Each case tries reading, writing, to_json, passing as an argument and copying
// into a list, since each of these has to look the part up.
TEST(Views, AViewWhoseSlotWasRemovedRaises) {
    // (view, removal, error): a list written shorter, a map key dropped, an outer list
    // emptied under views of members, items and map values inside it.
    python(R"(
cases = []
for name, view, error, remove in [
        ("item", lambda r: r.branches[1].leaves[2], IndexError, lambda r: setattr(r.branches[1], "leaves", [Leaf()])),
        ("map value", lambda r: r.branches[1].named["a"], KeyError, lambda r: setattr(r.branches[1], "named", {"b": Leaf()})),
        ("hash map item", lambda r: r.groups[4][1], KeyError, lambda r: setattr(r, "groups", {3: []})),
        ("short hash map list", lambda r: r.groups[4][1], IndexError, lambda r: setattr(r, "groups", {4: [Leaf()]})),
        ("member of a gone item", lambda r: r.branches[1].single, IndexError, lambda r: setattr(r, "branches", [])),
        ("array item of a gone item", lambda r: r.branches[1].pair[0], IndexError, lambda r: setattr(r, "branches", [])),
        ("item of a gone item", lambda r: r.branches[1].leaves[0], IndexError, lambda r: setattr(r, "branches", [Branch()])),
        ("enumeration of a gone item", lambda r: r.branches[1].leaves[0].kind, IndexError, lambda r: setattr(r, "branches", []))]:
    root = tree()
    held = view(root)
    remove(root)
    gc.collect()
    checks = [lambda: held.value, lambda: setattr(held, "value", 1), lambda: held.to_json(),
              lambda: root.sum(held), lambda: setattr(root.branches[0] if root.branches else Branch(), "leaves", [held])]
    if name.startswith("enumeration"):
        checks = [lambda: int(held), lambda: held == viewtest.Kind.Plain, lambda: str(held)]
    for check in checks:
        assert raises(error, check), name
    assert root.to_json()

# A list written longer moves its items: a view follows its index into the new storage.
root = tree()
held = root.branches[1].leaves[1]
root.branches[1].leaves = [Leaf() for _ in range(1000)]
root.branches[1].leaves[1].value = 11
assert held.value == 11
# A path that leads to a part again gives a view of that part.
root.branches = []
assert raises(IndexError, lambda: held.value)
root.branches = [Branch(), Branch()]
root.branches[1].leaves = [Leaf(), Leaf()]
assert held.value == 0
)");
}

// Conversion has to finish before the view is looked up. In weigh(view, Shrinking(clear)) the
// second argument empties branches while it is converted, so a leaf looked up earlier would
// already be freed. If the conversion only replaces the list, the write goes to the same index in
// the new one: leaves[2] becomes 6 out of 100 new leaves, and weigh then gives 6 + 1 = 7.
TEST(Views, AValueIsConvertedBeforeTheViewIsWritten) {
    // Converting the value runs Python code that empties the list the view is an item of:
    // the write then finds its part gone instead of writing into freed storage.
    python(R"(
class Shrinking:
    def __init__(self, clear, value=5):
        self.clear, self.value = clear, value
    def __index__(self):
        self.clear()
        return self.value

class Keys:
    def __init__(self, clear):
        self.clear = clear
    def keys(self):
        self.clear()
        return ["value"]
    def __getitem__(self, key):
        return 4

for name, write in [
        ("an int", lambda view, clear: setattr(view, "value", Shrinking(clear))),
        ("a dict's keys", lambda view, clear: setattr(view, "single", Keys(clear))),
        ("a value in a dict", lambda view, clear: setattr(view, "single", {"value": Shrinking(clear)})),
        ("an enumeration's state", lambda view, clear: view.kind.__setstate__(Shrinking(clear, 1))),
        ("an argument after a view", lambda view, clear: root.weigh(view, Shrinking(clear)))]:
    root = tree()
    target = root.branches[1] if "dict" in name else root.branches[1].leaves[2]
    clear = lambda: setattr(root, "branches", [])
    assert raises(IndexError, lambda: write(target, clear)), name
    root.branches = [Branch(), Branch()]
    root.branches[1].leaves = [Leaf() for _ in range(3)]
    gc.collect()
    assert root.to_json() and target.to_json()

# A conversion that leaves the part where it is (or moves it) still writes it.
root = tree()
leaf = root.branches[1].leaves[2]
leaf.value = Shrinking(lambda: setattr(root.branches[1], "leaves", [Leaf() for _ in range(100)]), 6)
assert root.branches[1].leaves[2].value == 6
assert root.weigh(leaf, Shrinking(lambda: None, 1)) == 7
)");
}

// The view repeats the lookup by id and does not keep the address it was first given. After
// drop(7) each use raises the method's own error, and after add(7) the same view reads the new
// slot, whose value is 0.
TEST(Views, AMethodsReferenceResultIsLookedUpAtEachUse) {
    python(R"(
rack = Rack()
rack.add(1)
rack.add(2)
slot = rack.slot(1)
slot.value = 3
assert rack.slot(1).value == 3 and isinstance(slot, Slot)
del rack
gc.collect()
slot.value = 4  # the view keeps the rack alive
assert slot.value == 4
rack = Rack()
rack.add(7)
held = rack.slot(7)
rack.drop(7)
for use in [lambda: held.value, lambda: setattr(held, "value", 1), lambda: held.to_json(), lambda: held.__init__()]:
    try:
        use()
        assert False, "used a gone slot"
    except IndexError as e:
        assert str(e) == "No slot 7"
rack.add(7)  # a new slot under the id
assert held.value == 0
assert raises(IndexError, lambda: rack.slot(8))
)");
}

// What a second __init__ does depends on the object: a view resets its part inside the owner, an
// owned object resets itself, and an enumeration value refuses with TypeError. Resetting the
// branch empties its leaves, so the older view of leaf 1 raises IndexError, even for __init__. The
// names are deleted at the end because the scripts share one dictionary.
TEST(Views, InitAgainMakesTheValueAnewInPlaceOrRaises) {
    python(R"(
root = tree()
root.branches[1].leaves[1].value = 5
view = root.branches[1].leaves[1]
view.__init__()  # a view: its part in the owner is made anew
assert root.branches[1].leaves[1].value == 0
root.branches[1].leaves[1].value = 5
branch = root.branches[1]
branch.__init__()
assert len(root.branches[1].leaves) == 0 and raises(IndexError, lambda: view.value)
assert raises(IndexError, lambda: view.__init__())
owned = Leaf()
owned.value = 3
owned.__init__()
assert owned.value == 0
# An enumeration value is a constant: never made anew.
assert raises(TypeError, lambda: viewtest.Kind.Marked.__init__(0))
assert viewtest.Kind.Marked != viewtest.Kind.Plain
leaf = Leaf()
leaf.kind = viewtest.Kind.Marked
assert raises(TypeError, lambda: leaf.kind.__init__(0)) and leaf.kind == viewtest.Kind.Marked
# A rack moves: made anew, it drops its slots, and views of them raise.
rack = Rack()
rack.add(1)
slot = rack.slot(1)
rack.__init__()
assert raises(IndexError, lambda: slot.value)
# An object made by __new__ alone has no value to use until __init__ makes one.
bare = Leaf.__new__(Leaf)
assert raises(TypeError, lambda: bare.value) and raises(TypeError, lambda: bare.to_json())
bare.__init__()
assert bare.value == 0
del root, view, branch, owned, leaf, rack, slot, bare
gc.collect()
)");
}

}  // namespace
