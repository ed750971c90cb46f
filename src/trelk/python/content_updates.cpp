#include <Python.h>

#include "trelk/python/content_updates.hpp"

#include "trelk/python/released_lock.hpp"

#include <pthread.h>

#include <algorithm>

namespace trelk::python {

ContentUpdates::ContentUpdates(Apply apply) : apply_(std::move(apply)), generation_(processGeneration()) {
    PyInterpreterState* interpreter = holdsInterpreterLock() ? PyInterpreterState_Get() : nullptr;
    thread_ = std::thread([this, interpreter] { run(interpreter); });
    progress_->applier.store(thread_.get_id());
    // Under the interpreter lock meanwhile: no fork comes while the thread makes its state.
    std::unique_lock<std::mutex> lock(mutex_);
    added_.wait(lock, [this] { return started_; });
}

ContentUpdates::~ContentUpdates() {
    if (stop()) return;
    // Ended by itself when stopped on it; the owner waits for one inside an update.
    if (onThread())
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
}

std::size_t ContentUpdates::bytesOf(const std::vector<ElementDescription>& elements) {
    std::size_t bytes = sizeof(Update);
    for (const auto& element : elements)
        bytes += sizeof(ElementDescription) + element.name.size() + element.typeName.size();
    return bytes;
}

bool ContentUpdates::add(Update update) {
    const std::size_t bytes = bytesOf(update);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return true;
        if (waitingBytes_ + bytes > maxWaitingBytes) {
            const auto refused = std::remove_if(waiting_.begin(), waiting_.end(), [&](const Update& waiting) {
                if (waiting.opening != update.opening) return false;
                waitingBytes_ -= bytesOf(waiting);
                return true;
            });
            const auto letGo = std::uint64_t(waiting_.end() - refused);
            waiting_.erase(refused, waiting_.end());
            ended(letGo);
            return false;
        }
        waiting_.push_back(std::move(update));
        waitingBytes_ += bytes;
        std::lock_guard<std::mutex> progress(progress_->mutex);
        ++progress_->taken;
    }
    added_.notify_one();
    return true;
}

std::size_t ContentUpdates::waitingBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingBytes_;
}

bool ContentUpdates::stop() {
    // In a forked child the thread is not there, and its lock may be held for ever.
    if (inheritedThroughFork(generation_)) {
        abandonThread(thread_);
        return true;
    }
    bool applying = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        applying = applying_;
        waiting_.clear();
        waitingBytes_ = 0;
        std::lock_guard<std::mutex> progress(progress_->mutex);
        progress_->stopped = true;
    }
    progress_->changed.notify_all();
    added_.notify_one();
    // Inside an update the thread runs the program's code (an observer, which may wait for
    // what this caller does next): it ends by itself once that returns.
    if (onThread() || applying) return false;
    if (thread_.joinable()) thread_.join();
    return true;
}

bool ContentUpdates::busy() const {
    if (onThread()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return applying_;
}

void ContentUpdates::run(PyInterpreterState* interpreter) {
    pthread_setname_np(pthread_self(), "velto-updates");
    if (interpreter != nullptr) state_ = PyThreadState_New(interpreter);
    std::unique_lock<std::mutex> lock(mutex_);
    started_ = true;
    added_.notify_all();
    for (;;) {
        added_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) break;
        Update update = std::move(waiting_.front());
        waiting_.pop_front();
        const std::size_t bytes = bytesOf(update);
        applying_ = true;
        lock.unlock();
        if (enterPython()) {
            // The program's code, which the interpreter's end may stop: the thread stays there.
            stoppedHere([&] { apply_(update); });
            // Forked in the update, this thread is the child's only one, and no update comes
            // here (they go to the parent's socket): the child ends as a program whose main
            // thread returns, touching no lock of the parent's threads.
            if (inheritedThroughFork(generation_)) Py_Exit(0);
            leavePython();
        }
        update = Update();
        lock.lock();
        applying_ = false;
        waitingBytes_ -= std::min(bytes, waitingBytes_);
        ended(1);
    }
    lock.unlock();
    deleteState();
}

bool ContentUpdates::enterPython() {
    if (state_ == nullptr || !use::enter()) return false;
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
        use::leave();
        return false;
    }
    stoppedHere([this] { PyEval_RestoreThread(state_); });
    return true;
}

void ContentUpdates::leavePython() {
    PyEval_SaveThread();
    use::leave();
}

void ContentUpdates::deleteState() {
    if (!enterPython()) return;
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();
    state_ = nullptr;
    use::leave();
}

void ContentUpdates::endPython() { use::end(endWait); }

bool ContentUpdates::pythonEnded() { return use::ended(); }

// Under mutex_.
void ContentUpdates::ended(std::uint64_t count) {
    if (count == 0) return;
    {
        std::lock_guard<std::mutex> progress(progress_->mutex);
        progress_->finished += count;
    }
    progress_->changed.notify_all();
}

remote::ChannelLink::AnswerBarrier ContentUpdates::answerBarrier() const {
    return [progress = progress_](std::chrono::steady_clock::time_point until) { progress->awaitTaken(until); };
}

void ContentUpdates::Progress::awaitTaken(std::chrono::steady_clock::time_point until) {
    // The thread of the updates, or a caller holding the interpreter lock, would keep them
    // from being applied.
    if (std::this_thread::get_id() == applier.load() || holdsInterpreterLock()) return;
    std::unique_lock<std::mutex> lock(mutex);
    const std::uint64_t mark = taken;
    while (!stopped && finished < mark) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // Python's signal handlers run meanwhile, as in the wait for the answer.
        if (changed.wait_until(lock, std::min(until, now + remote::waitCheckInterval)) == std::cv_status::timeout) {
            lock.unlock();
            remote::runWaitCheck();
            lock.lock();
        }
    }
}

}  // namespace trelk::python
