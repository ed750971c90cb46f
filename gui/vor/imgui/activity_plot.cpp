#include "vor/imgui/activity_plot.hpp"

#include <imgui.h>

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
}  // namespace

ActivityPlot::ActivityPlot(int rows, int columns, GLFWwindow* window, std::string label)
    : rows_(rows), columns_(columns), window_(window), label_(std::move(label)) {
    if (rows < 1 || rows > maxSide || columns < 1 || columns > maxSide)
        throw std::invalid_argument("ActivityPlot needs 1 to " + std::to_string(maxSide) + " rows and columns, got " +
                                    std::to_string(rows) + " x " + std::to_string(columns));
    caption_ = label_.substr(0, label_.rfind("###"));
    origin_ = 16.0f + 24.0f * static_cast<float>(slotOf(label_));
    pixels_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns), 0);
}

ActivityPlot::~ActivityPlot() = default;

void ActivityPlot::addEvents(const std::vector<Event>& events) {
    for (const Event& event : events) {
        const std::uint64_t row = eventRow(event);
        const std::uint64_t column = eventColumn(event);
        if (row >= static_cast<std::uint64_t>(rows_) || column >= static_cast<std::uint64_t>(columns_)) continue;
        pixels_[row * static_cast<std::uint64_t>(columns_) + column] = 1;
    }
}

void ActivityPlot::flipYAxis() { flipped_.store(!flipped_.load()); }

bool ActivityPlot::lit(int column, int row) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return false;
    return pixels_[static_cast<std::size_t>(row) * columns_ + column] != 0;
}

void ActivityPlot::draw() {
    const ImVec2 origin(origin_, origin_);
    const ImVec2 size(static_cast<float>(columns_), static_cast<float>(rows_));
    ImGui::SetNextWindowPos(origin, ImGuiCond_Always);
    // A fixed size: an auto-fitted window would stay hidden in its first frame.
    ImGui::SetNextWindowSize(ImVec2(size.x, size.y + ImGui::GetTextLineHeightWithSpacing()), ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin(label_.c_str(), nullptr, flags)) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        list->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + size.y), IM_COL32(0, 0, 0, 255));
        const bool flip = flipped_.load();
        // One rectangle per run of lit pixels in a row.
        for (int row = 0; row < rows_; ++row) {
            const std::uint8_t* line = &pixels_[static_cast<std::size_t>(row) * columns_];
            const float y = origin.y + static_cast<float>(flip ? rows_ - 1 - row : row);
            for (int column = 0; column < columns_;) {
                if (!line[column]) {
                    ++column;
                    continue;
                }
                const int first = column;
                while (column < columns_ && line[column]) ++column;
                list->AddRectFilled(ImVec2(origin.x + first, y), ImVec2(origin.x + column, y + 1.0f),
                                    IM_COL32(255, 255, 255, 255));
            }
        }
        ImGui::Dummy(size);
        ImGui::TextUnformatted(caption_.c_str());
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
}

}  // namespace imgui
}  // namespace vor
