#include "trelk/node/invoker.hpp"

namespace trelk::detail {

std::runtime_error indexOutOfRange(const char* kind, std::uint64_t index, std::size_t size, const std::string& type) {
    return std::runtime_error(std::string(kind) + " index " + std::to_string(index) + " is out of range for " + type +
                              " (" + std::to_string(size) + (size == 1 ? " entry)" : " entries)"));
}

std::runtime_error notAGetter(const char* method, const std::string& type) {
    return std::runtime_error(std::string("Method ") + method + " of " + type + " does not lead to a sub-object");
}

}  // namespace trelk::detail

namespace trelk {

namespace {
thread_local ServingTrail* currentTrail = nullptr;
}  // namespace

ServingTrail::ServingTrail() : previous_(currentTrail) { currentTrail = this; }

ServingTrail::~ServingTrail() { currentTrail = previous_; }

ServingTrail* ServingTrail::current() { return currentTrail; }

void ServingTrail::step(const char* name) {
    if (failed_) return;
    if (count_ < steps_.size()) steps_[count_] = name;
    ++count_;
}

void ServingTrail::command(const char* what) {
    if (!failed_) command_ = what;
}

void ServingTrail::failedIn(const std::string& element, const std::string& type) {
    if (failed_) return;
    failed_ = true;
    element_ = element;
    type_ = type;
}

std::string ServingTrail::text() const {
    if (!failed_) return {};
    std::string text = command_;
    for (std::size_t i = 0; i < count_ && i < steps_.size(); ++i) text += std::string(i == 0 ? " of " : ".") + steps_[i];
    if (count_ > steps_.size()) text += "...";
    return text + " of element \"" + element_ + "\" (" + type_ + ")";
}

}  // namespace trelk
