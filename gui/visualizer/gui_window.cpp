/*
 * Brings up GLFW, a current OpenGL context, GLEW and Dear ImGui in that order, since later steps
 * depend on earlier ones, and takes them down in reverse. A frame is prepareNewFrame, the caller's
 * widget calls, then renderFrame, which also does the queued work once the image is shown. A
 * failed construction step becomes a std::runtime_error.
 */
#include "visualizer/gui_window.hpp"

#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <sstream>
#include <stdexcept>

namespace graph::nodes {

namespace {

template <class E, class... Parts>
[[noreturn]] void throwException(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    text << '\n';
    throw E(text.str());
}

// GLFW reports a failed step with a description; when it has none the step's own text
// is enough.
[[noreturn]] void glfwFailure(const char* step) {
    const char* description = nullptr;
    // The description is copied into the exception text here, before the constructor's cleanup
    // calls glfwTerminate and GLFW frees it.
    const int code = glfwGetError(&description);
    if (description != nullptr)
        throwException<std::runtime_error>(step, " Error code: ", code, " description: ", description);
    throwException<std::runtime_error>(step);
}

}  // namespace

GUIWindow::GUIWindow(int width, int height, const std::string& title, int visible) {
    if (glfwInit() != GLFW_TRUE) glfwFailure("glfwInit() failed!");
    glfwWindowHint(GLFW_VISIBLE, visible);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
    // A constructor that throws gets no destructor call, so the catch below undoes what was built
    // so far.
    try {
        if (window == nullptr) glfwFailure("glfwCreateWindow(...) failed!");
        glfwMakeContextCurrent(window);
        // glfwMakeContextCurrent returns nothing, so success is checked by asking for the current
        // context.
        if (glfwGetCurrentContext() != window) glfwFailure("glfwMakeContextCurrent() failed!");
        glewExperimental = GL_TRUE;
        const GLenum result = glewInit();
        // A core context without GLX extension strings reports "no GLX display"; the GL
        // entry points are loaded all the same.
        if (result != GLEW_OK && result != GLEW_ERROR_NO_GLX_DISPLAY)
            throwException<std::runtime_error>("glewInit() failed! Error code: ", static_cast<unsigned>(result),
                                                " description: ", glewGetErrorString(result));
        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) throwException<std::runtime_error>("ImGui GLFW backend failed!");
        if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
            // The GLFW backend is already up and must be shut down while the ImGui context still
            // exists; the catch destroys just the context.
            ImGui_ImplGlfw_Shutdown();
            throwException<std::runtime_error>("ImGui OpenGL3 backend failed!");
        }
    } catch (...) {
        if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
        if (window != nullptr) glfwDestroyWindow(window);
        glfwTerminate();
        throw;
    }
}

// Tasks and releases run first, while Dear ImGui and the GL context, made current for them, still
// exist. The backends go before the ImGui context that holds their state.
GUIWindow::~GUIWindow() {
    glfwMakeContextCurrent(window);
    stopTasks();
    flushReleasePool();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
}

bool GUIWindow::windowIsOpen() const { return glfwWindowShouldClose(window) == 0; }

void GUIWindow::prepareNewFrame() {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
}

void GUIWindow::renderFrame() {
    ImGui::Render();
    glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwMakeContextCurrent(window);
    glfwSwapBuffers(window);
    // Runs after the swap, outside a Dear ImGui frame; the pool is flushed once the draw data has
    // been used.
    runTasks();
    flushReleasePool();
}

}  // namespace graph::nodes
