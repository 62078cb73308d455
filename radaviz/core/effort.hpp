#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace radaviz::core {

// Named levels of reasoning effort, from least to most.
class EffortLevel {
public:
    enum Value : std::uint8_t { None, Minimal, Low, Medium, High, XHigh, Max, Ultracode };
    constexpr EffortLevel(Value value) : value_(value) {}  // NOLINT: converts from its values
    constexpr Value value() const { return value_; }
    // ASCII-case-insensitive, untrimmed; "normal" is medium, "x-high"/"extra-high" are xhigh.
    static std::optional<EffortLevel> from_str(std::string_view name);
    std::string_view name() const;
    constexpr bool operator==(const EffortLevel&) const = default;
    constexpr auto operator<=>(const EffortLevel&) const = default;

private:
    Value value_;
};

namespace effort {
// True when "ultracode" stands in `text` as a whole word (any ASCII case).
bool text_triggers_ultracode(std::string_view text);
// The system-prompt text added to every turn run at ultracode effort.
const std::string& ultracode_system_prompt_addendum();
}  // namespace effort

}  // namespace radaviz::core
