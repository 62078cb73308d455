#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The CSV files the row tools append to: path confinement, cells, header and line reading.
namespace rudevezivi::write_csv_row_tool {

// The file's location below `root`: `file_path` must be relative, hold no ".." component and,
// with every link followed, stay inside `root`. Otherwise the message for the model.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_within(const std::filesystem::path& root,
                                                                               const std::string& file_path);

// The cell text of a JSON value (strings unchanged, other scalars as JSON text, containers compact).
std::string coerce_value(const nlohmann::json& value);
// A string cell a spreadsheet would run as a formula ("=", "+", "-", "@", tab or carriage return
// first, and not a plain number) gets a leading apostrophe.
std::string neutralize_formula(std::string cell);
// coerce_value, then neutralize_formula for strings: the text that is written and compared.
std::string cell_of(const nlohmann::json& value);
// Line breaks become spaces; a field with a comma or quote is quoted with quotes doubled.
std::string escape_csv_field(std::string_view cell);
std::vector<std::string> parse_csv_line(std::string_view line);
// The first line's names (byte-order marks dropped); none when unreadable or all names empty.
std::optional<std::vector<std::string>> read_existing_header(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::size_t, std::string> count_lines(const std::filesystem::path& path);

}  // namespace rudevezivi::write_csv_row_tool

namespace rudevezivi::write_csv_rows_tool {

// The non-empty values of `column` in an existing file; empty when the file or column is missing.
std::set<std::string> build_dedup_set(const std::filesystem::path& path, const std::string& column);

}  // namespace rudevezivi::write_csv_rows_tool
