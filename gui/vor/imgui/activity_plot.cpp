#include "vor/imgui/activity_plot.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace vor {

static_assert(sizeof(Event) == 40, "an event record is 40 bytes");
static_assert(std::is_trivially_copyable<Event>::value, "an event record is plain bytes");

namespace {
std::uint64_t fieldAt(const Event& event, std::size_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&event) + offset, sizeof value);
    return value;
}
}  // namespace

std::uint64_t eventRow(const Event& event) { return fieldAt(event, 8); }
std::uint64_t eventColumn(const Event& event) { return fieldAt(event, 16); }

namespace imgui {

namespace {
// The number after a trailing "###", minus one; 0 when there is none.
int slotOf(const std::string& label) {
    const auto mark = label.rfind("###");
    if (mark == std::string::npos) return 0;
    const std::string digits = label.substr(mark + 3);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int number = std::stoi(digits);
    return number > 0 ? (number - 1) % 32 : 0;
}

// Colour steps drawn: a run of pixels of one step is one rectangle.
constexpr int levels = 16;
constexpr float margin = 16.0f;
constexpr float padding = 8.0f;
constexpr float tick = 4.0f;
constexpr float gap = 4.0f;
constexpr float barWidth = 14.0f;
const char* const unitText = "ev/s per px";
const ImU32 panelColour = IM_COL32(40, 40, 40, 255);
const ImU32 inkColour = IM_COL32(210, 210, 210, 255);

std::string rateText(double perSecond) {
    char text[32];
    if (perSecond >= 1e6)
        std::snprintf(text, sizeof text, "%.2f M ev/s", perSecond / 1e6);
    else if (perSecond >= 1e3)
        std::snprintf(text, sizeof text, "%.1f k ev/s", perSecond / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f ev/s", perSecond);
    return text;
}

// Black through red and yellow to white; step levels - 1 is pure white.
ImU32 colourOf(int level) {
    const float t = static_cast<float>(level) / static_cast<float>(levels - 1);
    const auto channel = [t](float from) {
        return static_cast<ImU32>(255.0f * std::clamp(3.0f * t - from, 0.0f, 1.0f) + 0.5f);
    };
    return IM_COL32(channel(0.0f), channel(1.0f), channel(2.0f), 255);
}

// A tick step of 1, 2 or 5 times a power of ten, the smallest that keeps ticks at least
// `room` apart over `span` units drawn `length` long.
double tickStep(double span, float length, float room) {
    const double wanted = span * static_cast<double>(room) / std::max(1.0, static_cast<double>(length));
    double power = std::pow(10.0, std::floor(std::log10(std::max(wanted, 1e-9))));
    for (;; power *= 10.0)
        for (const double m : {1.0, 2.0, 5.0})
            if (m * power >= wanted) return m * power;
}

std::string numberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The busiest pixel's rate at the colour bar's top: three significant digits.
std::string peakText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// `text` turned a quarter turn counter-clockwise (reading upwards), centred on `centre`.
void addUpwardText(ImDrawList* list, ImVec2 centre, ImU32 colour, const char* text) {
    const ImVec2 extent = ImGui::CalcTextSize(text);
    // Laid out flat first, where the window's clipping would cut it: unclipped.
    list->PushClipRectFullScreen();
    const int first = list->VtxBuffer.Size;
    list->AddText(ImVec2(centre.x - extent.x / 2.0f, centre.y - extent.y / 2.0f), colour, text);
    for (int i = first; i < list->VtxBuffer.Size; ++i) {
        ImVec2& at = list->VtxBuffer[i].pos;
        at = ImVec2(centre.x + (at.y - centre.y), centre.y - (at.x - centre.x));
    }
    list->PopClipRect();
}
}  // namespace

ActivityPlot::ActivityPlot(int rows, int columns, GLFWwindow* /*window*/, std::string label)
    : rows_(rows), columns_(columns), label_(std::move(label)) {
    if (rows < 1 || rows > maxSide || columns < 1 || columns > maxSide)
        throw std::invalid_argument("ActivityPlot needs 1 to " + std::to_string(maxSide) + " rows and columns, got " +
                                    std::to_string(rows) + " x " + std::to_string(columns));
    name_ = label_.substr(0, label_.rfind("###"));
    caption_ = name_ + "   " + rateText(0);
    origin_ = 16.0f + 24.0f * static_cast<float>(slotOf(label_));
    const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
    rateAt_.assign(pixels, 0.0f);
    hitAt_.assign(pixels, 0.0f);
    shown_.assign(pixels, 0.0f);
    created_ = Clock::now();
    captionSince_ = created_ - std::chrono::seconds(1);
}

ActivityPlot::~ActivityPlot() = default;

float ActivityPlot::secondsSince(Clock::time_point t) const {
    return std::chrono::duration<float>(t - created_).count();
}

void ActivityPlot::addEvents(const std::vector<Event>& events) {
    const float now = secondsSince(Clock::now());
    constexpr float hit = static_cast<float>(1.0 / fadeSeconds);
    const float sinceRate = now - rateHitAt_;
    rateAtHit_ = (sinceRate > 0.0f ? rateAtHit_ * std::exp(-sinceRate * hit) : rateAtHit_) +
                 static_cast<double>(events.size()) * hit;
    rateHitAt_ = now;
    for (const Event& event : events) {
        const std::uint64_t row = eventRow(event);
        const std::uint64_t column = eventColumn(event);
        if (row >= static_cast<std::uint64_t>(rows_) || column >= static_cast<std::uint64_t>(columns_)) continue;
        const std::size_t at = row * static_cast<std::uint64_t>(columns_) + column;
        const float age = now - hitAt_[at];
        rateAt_[at] = (age > 0.0f ? rateAt_[at] * std::exp(-age * hit) : rateAt_[at]) + hit;
        hitAt_[at] = now;
    }
}

void ActivityPlot::flipYAxis() { flipped_.store(!flipped_.load()); }

int ActivityPlot::levelOf(float rate) const {
    if (rate < floorRate || top_ <= 0.0) return 0;
    return std::clamp(static_cast<int>(rate / top_ * (levels - 1) + 0.5), 0, levels - 1);
}

bool ActivityPlot::lit(int column, int row) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return false;
    return levelOf(shown_[static_cast<std::size_t>(row) * columns_ + column]) > 0;
}

void ActivityPlot::advance(Clock::time_point now) {
    const float shownAt = secondsSince(now);
    constexpr float hit = static_cast<float>(1.0 / fadeSeconds);
    float top = 0.0f;
    for (std::size_t at = 0; at < shown_.size(); ++at) {
        const float rate = rateAt_[at] == 0.0f ? 0.0f : rateAt_[at] * std::exp(-std::max(0.0f, shownAt - hitAt_[at]) * hit);
        shown_[at] = rate;
        top = std::max(top, rate);
    }
    top_ = top;
    // Faded as the pixels are: a picture of the plot says the rate its pixels show. The text
    // changes every quarter of a second at most, so that its digits can be read.
    rate_ = rateAtHit_ * std::exp(-std::max(0.0f, shownAt - rateHitAt_) * hit);
    if (now - captionSince_ >= std::chrono::milliseconds(250)) {
        caption_ = name_ + "   " + rateText(rate_);
        captionSince_ = now;
    }
}

void ActivityPlot::draw() {
    advance(Clock::now());
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const float text = ImGui::GetTextLineHeight();
    const float digit = ImGui::CalcTextSize("0").x;
    const bool flip = flipped_.load();
    // The scale's ticks: as many as fit, 0 first; labels at most as wide as "0.05".
    const double top = top_ > 0.0 ? top_ : 1.0;
    const std::string peak = peakText(top);
    const float barLabels = std::max(ImGui::CalcTextSize(peak.c_str()).x, ImGui::CalcTextSize("0.05").x);
    // Left of the map: the axis title (upright text, a line high), the row labels, the
    // ticks; right: the colour bar.
    const float rowLabels = ImGui::CalcTextSize(std::to_string(rows_ - 1).c_str()).x;
    const float left = padding + text + gap + rowLabels + gap + tick;
    const float right =
        std::max(2.0f * gap + barWidth + tick + gap + barLabels, 2.0f * gap + ImGui::CalcTextSize(unitText).x) + padding;
    const float below = tick + 2.0f * line + padding;
    const float width = display.x - origin_ - margin - left - right;
    const float height = display.y - origin_ - margin - padding - line - below;
    // As large as the area allows, aspect kept; never below one pixel per address.
    scale_ = std::max(1.0f, std::min(width / static_cast<float>(columns_), height / static_cast<float>(rows_)));
    const ImVec2 size(scale_ * static_cast<float>(columns_), scale_ * static_cast<float>(rows_));
    mapX_ = origin_ + left;
    mapY_ = origin_ + padding + line;
    panelWidth_ = std::max(left + size.x + right, padding * 2.0f + ImGui::CalcTextSize(caption_.c_str()).x);
    panelHeight_ = padding + line + size.y + below;
    ImGui::SetNextWindowPos(ImVec2(origin_, origin_), ImGuiCond_Always);
    // A fixed size: an auto-fitted window would stay hidden in its first frame.
    ImGui::SetNextWindowSize(ImVec2(panelWidth_, panelHeight_), ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin(label_.c_str(), nullptr, flags)) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const ImVec2 panel(origin_, origin_);
        list->AddRectFilled(panel, ImVec2(panel.x + panelWidth_, panel.y + panelHeight_), panelColour);
        list->AddText(ImVec2(panel.x + padding, panel.y + padding), inkColour, caption_.c_str());
        const ImVec2 map(mapX_, mapY_);
        list->AddRectFilled(map, ImVec2(map.x + size.x, map.y + size.y), IM_COL32(0, 0, 0, 255));
        // One rectangle per run of pixels of one colour step in a row.
        for (int row = 0; row < rows_; ++row) {
            const float* rate = &shown_[static_cast<std::size_t>(row) * columns_];
            const float y = map.y + scale_ * static_cast<float>(flip ? rows_ - 1 - row : row);
            for (int column = 0; column < columns_;) {
                const int level = levelOf(rate[column]);
                const int first = column;
                while (column < columns_ && levelOf(rate[column]) == level) ++column;
                if (level == 0) continue;
                list->AddRectFilled(ImVec2(map.x + scale_ * first, y), ImVec2(map.x + scale_ * column, y + scale_),
                                    colourOf(level));
            }
        }
        // Pixel coordinates: ticks at pixel centres, outside the map.
        const double columnStep = tickStep(columns_, size.x, 6.0f * digit);
        for (int k = 0; k * columnStep < columns_; ++k) {
            const double c = k * columnStep;
            const float x = map.x + scale_ * static_cast<float>(c + 0.5);
            list->AddRectFilled(ImVec2(x - 0.5f, map.y + size.y), ImVec2(x + 0.5f, map.y + size.y + tick), inkColour);
            const std::string label = numberText(c);
            const float w = ImGui::CalcTextSize(label.c_str()).x;
            list->AddText(ImVec2(x - w / 2.0f, map.y + size.y + tick), inkColour, label.c_str());
        }
        const char* const columnTitle = "column (x)";
        list->AddText(ImVec2(map.x + (size.x - ImGui::CalcTextSize(columnTitle).x) / 2.0f, map.y + size.y + tick + line),
                      inkColour, columnTitle);
        const double rowStep = tickStep(rows_, size.y, 1.5f * line);
        for (int k = 0; k * rowStep < rows_; ++k) {
            const double r = k * rowStep;
            const float y = map.y + scale_ * static_cast<float>((flip ? rows_ - 1 - r : r) + 0.5);
            list->AddRectFilled(ImVec2(map.x - tick, y - 0.5f), ImVec2(map.x, y + 0.5f), inkColour);
            const std::string label = numberText(r);
            const float w = ImGui::CalcTextSize(label.c_str()).x;
            list->AddText(ImVec2(map.x - tick - gap - w, y - text / 2.0f), inkColour, label.c_str());
        }
        // "row (y)" up the left edge ("y" beside a map too short for it).
        const char* const rowTitle = ImGui::CalcTextSize("row (y)").x <= size.y ? "row (y)" : "y";
        addUpwardText(list, ImVec2(panel.x + padding + text / 2.0f, map.y + size.y / 2.0f), inkColour, rowTitle);
        // The colour bar: every colour step, 0 at the bottom, the busiest pixel's rate at the top.
        const float barX = map.x + size.x + 2.0f * gap;
        const float barTop = map.y + std::min(size.y / 2.0f, 1.5f * line);  // the unit above it
        const float barHeight = map.y + size.y - barTop;
        list->AddText(ImVec2(barX, map.y), inkColour, unitText);
        for (int level = 0; level < levels; ++level) {
            const float y1 = barTop + barHeight * (1.0f - static_cast<float>(level) / levels);
            const float y0 = barTop + barHeight * (1.0f - static_cast<float>(level + 1) / levels);
            list->AddRectFilled(ImVec2(barX, y0), ImVec2(barX + barWidth, y1), colourOf(level));
        }
        // Level k covers rates k - 1/2 to k + 1/2 steps of top / (levels - 1).
        const auto barY = [&](double v) {
            return barTop + barHeight * (1.0f - static_cast<float>((v / top * (levels - 1) + 0.5) / levels));
        };
        const auto barTick = [&](float y, const char* label) {
            list->AddRectFilled(ImVec2(barX + barWidth, y - 0.5f), ImVec2(barX + barWidth + tick, y + 0.5f), inkColour);
            list->AddText(ImVec2(barX + barWidth + tick + gap, y - text / 2.0f), inkColour, label);
        };
        // The peak at the top; the round values below it, those not too close to it. No
        // activity: 0 only.
        const float peakY = top_ > 0.0 ? barY(top) : barTop;
        if (top_ > 0.0) barTick(peakY, peak.c_str());
        const double valueStep = tickStep(top, barHeight, 2.5f * line);
        for (int k = 0; k * valueStep <= top * (1.0 + 1e-9) && (k == 0 || top_ > 0.0); ++k) {
            const float y = barY(k * valueStep);
            if (y - peakY >= 2.0f * line) barTick(y, numberText(k * valueStep).c_str());
        }
        ImGui::Dummy(ImVec2(panelWidth_, panelHeight_));
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
}

}  // namespace imgui
}  // namespace vor
