// An activity map drawn with Dear ImGui: every event lights the pixel at its (column,
// row) of a map of rows x columns; a pixel is white when an event hits it and fades to
// black over the following seconds. Built, fed, drawn and destroyed on the GUI thread;
// flipYAxis may be called from any thread.
//
// Placement: the plot's area starts at (16 + 24 k, 16 + 24 k), k being one less than the
// number that follows "###" at the end of the label (0 without one), and reaches 16
// pixels short of the display's right and bottom edges. Its first line is the label
// text before "###" and the event rate; below it the black map, scaled as large as the
// area allows with its aspect kept.
#pragma once

#include "vor/event.hpp"

#include <atomic>
#include <chrono>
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
    using Clock = std::chrono::steady_clock;
    static constexpr int maxSide = 4096;
    // Seconds over which a pixel's brightness falls to about a third.
    static constexpr double fadeSeconds = 1.0;

    // Throws std::invalid_argument unless both sides lie in 1..maxSide. Needs no
    // graphics context and holds no graphics resource.
    ActivityPlot(int rows, int columns, GLFWwindow* window, std::string label);
    virtual void draw();
    virtual ~ActivityPlot();
    // Events outside the map are counted in the rate but not drawn.
    virtual void addEvents(const std::vector<Event>& events);

    // Mirrors the map top to bottom from the next draw on.
    void flipYAxis();

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    bool yFlipped() const { return flipped_.load(); }
    // Whether the map pixel (column, row), before any flip, is shown lit (not yet faded).
    bool lit(int column, int row) const;
    // Top-left corner of the plot's area on screen.
    float originX() const { return origin_; }
    float originY() const { return origin_; }
    // Where the last draw put the map: its top-left corner and the side of one pixel.
    float mapX() const { return mapX_; }
    float mapY() const { return mapY_; }
    float scale() const { return scale_; }
    // Events per second, as last shown; and the caption line.
    double eventRate() const { return rate_; }
    const std::string& caption() const { return caption_; }

    // The brightness decay and rate are taken at `now` (draw passes the clock's time).
    void advance(Clock::time_point now);

private:
    const int rows_;
    const int columns_;
    std::string label_;
    std::string name_;
    std::string caption_;
    float origin_ = 16.0f;
    float mapX_ = 16.0f;
    float mapY_ = 16.0f;
    float scale_ = 1.0f;
    std::atomic<bool> flipped_{false};
    // Seconds from creation to each pixel's last hit (far in the past when never hit),
    // and to the time the map is shown at.
    float secondsSince(Clock::time_point t) const;
    std::vector<float> hitAt_;
    Clock::time_point created_;
    float shownAt_ = 0.0f;
    Clock::time_point rateSince_;
    std::uint64_t eventsSince_ = 0;
    double rate_ = 0.0;
};

}  // namespace imgui
}  // namespace vor
