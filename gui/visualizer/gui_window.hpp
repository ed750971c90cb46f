// The visualizer's one window: GLFW with an OpenGL 3.3 core context, GLEW, and Dear
// ImGui with its GLFW and OpenGL 3 backends. Built, drawn and destroyed on the GUI
// thread; other threads reach it only through the WidgetHost doors.
#pragma once

#include "visualizer/widget_host.hpp"

#include <string>

struct GLFWwindow;

namespace graph::nodes {

class GUIWindow final : public WidgetHost {
public:
    // Throws std::runtime_error naming the step that failed; nothing is left behind.
    GUIWindow(int width, int height, const std::string& title, int visible);
    ~GUIWindow() override;

    GLFWwindow* getWindow() const override { return window; }
    bool windowIsOpen() const;
    // Polls events and begins a Dear ImGui frame.
    void prepareNewFrame();
    // Draws and shows the frame, then runs the queued tasks and flushes the release pool.
    void renderFrame();

private:
    GLFWwindow* window = nullptr;
};

}  // namespace graph::nodes
