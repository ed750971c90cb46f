#include "trelk/remote.hpp"

namespace trelk::remote {

namespace {
constexpr const char* nodeGone =
    "The local node this handle was made through no longer exists; open the remote node again.";
}  // namespace

void ChannelLink::enqueue(Message&& message) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (channel_ == nullptr) throw std::runtime_error(nodeGone);
    channel_->enqueue(std::move(message));
}

void ChannelLink::enqueueChecked(Message&& message) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (channel_ == nullptr) throw std::runtime_error(nodeGone);
    channel_->checkSendable(message);
    channel_->enqueue(std::move(message));
}

bool ChannelLink::awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                             std::chrono::steady_clock::time_point until) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return channel_ != nullptr && channel_->awaitReply(call, ready, until);
}

void ChannelLink::cut() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    channel_ = nullptr;
}

bool ChannelLink::alive() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return channel_ != nullptr;
}

namespace {
std::atomic<WaitCheck> installedCheck{nullptr};
std::atomic<std::int64_t> readLimitMs{10'000};
std::atomic<std::int64_t> callLimitMs{60LL * 60 * 1000};
std::atomic<std::int64_t> contentLimitMs{1'000};
}  // namespace

void setWaitCheck(WaitCheck check) { installedCheck.store(check); }

void runWaitCheck() {
    if (const WaitCheck check = installedCheck.load()) check();
}

std::chrono::milliseconds TimeLimits::memberRead() { return std::chrono::milliseconds(readLimitMs.load()); }
std::chrono::milliseconds TimeLimits::methodCall() { return std::chrono::milliseconds(callLimitMs.load()); }
std::chrono::milliseconds TimeLimits::contentRequest() { return std::chrono::milliseconds(contentLimitMs.load()); }

void TimeLimits::set(std::chrono::milliseconds memberRead, std::chrono::milliseconds methodCall,
                     std::chrono::milliseconds contentRequest) {
    readLimitMs = memberRead.count();
    callLimitMs = methodCall.count();
    contentLimitMs = contentRequest.count();
}

void TimeLimits::reset() {
    set(std::chrono::milliseconds(10'000), std::chrono::milliseconds(60LL * 60 * 1000), std::chrono::milliseconds(1'000));
}

std::string toString(const StoreRef& ref) {
    return "trelk::StoreRef{ storeId = " + std::to_string(ref.storeId) + ", objId = " + std::to_string(ref.objId) + "}";
}

messages::Call Element::internalCall() const {
    if (path_.empty()) throw std::logic_error("internalCall of a top-level handle");
    messages::Call call;
    call.header = path_.front().first;
    call.payload = serializeToPayload();
    call.payload.append(path_.front().second);
    for (std::size_t i = 1; i < path_.size(); ++i) {
        call.payload.append(serializeToBuffer(path_[i].first));
        call.payload.append(path_[i].second);
    }
    return call;
}

void Element::send(messages::Set&& set) const {
    if (path_.empty()) return channel_->enqueueChecked(Message(std::move(set)));
    messages::Call call = internalCall();
    call.payload.append(serializeToBuffer(set.header));
    call.payload.append(set.payload);
    channel_->enqueueChecked(Message(std::move(call)));
}

void Element::send(messages::Call&& call, ResponseHandler onResponse, ErrorHandler onError) const {
    if (path_.empty()) {
        call.onResponse = std::move(onResponse);
        call.onError = std::move(onError);
        return channel_->enqueue(Message(std::move(call)));
    }
    messages::Call outer = internalCall();
    outer.keepHandlersFor = call.keepHandlersFor;
    outer.abandoned = std::move(call.abandoned);
    outer.payload.append(serializeToBuffer(call.header));
    outer.payload.append(call.payload);
    outer.onResponse = std::move(onResponse);
    outer.onError = std::move(onError);
    channel_->enqueue(Message(std::move(outer)));
}

std::string Member::operator()() const {
    return "trelk::remote::Member{ type = " + type_() + ", id = " + std::to_string(id_) + ", ref = " + toString(ref_) +
           "}";
}

std::string MemberFunction::operator()() const {
    return "trelk::remote::MemberFunction{ return = " + returnType_() + ", param = " + paramType_() +
           ", id = " + std::to_string(id_) + ", ref = " + toString(ref_) + "}";
}

}  // namespace trelk::remote
