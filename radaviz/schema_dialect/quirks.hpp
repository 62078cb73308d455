#pragma once

#include "radaviz/schema_dialect/dialect.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The learned schema quirks per dialect, kept in schema-quirks.json.
namespace radaviz::schema_dialect::quirks {

struct QuirkEntry {
    std::vector<std::string> rejected_keywords;
    std::vector<std::string> rejected_formats;
};

struct QuirkFile {
    std::map<std::string, QuirkEntry> dialects;
    // Pretty JSON with two-space indentation, no newline at the end.
    std::string to_text() const;
};

// RADAVIZ_SCHEMA_QUIRKS_PATH when set and not empty, else schema-quirks.json in RADAVIZ_HOME, else in
// ~/.radaviz; nothing when no home folder is known.
std::optional<std::filesystem::path> store_path();
// An unreadable or malformed file reads as empty.
QuirkFile load_file(const std::filesystem::path& path);
LearnedQuirks learned_for(std::string_view dialect);
// Adds what is not stored yet and writes the file (atomically, owner-only); true when something was added.
bool record(std::string_view dialect, std::optional<std::string_view> keyword, std::optional<std::string_view> format);

}  // namespace radaviz::schema_dialect::quirks
