// Runs the window's tasks as the GUI thread does, once a millisecond.
#pragma once

#include "visualizer/widget_host.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace guitest {

class GuiThread {
public:
    explicit GuiThread(graph::nodes::WidgetHost& host) : thread_([this, &host] {
        while (running_.load()) {
            host.runTasks();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }) {}
    ~GuiThread() {
        running_.store(false);
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace guitest
