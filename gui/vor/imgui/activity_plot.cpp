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

// Brightness steps drawn: a run of pixels of one step is one rectangle.
constexpr int levels = 16;
constexpr float margin = 16.0f;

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

constexpr float neverHit = -1e9f;

// The brightness step of a pixel `age` seconds after its last hit: white when just hit.
int levelOf(float age) {
    const float heat = std::exp(-std::max(0.0f, age) / static_cast<float>(ActivityPlot::fadeSeconds));
    return std::min(levels - 1, static_cast<int>(heat * (levels - 1) + 0.5f));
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
    hitAt_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns), neverHit);
    created_ = rateSince_ = Clock::now();
}

ActivityPlot::~ActivityPlot() = default;

float ActivityPlot::secondsSince(Clock::time_point t) const {
    return std::chrono::duration<float>(t - created_).count();
}

void ActivityPlot::addEvents(const std::vector<Event>& events) {
    eventsSince_ += events.size();
    const float now = secondsSince(Clock::now());
    for (const Event& event : events) {
        const std::uint64_t row = eventRow(event);
        const std::uint64_t column = eventColumn(event);
        if (row >= static_cast<std::uint64_t>(rows_) || column >= static_cast<std::uint64_t>(columns_)) continue;
        hitAt_[row * static_cast<std::uint64_t>(columns_) + column] = now;
    }
}

void ActivityPlot::flipYAxis() { flipped_.store(!flipped_.load()); }

bool ActivityPlot::lit(int column, int row) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return false;
    return levelOf(shownAt_ - hitAt_[static_cast<std::size_t>(row) * columns_ + column]) > 0;
}

void ActivityPlot::advance(Clock::time_point now) {
    shownAt_ = secondsSince(now);
    const double window = std::chrono::duration<double>(now - rateSince_).count();
    if (window >= 0.5) {
        rate_ = static_cast<double>(eventsSince_) / window;
        eventsSince_ = 0;
        rateSince_ = now;
        caption_ = name_ + "   " + rateText(rate_);
    }
}

void ActivityPlot::draw() {
    advance(Clock::now());
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const float width = display.x - origin_ - margin;
    const float height = display.y - origin_ - margin - line;
    // As large as the area allows, aspect kept; never below one pixel per address.
    scale_ = std::max(1.0f, std::min(width / static_cast<float>(columns_), height / static_cast<float>(rows_)));
    const ImVec2 size(scale_ * static_cast<float>(columns_), scale_ * static_cast<float>(rows_));
    mapX_ = origin_;
    mapY_ = origin_ + line;
    ImGui::SetNextWindowPos(ImVec2(origin_, origin_), ImGuiCond_Always);
    // A fixed size: an auto-fitted window would stay hidden in its first frame.
    ImGui::SetNextWindowSize(ImVec2(std::max(size.x, ImGui::CalcTextSize(caption_.c_str()).x), size.y + line),
                             ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin(label_.c_str(), nullptr, flags)) {
        ImGui::TextUnformatted(caption_.c_str());
        ImDrawList* list = ImGui::GetWindowDrawList();
        const ImVec2 map(mapX_, mapY_);
        list->AddRectFilled(map, ImVec2(map.x + size.x, map.y + size.y), IM_COL32(0, 0, 0, 255));
        const bool flip = flipped_.load();
        // One rectangle per run of pixels of one brightness step in a row.
        for (int row = 0; row < rows_; ++row) {
            const float* hitAt = &hitAt_[static_cast<std::size_t>(row) * columns_];
            const float y = map.y + scale_ * static_cast<float>(flip ? rows_ - 1 - row : row);
            for (int column = 0; column < columns_;) {
                const int level = levelOf(shownAt_ - hitAt[column]);
                const int first = column;
                while (column < columns_ && levelOf(shownAt_ - hitAt[column]) == level) ++column;
                if (level == 0) continue;
                const auto value = static_cast<ImU32>(255 * level / (levels - 1));
                list->AddRectFilled(ImVec2(map.x + scale_ * first, y), ImVec2(map.x + scale_ * column, y + scale_),
                                    IM_COL32(value, value, value, 255));
            }
        }
        ImGui::Dummy(size);
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
}

}  // namespace imgui
}  // namespace vor
