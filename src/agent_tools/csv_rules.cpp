#include "agent_tools/csv_rules.hpp"

#include "services/session_constraints.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace rudevezivi::write_csv_row_tool {

namespace {

namespace fs = std::filesystem;
using services::session_constraints::process_msg;

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (c >= 0x80) {
            if ((c >> 5) == 0x6)
                extra = 1;
            else if ((c >> 4) == 0xE)
                extra = 2;
            else if ((c >> 3) == 0x1E)
                extra = 3;
            else
                return false;
        }
        if (extra != 0 && i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> read_text(const fs::path& path, std::string* error = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    if (!valid_utf8(text)) {
        if (error)
            *error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::string_view without_boms(std::string_view line) {
    while (line.starts_with("\xEF\xBB\xBF"))
        line.remove_prefix(3);
    return line;
}

bool plain_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::expected<fs::path, std::string> resolve_within(const fs::path& root, const std::string& file_path) {
    const fs::path given(file_path);
    if (given.is_absolute() || file_path.starts_with('/'))
        return std::unexpected(process_msg(fmt::format("file_path 必须是相对路径，实际为：{}", file_path),
                                           fmt::format("file_path must be a relative path, got: {}", file_path)));
    for (const auto& part : given)
        if (part == "..")
            return std::unexpected(process_msg("file_path 不能包含 `..`", "file_path must not contain `..`"));
    std::error_code error;
    const auto real_root = fs::canonical(root, error);
    if (error)
        return std::unexpected(process_msg(fmt::format("工作目录不可用：{}", error.message()),
                                           fmt::format("The working directory is not available: {}", error.message())));
    // Links anywhere on the way (folders or the file itself) are followed before the check.
    const auto real = fs::weakly_canonical(real_root / given, error);
    if (error)
        return std::unexpected(process_msg(fmt::format("无法解析路径 {}：{}", file_path, error.message()),
                                           fmt::format("Cannot resolve the path {}: {}", file_path, error.message())));
    if (fs::is_symlink(fs::symlink_status(real, error)))  // a link to nothing: where it leads is unknown
        return std::unexpected(process_msg(fmt::format("file_path 指向工作区之外：{}", file_path),
                                           fmt::format("file_path points outside the workspace: {}", file_path)));
    const auto rel = real.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == ".." || rel.is_absolute() || rel == ".")
        return std::unexpected(process_msg(fmt::format("file_path 指向工作区之外：{}", file_path),
                                           fmt::format("file_path points outside the workspace: {}", file_path)));
    return real;
}

std::string coerce_value(const nlohmann::json& value) {
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    if (value.is_number_float()) {
        const auto number = value.get<double>();
        std::string text = value.dump();
        if (text.find_first_of(".eE") == std::string::npos && std::isfinite(number))
            text += ".0";
        return text;
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string neutralize_formula(std::string cell) {
    if (cell.empty())
        return cell;
    const char first = cell.front();
    const bool risky = first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r';
    if (!risky || plain_number(cell))
        return cell;
    return "'" + cell;
}

std::string cell_of(const nlohmann::json& value) {
    auto cell = coerce_value(value);
    return value.is_string() ? neutralize_formula(std::move(cell)) : cell;
}

std::string escape_csv_field(std::string_view cell) {
    std::string text(cell);
    for (auto& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    if (text.find_first_of(",\"") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::vector<std::string> parse_csv_line(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (!quoted) {
                quoted = true;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == ',' && !quoted) {
            fields.push_back(std::move(field));
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(std::move(field));
    return fields;
}

std::optional<std::vector<std::string>> read_existing_header(const fs::path& path) {
    auto text = read_text(path);
    if (!text || text->empty())
        return std::nullopt;
    const auto lines = split_lines(*text);
    if (lines.empty())
        return std::nullopt;
    auto names = parse_csv_line(without_boms(lines.front()));
    for (const auto& name : names)
        if (!name.empty())
            return names;
    return std::nullopt;
}

std::expected<std::size_t, std::string> count_lines(const fs::path& path) {
    std::string error;
    auto text = read_text(path, &error);
    if (!text)
        return std::unexpected(error);
    return split_lines(*text).size();
}

}  // namespace rudevezivi::write_csv_row_tool

namespace rudevezivi::write_csv_rows_tool {

namespace {
constexpr util::LogTarget module_log("rudevezivi::write_csv_rows_tool");
}

std::set<std::string> build_dedup_set(const std::filesystem::path& path, const std::string& column) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        module_log.warn("[WriteCsvRows] Failed to read existing CSV for dedup: {}",
                        std::error_code(errno, std::generic_category()).message());
        return {};
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (lines.empty())
        return {};
    std::string_view first = lines.front();
    while (first.starts_with("\xEF\xBB\xBF"))
        first.remove_prefix(3);
    const auto header = write_csv_row_tool::parse_csv_line(first);
    std::size_t index = 0;
    while (index < header.size() && header[index] != column)
        ++index;
    if (index == header.size()) {
        std::vector<std::string> quoted;
        for (const auto& name : header)
            quoted.push_back(fmt::format("\"{}\"", name));
        module_log.warn("[WriteCsvRows] dedup_column '{}' not found in existing CSV header [{}]; skipping dedup", column,
                        fmt::join(quoted, ", "));
        return {};
    }
    std::set<std::string> values;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto fields = write_csv_row_tool::parse_csv_line(lines[i]);
        if (index < fields.size() && !fields[index].empty())
            values.insert(std::move(fields[index]));
    }
    module_log.info("[WriteCsvRows] build_dedup_set: col='{}' col_idx={} existing_values={} file={}", column, index,
                    values.size(), path.string());
    return values;
}

}  // namespace rudevezivi::write_csv_rows_tool
