// Filters that keep the events of a chip's output stream matching a list of values:
// by the value of a named reflected member, or by neuron.
#pragma once

#include "graph/nodes/source_sink.hpp"
#include "trelk/reflection.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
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

// True when member I of the record equals one of the entries, compared as numbers at
// the member's own width and sign.
template <class T, std::size_t I, class Members, class W>
std::function<bool(const T&)> memberValidator(const Members& members, const std::vector<W>& whiteList) {
    const auto& member = std::get<I>(members);
    using Value = std::remove_cv_t<std::remove_reference_t<decltype(member.of(std::declval<const T&>()))>>;
    if constexpr (std::is_integral<Value>::value || std::is_enum<Value>::value) {
        return [pointer = member.pointer, whiteList](const T& event) {
            const auto value = event.*pointer;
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
            return false;
        };
    } else {
        return [](const T&) { return false; };  // not a number: never equal to an entry
    }
}

template <class T, class W, std::size_t... I>
std::function<bool(const T&)> recordPredicate(const std::vector<W>& whiteList, const std::string& name,
                                              std::index_sequence<I...>) {
    const auto& members = trelk::MetaHolder<T>::members;
    std::function<bool(const T&)> result;
    ((!result && name == std::get<I>(members).name
          ? (result = memberValidator<T, I>(members, whiteList), true)
          : false),
     ...);
    if (!result) result = [](const T&) { return false; };
    return result;
}

template <class T, class W>
std::function<bool(const T&)> MemberSelectPredicate(const std::vector<W>& whiteList, const std::string& name);

template <class V, class W, std::size_t... I>
std::function<bool(const V&)> variantPredicate(const std::vector<W>& whiteList, const std::string& name,
                                               std::index_sequence<I...>) {
    auto tests = std::make_tuple(MemberSelectPredicate<std::variant_alternative_t<I, V>, W>(whiteList, name)...);
    return [tests](const V& event) {
        bool pass = false;
        ((event.index() == I ? (pass = std::get<I>(tests)(std::get<I>(event)), true) : false) || ...);
        return pass;
    };
}

template <class T, class W>
std::function<bool(const T&)> MemberSelectPredicate(const std::vector<W>& whiteList, const std::string& name) {
    if constexpr (IsVariant<T>::value)
        return variantPredicate<T, W>(whiteList, name, std::make_index_sequence<std::variant_size<T>::value>{});
    else
        return recordPredicate<T, W>(whiteList, name,
                                     std::make_index_sequence<trelk::getNumMembers<T>()>{});
}

}  // namespace detail

// A node that keeps the events its current predicate accepts: each pass drains the
// input and forwards one batch. The predicate is replaced under the node's lock, so
// remote calls may change it while the graph runs.
template <class V>
class PredicateSelectNode : public wendle::FilterInterface<Batch<V>, Batch<V>> {
public:
    ~PredicateSelectNode() override = default;

    void reset() { setPredicate([](const V&) { return true; }); }

    void apply() override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto out = std::make_shared<std::vector<V>>();
        Batch<V> batch;
        while (this->inputChannel->try_dequeue(batch)) {
            if (!batch) continue;
            for (const V& e : *batch)
                if (predicate_(e)) out->push_back(e);
        }
        this->forwardResult(out);
    }

protected:
    void setPredicate(std::function<bool(const V&)> predicate) {
        std::lock_guard<std::mutex> lock(mutex_);
        predicate_ = std::move(predicate);
    }

private:
    std::mutex mutex_;
    std::function<bool(const V&)> predicate_ = [](const V&) { return true; };
};

template <class V>
class MemberSelectNode : public PredicateSelectNode<V> {
public:
    ~MemberSelectNode() override = default;

    // From now on an event passes when the alternative it holds has a reflected member
    // of exactly this name whose value is one of the entries.
    void setWhiteList(std::vector<unsigned char> whiteList, const char* memberName) {
        if (memberName == nullptr) throw std::invalid_argument("setWhiteList: the member name is null");
        this->setPredicate(detail::MemberSelectPredicate<V, unsigned char>(whiteList, std::string(memberName)));
    }
};

// Over the variant of a spike (alternative 0: timestamp, neuronId, coreId, chipId) and
// a time-stamp wrap event (alternative 1).
template <class V>
class Oskel1NeuronSelectNode : public PredicateSelectNode<V> {
public:
    ~Oskel1NeuronSelectNode() override = default;

    // Keeps the spikes whose key chipId * 1024 + coreId * 256 + neuronId is listed;
    // drops every wrap event.
    void setNeurons(std::vector<int> neurons) {
        std::function<bool(const V&)> test = [neurons = std::move(neurons)](const V& event) {
            const auto* spike = std::get_if<0>(&event);
            if (spike == nullptr) return false;
            const std::int32_t key = static_cast<std::int32_t>(spike->chipId) * 1024 +
                                     static_cast<std::int32_t>(spike->coreId) * 256 +
                                     static_cast<std::int32_t>(spike->neuronId);
            for (int n : neurons)
                if (n == key) return true;
            return false;
        };
        this->setPredicate(std::move(test));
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
        return std::make_tuple(trelk::method("setWhiteList", &T::setWhiteList), trelk::method("reset", &T::reset));
    }
};

template <class V>
struct trelk::Reflect<graph::nodes::Oskel1NeuronSelectNode<V>>
    : trelk::Declaration<graph::nodes::Oskel1NeuronSelectNode<V>> {
    using T = graph::nodes::Oskel1NeuronSelectNode<V>;
    static constexpr auto methods() {
        return std::make_tuple(trelk::method("setNeurons", &T::setNeurons), trelk::method("reset", &T::reset));
    }
};
