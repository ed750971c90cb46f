// Lists of small plain records (events) made fast: the Python object of such a record
// holds one value itself, so that a list of copies is made with one object allocation per
// record, without the binding library's per-object conversion (type lookup, separate
// value, instance registry). Objects made so are ordinary instances of the record's
// class; the classes of variant alternatives are looked up once per list.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace trelk::python {

namespace py = pybind11;

// Records whose objects carry their value: plain bytes, no destructor, and small.
template <class T>
constexpr bool isInlineRecord() {
    return std::is_class<T>::value && std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value &&
           sizeof(T) <= 64 && alignof(T) <= alignof(std::max_align_t);
}

// Where the value lies in an object of T's class; negative until the class has the room.
template <class T>
struct InlineRecordSlot {
    static inline Py_ssize_t offset = -1;
};

// Gives the objects of T's class, just made by the binding library, room for one T. A
// small T lies where the holder of a value kept apart would be: an object made here has
// no holder, so the class's objects keep their size. A larger one gets room at their end.
// Objects made otherwise keep their value apart, as before.
template <class T>
void reserveInlineRecord(py::handle cls) {
    static_assert(isInlineRecord<T>(), "only plain records have their value inline");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    constexpr std::size_t holderRoom = sizeof(void*) * py::detail::instance_simple_holder_in_ptrs();
    if constexpr (sizeof(T) <= holderRoom && alignof(T) <= alignof(void*)) {
        InlineRecordSlot<T>::offset =
            static_cast<Py_ssize_t>(offsetof(py::detail::instance, simple_value_holder) + sizeof(void*));
    } else {
        constexpr auto align = static_cast<Py_ssize_t>(alignof(T));
        const Py_ssize_t offset = (type->tp_basicsize + align - 1) / align * align;
        type->tp_basicsize = offset + static_cast<Py_ssize_t>(sizeof(T));
        InlineRecordSlot<T>::offset = offset;
    }
}

namespace detail {

// Makes the Python objects of one record type T.
template <class T>
class RecordMaker {
public:
    RecordMaker() {
        if constexpr (isInlineRecord<T>()) {
            const Py_ssize_t offset = InlineRecordSlot<T>::offset;
            const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
            if (offset < 0 || info == nullptr) return;
            PyTypeObject* type = info->type;
            // One bound class, whose value and holder fit the object itself.
            if (type->tp_basicsize < offset + static_cast<Py_ssize_t>(sizeof(T)) ||
                py::detail::all_type_info(type).size() != 1 ||
                info->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs())
                return;
            type_ = type;
            offset_ = offset;
        }
    }

    // A new reference, or null with the Python error set.
    PyObject* make(const T& value) const {
        if (type_ == nullptr)
            return py::detail::make_caster<T>::cast(value, py::return_value_policy::copy, py::handle()).ptr();
        PyObject* object = type_->tp_alloc(type_, 0);  // zeroed
        if (object == nullptr) return nullptr;
        auto* instance = reinterpret_cast<py::detail::instance*>(object);
        void* slot = reinterpret_cast<char*>(object) + offset_;
        std::memcpy(slot, static_cast<const void*>(&value), sizeof(T));
        // The value is not owned apart from the object and has no holder: the object's
        // end frees nothing but the object itself.
        instance->simple_value_holder[0] = slot;
        instance->simple_layout = true;
        instance->owned = false;
        return object;
    }

private:
    PyTypeObject* type_ = nullptr;
    Py_ssize_t offset_ = 0;
};

// A variant's record is an object of its alternative's class.
template <class... A>
class RecordMaker<std::variant<A...>> {
public:
    PyObject* make(const std::variant<A...>& value) const {
        return makeAt(value, std::index_sequence_for<A...>{});
    }

private:
    template <std::size_t... I>
    PyObject* makeAt(const std::variant<A...>& value, std::index_sequence<I...>) const {
        PyObject* object = nullptr;
        const std::size_t index = value.index();
        (void)((index == I && ((object = std::get<I>(makers_).make(*std::get_if<I>(&value))), true)) || ...);
        return object;
    }

    std::tuple<RecordMaker<A>...> makers_;
};

}  // namespace detail

namespace detail {
// Holds the cyclic garbage collector off while a list of new objects is made: they are
// made by C++ alone and can form no cycle yet, and a collection every few hundred of
// them would walk the older ones again and again (quadratic in the list's length).
class CollectorPause {
public:
    CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        wasEnabled_ = PyGC_Disable() != 0;
#endif
    }
    ~CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        if (wasEnabled_) PyGC_Enable();
#endif
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool wasEnabled_ = false;
};

// Makes the interpreter's object arenas, while a long list is made, arrive with their pages
// mapped: one call per arena instead of a page fault every few dozen objects. From the
// first such list on, arenas the interpreter frees are kept for its next ones, up to
// keptArenaBytes: a list made after another was freed finds its memory mapped already,
// instead of the system zeroing and mapping it again page by page.
class ArenaPrefault {
public:
    ArenaPrefault();
    ~ArenaPrefault();
    ArenaPrefault(const ArenaPrefault&) = delete;
    ArenaPrefault& operator=(const ArenaPrefault&) = delete;

    // Maps the whole pages of [first, first + bytes) for writing; where the system cannot, the
    // pages come at first touch as usual.
    static void prefault(void* first, std::size_t bytes) noexcept {
        static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto begin = (reinterpret_cast<std::uintptr_t>(first) + page - 1) / page * page;
        const auto end = (reinterpret_cast<std::uintptr_t>(first) + bytes) / page * page;
#ifdef MADV_POPULATE_WRITE
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
    }
};

// The most memory of freed arenas kept for reuse.
constexpr std::size_t keptArenaBytes = std::size_t{64} << 20;
}  // namespace detail

// A list of copies of records, of a length fixed at its start, filled in one pass from
// runs of records (the batches of a buffer, say) as they come.
template <class E>
class RecordListMaker {
public:
    explicit RecordListMaker(std::size_t length) : list_(static_cast<Py_ssize_t>(length)) {
        if (length >= prefaultFrom) {
            arenas_.emplace();
            detail::ArenaPrefault::prefault(reinterpret_cast<PyListObject*>(list_.ptr())->ob_item, length * sizeof(PyObject*));
        }
    }

    // Copies of the next count records; at most as many as the list has room left for.
    void append(const E* records, std::size_t count) {
        PyObject* list = list_.ptr();
        if (count > static_cast<std::size_t>(PyList_GET_SIZE(list) - filled_))
            throw std::length_error("more records than the list has room for");
        for (const E* record = records; record != records + count; ++record) {
            PyObject* object = maker_.make(*record);
            if (object == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                throw py::cast_error("a record without a value");
            }
            PyList_SET_ITEM(list, filled_++, object);
            // The interpreter hands out the blocks of a fresh pool in address order: the
            // lines of the objects to come are fetched while these are made.
            __builtin_prefetch(reinterpret_cast<char*>(object) + prefetchAhead, 1);
        }
    }

    // The list of the records appended: shortened when fewer came than it had room for.
    py::list take() && {
        if (filled_ < PyList_GET_SIZE(list_.ptr()) && PyList_SetSlice(list_.ptr(), filled_, PY_SSIZE_T_MAX, nullptr) != 0)
            throw py::error_already_set();
        return std::move(list_);
    }

private:
    // Lists from this length on have their memory mapped ahead.
    static constexpr std::size_t prefaultFrom = 16384;
    static constexpr std::size_t prefetchAhead = 1024;

    const detail::RecordMaker<E> maker_;
    const detail::CollectorPause pause_;
    std::optional<detail::ArenaPrefault> arenas_;
    py::list list_;
    Py_ssize_t filled_ = 0;
};

// A list of Python ints of the values. In a long list, a value made lately (the last of its
// slot among 65,536 by its low bits) is shared rather than made again (ints are immutable;
// the words of an encoder repeat a lot), and the objects' memory is mapped ahead.
py::list unsignedIntList(const std::uint64_t* values, std::size_t count);

}  // namespace trelk::python
