// An activity map drawn with Dear ImGui: every event adds to the activity of the pixel at
// its (column, row) of a map of rows x columns, its events per second averaged over the
// last fadeSeconds (each hit adds 1 / fadeSeconds, which then decays exponentially). The
// colour shows that rate on a scale from black (none) through red and yellow to white
// (the busiest pixel), drawn as a colour bar with its ticks in events per pixel per
// second. Built, fed, drawn and destroyed on the GUI thread; flipYAxis may be called from
// any thread.
//
// Placement: the plot's panel starts at (16 + 24 k, 16 + 24 k), k being one less than the
// number that follows "###" at the end of the label (0 without one), and reaches at most
// 16 pixels short of the display's right and bottom edges. Its first line is the label
// text before "###" and the event rate (all the events received, on the map or not, per
// second averaged as the pixels' rates are, so that it fades with them; the text is set
// anew every quarter of a second); below it the black map, scaled as large as the
// area allows with its aspect kept, with pixel-coordinate ticks left (rows, from the top;
// from the bottom when flipped) and below it (columns), and the colour bar on its right.
#pragma once

#include "trelk/reflect/reflection.hpp"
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
    // Whether the map pixel (column, row), before any flip, is shown lit: its rate, as of
    // the last advance, is not drawn black.
    bool lit(int column, int row) const;
    // Top-left corner of the plot's panel on screen, and the panel's size as last drawn.
    float originX() const { return origin_; }
    float originY() const { return origin_; }
    float panelWidth() const { return panelWidth_; }
    float panelHeight() const { return panelHeight_; }
    // Where the last draw put the map: its top-left corner and the side of one pixel.
    float mapX() const { return mapX_; }
    float mapY() const { return mapY_; }
    float scale() const { return scale_; }
    // Events per second as of the last advance; the caption line, which shows it (as of its
    // last setting).
    double eventRate() const { return rate_; }
    // The top of the colour scale as last shown: the busiest pixel's events per second.
    double scaleTop() const { return top_; }
    const std::string& caption() const { return caption_; }

    // The pixels' rates, the scale and the event rate are taken at `now` (draw passes
    // the clock's time).
    void advance(Clock::time_point now);

    // Pixel rates below this are drawn black whatever the scale.
    static constexpr double floorRate = 0.05;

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
    float panelWidth_ = 0.0f;
    float panelHeight_ = 0.0f;
    std::atomic<bool> flipped_{false};
    float secondsSince(Clock::time_point t) const;
    // The colour step of a rate on the current scale (0: black).
    int levelOf(float rate) const;
    // Each pixel's rate as of its last hit and the seconds from creation to that hit; the
    // rates as of the last advance and the largest of them.
    std::vector<float> rateAt_;
    std::vector<float> hitAt_;
    std::vector<float> shown_;
    double top_ = 0.0;
    Clock::time_point created_;
    // The plot's event rate as of the seconds from creation to the last events received.
    double rateAtHit_ = 0.0;
    float rateHitAt_ = 0.0f;
    double rate_ = 0.0;
    Clock::time_point captionSince_;
};
// The one method the visualizer's node serves remotely.
TRELK_REFLECT_HERE(ActivityPlot) { TRELK_METHODS(flipYAxis); };

}  // namespace imgui
}  // namespace vor
