// Filters that keep the events of a chip's output stream that pass a test: the generic
// predicate node, and the selection by the value of a named reflected member.
#pragma once

#include "graph/nodes/batch_pass.hpp"
#include "graph/nodes/source_sink.hpp"
#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace graph::nodes {

namespace detail {

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

// The alternatives of a variant; a record counts as one.
template <class T>
struct AlternativeCount : std::integral_constant<std::size_t, 1> {};
template <class... A>
struct AlternativeCount<std::variant<A...>> : std::integral_constant<std::size_t, sizeof...(A)> {};

// True when `value` equals one of the entries, compared as numbers at the value's own
// width and sign; a value that is not a number equals none.
template <class Value, class W>
bool listed(const Value& value, const std::vector<W>& whiteList) {
    if constexpr (std::is_integral<Value>::value || std::is_enum<Value>::value) {
        for (const W& entry : whiteList) {
            if constexpr (std::is_enum<Value>::value) {
                using U = std::underlying_type_t<Value>;
                if (static_cast<long long>(static_cast<U>(value)) == static_cast<long long>(entry)) return true;
            } else if constexpr (std::is_same<Value, bool>::value) {
                if ((value ? 1 : 0) == static_cast<long long>(entry)) return true;
            } else if constexpr (std::is_signed<Value>::value) {
                if (static_cast<long long>(value) == static_cast<long long>(entry)) return true;
            } else {
                if (static_cast<unsigned long long>(value) == static_cast<unsigned long long>(entry)) return true;
            }
        }
    }
    return false;
}

// The index in T's member table of the member named `name`, or the table's size.
template <class T>
std::size_t memberIndex(const std::string& name) {
    std::size_t index = 0, found = trelk::getNumMembers<T>();
    trelk::forEachMember<T>([&](const auto& member) {
        if (found == trelk::getNumMembers<T>() && name == member.name) found = index;
        ++index;
    });
    return found;
}

}  // namespace detail

// Keeps the events whose alternative (or record) has a reflected member of exactly the
// chosen name whose value is listed. The member is looked up by name once, when the
// list is set; each event then only compares.
template <class V, class W = unsigned char>
class MemberMatch {
public:
    MemberMatch() = default;  // every event passes
    MemberMatch(std::vector<W> whiteList, const std::string& name) : all_(false), whiteList_(std::move(whiteList)) {
        if constexpr (detail::IsVariant<V>::value)
            findMembers(name, std::make_index_sequence<std::variant_size<V>::value>{});
        else
            members_[0] = detail::memberIndex<V>(name);
    }

    bool acceptsAll() const { return all_; }

    bool operator()(const V& event) const {
        if (all_) return true;
        if constexpr (detail::IsVariant<V>::value)
            return test(event, std::make_index_sequence<std::variant_size<V>::value>{});
        else
            return matches(event, members_[0]);
    }

private:
    template <std::size_t... I>
    void findMembers(const std::string& name, std::index_sequence<I...>) {
        ((members_[I] = detail::memberIndex<std::variant_alternative_t<I, V>>(name)), ...);
    }

    template <std::size_t... I>
    bool test(const V& event, std::index_sequence<I...>) const {
        bool pass = false;
        (void)((event.index() == I ? (pass = matches(*std::get_if<I>(&event), members_[I]), true) : false) || ...);
        return pass;
    }

    template <class T>
    bool matches(const T& record, std::size_t member) const {
        bool pass = false;
        trelk::visitEntry(trelk::MetaHolder<T>::members, member,
                          [&](const auto& m) { pass = detail::listed(record.*(m.pointer), whiteList_); });
        return pass;
    }

    bool all_ = true;
    std::vector<W> whiteList_;
    std::array<std::size_t, detail::AlternativeCount<V>::value> members_{};
};

// A node that keeps the events its current test accepts, one batch per pass: every batch
// waiting when the pass begins, merged. The test is replaced under the node's lock, so
// remote calls may change it while the graph runs.
template <class V, class Test>
class PredicateSelectNode : public wendle::FilterInterface<Batch<V>, Batch<V>> {
public:
    ~PredicateSelectNode() override = default;

    void reset() { setTest(Test()); }

    void apply() override {
        std::lock_guard<std::mutex> lock(mutex_);
        const Test& test = test_;
        const auto keep = [&](V& e) { return test(e); };
        this->forwardResult(
            pass_.run(*this->inputChannel, test.acceptsAll(), eachEvent(keep), PassTakes::allWaiting));
    }

protected:
    void setTest(Test test) {
        std::lock_guard<std::mutex> lock(mutex_);
        test_ = std::move(test);
    }

private:
    std::mutex mutex_;
    Test test_;
    BatchPass<V> pass_{*this->inputChannel};
};

template <class V>
class MemberSelectNode : public PredicateSelectNode<V, MemberMatch<V>> {
public:
    ~MemberSelectNode() override = default;

    // From now on an event passes when the alternative it holds has a reflected member
    // of exactly this name whose value is one of the entries.
    void setWhiteList(std::vector<unsigned char> whiteList, const char* memberName) {
        if (memberName == nullptr) throw std::invalid_argument("setWhiteList: the member name is null");
        this->setTest(MemberMatch<V>(std::move(whiteList), std::string(memberName)));
    }
};

}  // namespace graph::nodes

template <class V>
struct trelk::Reflect<graph::nodes::MemberSelectNode<V>> : trelk::Declaration<graph::nodes::MemberSelectNode<V>> {
    using T = graph::nodes::MemberSelectNode<V>;
    using constructors = trelk::Constructors<trelk::Args<>>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    static std::string name() { return graph::nodes::detail::nodeName<V>("graph::nodes::MemberSelect_"); }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("setWhiteList", &T::setWhiteList), trelk::method("reset", &T::reset));
    }
};
