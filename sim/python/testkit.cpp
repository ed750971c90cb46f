// velto_sim.testkit: records and hooks for velto's tests and benchmarks. Sample is
// served by a device node like any board; the hooks place it in a node's store, shorten
// the remote time limits and look into velto's binding registry and interpreter node.
#include "module/velto_node.hpp"
#include "sim/python/testkit.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/python/bind.hpp"
#include "trelk/python/extension.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/zmq/transport_limits.hpp"
#include "util/tensor.hpp"
#include "util/vec2.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace testkit {

enum class Mode { Off, Slow, Fast };

struct Inner {
    std::uint16_t value = 0;
    int scaled(int factor) const { return value * factor; }
};
TRELK_REFLECT_HERE(Inner) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(value);
    TRELK_METHODS(scaled);
};

struct Sample {
    std::int32_t count = 0;
    std::string label;
    util::tensor::Array<std::int8_t, 2> weights;
    util::Vec2<unsigned int> origin;
    util::Vec2<bool> mirror;
    Inner inner;
    std::vector<double> rates;

    int add(int a, int b) { return a + b + count; }
    std::string describe(const std::string& prefix) const { return prefix + label; }
    void fail() { throw std::runtime_error("sample failure"); }
    Inner& getInner() { return inner; }
    std::vector<double>& getRates() { return rates; }
};
TRELK_REFLECT_HERE(Sample) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(count, label, weights, origin, mirror, inner, rates);
    TRELK_METHODS(add, describe, fail, getInner, getRates);
};

// A record whose member and whole keep rules, and a device that applies a table through
// its getter under a rule of its own: what a proxy refuses before it sends a set, and what
// only the serving node can (the whole record's rule over a member set alone).
void evenWidth(const std::int32_t& width) {
    if (width % 2 != 0) throw std::invalid_argument("the width is even, not " + std::to_string(width));
}

struct Window {
    std::int32_t low = 0;
    std::int32_t high = 0;
    std::int32_t width = 0;
};
TRELK_REFLECT_HERE(Window) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    static constexpr auto members() {
        return trelk::entries(trelk::member("low", &T::low), trelk::member("high", &T::high),
                              trelk::member("width", &T::width).checkedBy(&evenWidth));
    }
    static void check(const Window& window) {
        if (window.low > window.high) throw std::invalid_argument("low lies above high");
    }
};

void twoRates(const std::vector<double>& rates) {
    if (rates.size() != 2) throw std::invalid_argument("the table holds 2 rates, not " + std::to_string(rates.size()));
}

struct Guarded {
    Window window;

    Window& getWindow() { return window; }
    const std::vector<double>& getTable() const { return table_; }
    void writeTable(const std::vector<double>& table) {
        twoRates(table);
        table_ = table;
        ++writes_;
    }
    int writes() const { return writes_; }

private:
    std::vector<double> table_ = std::vector<double>(2, 0.0);
    int writes_ = 0;
};
TRELK_REFLECT_HERE(Guarded) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(window);
    static constexpr auto methods() {
        return trelk::entries(trelk::method("getWindow", &T::getWindow),
                              trelk::method("getTable", &T::getTable).appliedBy<&T::writeTable>().checkedBy(&twoRates),
                              trelk::method("writes", &T::writes));
    }
};

// Served, but no remote rule is registered for it.
struct Orphan {
    int value = 0;
};
TRELK_REFLECT_HERE(Orphan) { TRELK_MEMBERS(value); };

// A record whose array is shown to local classes as nested lists.
struct Layer {
    std::uint8_t shift = 0;
    util::tensor::Array<std::int8_t, 2> weights;
    util::Vec2<unsigned char> origin;
    Inner inner;
    Mode mode = Mode::Off;
    std::vector<Inner> parts;
};
TRELK_REFLECT_HERE(Layer) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    static constexpr auto members() {
        return trelk::entries(trelk::member("shift", &T::shift), trelk::tensorMember<&T::weights>("weights"),
                              trelk::member("origin", &T::origin), trelk::member("inner", &T::inner),
                              trelk::member("mode", &T::mode), trelk::member("parts", &T::parts));
    }
};

void insert_sample(VeltoNode& node, const std::string& name) { node.store.insert(name, std::make_unique<Sample>()); }

bool erase_sample(VeltoNode& node, const std::string& name) {
    const std::optional<trelk::StoreRef> found = node.store.find(name);
    return found && node.store.erase(*found);
}

void insert_rates(VeltoNode& node, const std::string& name) {
    node.store.insert(name, std::make_unique<std::vector<double>>(std::vector<double>{1.5, -2.5}));
}

void insert_orphan(VeltoNode& node, const std::string& name) { node.store.insert(name, std::make_unique<Orphan>()); }

void insert_guarded(VeltoNode& node, const std::string& name) { node.store.insert(name, std::make_unique<Guarded>()); }

// The place a registered name is bound at, as (module, name).
// The place a registered name is bound at in velto, as (module, name).
pybind11::tuple binding_details(const std::string& registeredName) {
    auto details = trelk::python::Local::bindingDetails(registeredName, pybind11::module::import("velto"));
    return pybind11::make_tuple(details.first, details.second);
}

std::vector<std::string> binding_keys() { return velto().binder->keys(); }

// Both copies of the remote layer: velto's, and this module's, which the proxies of the
// records served here use.
// Each limit from a millisecond to a year: shorter ones time out at once, longer ones
// (infinite, not a number) overflow the milliseconds.
void set_time_limits(double memberReadSeconds, double methodCallSeconds, double contentRequestSeconds) {
    for (const double s : {memberReadSeconds, methodCallSeconds, contentRequestSeconds})
        if (!(s >= 0.001 && s <= 365.0 * 24 * 3600))
            throw std::invalid_argument("a time limit is a number of seconds from 0.001 to 31536000");
    auto ms = [](double s) { return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000)); };
    velto().setTimeLimits(ms(memberReadSeconds), ms(methodCallSeconds), ms(contentRequestSeconds));
    trelk::remote::TimeLimits::set(ms(memberReadSeconds), ms(methodCallSeconds), ms(contentRequestSeconds));
}

// The bytes velto's sockets in this process may hold queued together (its byte bound).
void set_queued_bytes_limit(std::size_t bytes) {
    if (bytes < (std::size_t(1) << 20)) throw std::invalid_argument("a byte bound is at least a mebibyte");
    velto().setTransportLimits(trelk::TransportLimits::defaultMaxMessageSize, bytes);
}

namespace {
std::atomic<std::int64_t> reportDelayMs{0};
void delayReport() { std::this_thread::sleep_for(std::chrono::milliseconds(reportDelayMs.load())); }
}  // namespace

// Each content report the nodes of this process take is sent that many seconds later (0:
// at once); a store's content taken while one is held up waits behind it.
void set_report_delay(double seconds) {
    if (!(seconds >= 0 && seconds <= 60)) throw std::invalid_argument("a report delay is from 0 to 60 seconds");
    reportDelayMs = static_cast<std::int64_t>(seconds * 1000);
    velto().setReportTakenHook(seconds > 0 ? &delayReport : nullptr);
}

trelk::python::PythonNode& interpreterNode() {
    if (auto* node = velto().interpreterNode()) return *node;
    throw std::runtime_error("No interpreter node: call velto.setup_local_node first");
}

std::size_t pending_calls() { return interpreterNode().dispatcher.pendingCalls(); }

// A Sample under `name` in the store of velto's interpreter node, which the other clients
// of its hub can open.
void insert_own_sample(const std::string& name) { interpreterNode().store.insert(name, std::make_unique<Sample>()); }

// Applies every remote rule of velto's table, in the order of their names, to `module`:
// each makes its proxy class there and a proxy named after the rule, which reaches no
// peer (nothing is sent until a member or method is used).
void make_proxies(pybind11::module& module) {
    std::vector<std::string> names;
    for (const auto& rule : *velto().remoteRules) names.push_back(rule.first);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        pybind11::object proxy =
            velto().remoteRules->at(name)(module, nullptr, trelk::ElementDescription(trelk::StoreRef{0, 0}, name, name));
        module.attr(name.c_str()) = proxy;
    }
}

// The C++ side of the proxy benchmark: microseconds per add(1, 2) call and per read of
// count of the Sample at (storeId, objId), through the interpreter node, each for about
// `seconds`.
pybind11::tuple time_sample_calls(std::uint64_t storeId, std::uint64_t objId, double seconds) {
    auto& node = interpreterNode();
    const trelk::remote::Class<Sample> sample(node.link(), trelk::StoreRef{storeId, objId});
    const auto& add = sample.memberFuncs.at("add");
    const auto& count = sample.members.at("count");
    auto timed = [seconds](auto&& action) {
        for (int i = 0; i < 50; ++i) action();
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        std::size_t n = 0;
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
            for (int i = 0; i < 100; ++i) action();
            n += 100;
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(n);
    };
    double callUs = 0, readUs = 0;
    {
        trelk::python::ReleasedLock release;
        callUs = timed([&] { add.invoke<int, int, int>(1, 2); });
        readUs = timed([&] { count.get<std::int32_t>(); });
    }
    return pybind11::make_tuple(callUs, readUs);
}

}  // namespace testkit

TRELK_ENUM(testkit::Mode, Off, Slow, Fast);

TRELK_SERVE(testkit::Sample);
TRELK_SERVE(testkit::Orphan);
TRELK_SERVE(testkit::Guarded);
TRELK_SERVE(std::vector<double>);

TRELK_PYTHON_CLASS(testkit::Sample);
TRELK_PYTHON_CLASS(testkit::Layer);
TRELK_PYTHON_CLASS(testkit::Window);
TRELK_PYTHON_CLASS(testkit::Guarded);
TRELK_PYTHON_ENUM(testkit::Mode);
TRELK_PYTHON_FUNCTION(testkit::insert_sample);
TRELK_PYTHON_FUNCTION(testkit::erase_sample);
TRELK_PYTHON_VARIANT("testkit::Either", std::variant<testkit::Inner, testkit::Orphan>);
TRELK_PYTHON_REMOTE(std::vector<double>);
TRELK_PYTHON_FUNCTION(testkit::insert_rates);
TRELK_PYTHON_FUNCTION(testkit::insert_orphan);
TRELK_PYTHON_FUNCTION(testkit::insert_guarded);
TRELK_PYTHON_FUNCTION(testkit::binding_details);
TRELK_PYTHON_FUNCTION(testkit::binding_keys);
TRELK_PYTHON_FUNCTION(testkit::set_time_limits);
TRELK_PYTHON_FUNCTION(testkit::set_queued_bytes_limit);
TRELK_PYTHON_FUNCTION(testkit::set_report_delay);
TRELK_PYTHON_FUNCTION(testkit::pending_calls);
TRELK_PYTHON_FUNCTION(testkit::insert_own_sample);
TRELK_PYTHON_FUNCTION(testkit::make_proxies);
TRELK_PYTHON_FUNCTION(testkit::time_sample_calls);
