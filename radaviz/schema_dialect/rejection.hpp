#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::schema_dialect {

// What one provider error names as the rejected schema construct.
struct SchemaRejection {
    std::vector<std::string> keywords;
    std::optional<std::string> format;
    std::optional<std::string> tool;
    bool operator==(const SchemaRejection&) const = default;
};

namespace rejection {

std::optional<SchemaRejection> classify(std::string_view error);
bool is_schema_error(std::string_view error);
// The word between the first pair of matching quotes after (or before) the first `marker`.
std::optional<std::string> extract_quoted_after(std::string_view text, std::string_view marker);
std::optional<std::string> extract_quoted_before(std::string_view text, std::string_view marker);

}  // namespace rejection
}  // namespace radaviz::schema_dialect
