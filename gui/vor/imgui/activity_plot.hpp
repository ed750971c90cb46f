// An activity map drawn with Dear ImGui: every event lights the pixel at its (column,
// row) in a map of rows x columns pixels, and lit pixels stay lit. Built, fed, drawn and
// destroyed on the GUI thread; flipYAxis may be called from any thread.
//
// Placement is fixed so that a frame can be checked pixel by pixel: the map's top-left
// corner lies at (16 + 24 k, 16 + 24 k), k being one less than the number that follows
// "###" at the end of the label (0 without one); the map is black, lit pixels white, and
// the label text before "###" is written below the map.
#pragma once

#include "vor/event.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct GLFWwindow;

namespace vor {

// The record's row (bytes 8 to 15) and column (bytes 16 to 23).
std::uint64_t eventRow(const Event& event);
std::uint64_t eventColumn(const Event& event);

namespace imgui {

class ActivityPlot {
public:
    static constexpr int maxSide = 4096;

    // Throws std::invalid_argument unless both sides lie in 1..maxSide. Needs no
    // graphics context and holds no graphics resource.
    ActivityPlot(int rows, int columns, GLFWwindow* window, std::string label);
    virtual void draw();
    virtual ~ActivityPlot();
    // Events outside the map are ignored.
    virtual void addEvents(const std::vector<Event>& events);

    // Mirrors the map top to bottom from the next draw on.
    void flipYAxis();

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    bool yFlipped() const { return flipped_.load(); }
    // Whether the map pixel (column, row), before any flip, has been lit.
    bool lit(int column, int row) const;
    // Top-left corner of the map on screen.
    float originX() const { return origin_; }
    float originY() const { return origin_; }

private:
    const int rows_;
    const int columns_;
    GLFWwindow* window_;
    std::string label_;
    std::string caption_;
    float origin_ = 16.0f;
    std::atomic<bool> flipped_{false};
    std::vector<std::uint8_t> pixels_;
};

}  // namespace imgui
}  // namespace vor
