#pragma once

#include <cstdint>
#include <string_view>

namespace radaviz::core {

// The fixed set of prompt styles the system prompt knows.
class OutputStyle {
public:
    enum Value : std::uint8_t { Default, Explanatory, Learning, Concise, Formal, Casual };
    constexpr OutputStyle(Value value = Default) : value_(value) {}  // NOLINT: converts from its values
    constexpr Value value() const { return value_; }
    // Case-insensitive; anything unknown (the empty text included) is the default style.
    static OutputStyle from_str(std::string_view name);
    constexpr bool operator==(const OutputStyle&) const = default;

private:
    Value value_;
};

}  // namespace radaviz::core
