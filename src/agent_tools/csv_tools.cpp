#include "agent_tools/common.hpp"
#include "agent_tools/csv_rules.hpp"
#include "agent_tools/tools.hpp"

#include "services/session_constraints.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rudevezivi::agent_tools {

namespace {

namespace fs = std::filesystem;
namespace csv = write_csv_row_tool;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;

constexpr util::LogTarget row_log("rudevezivi::write_csv_row_tool");
constexpr util::LogTarget rows_log("rudevezivi::write_csv_rows_tool");

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes all of `bytes`; an interrupted write is retried. The error text on failure.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? os_error(errno) : std::string("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::string joined_line(const std::vector<std::string>& header, const Json* row) {
    std::string line;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (i)
            line += ',';
        if (row) {
            auto it = row->find(header[i]);
            if (it != row->end())
                line += csv::escape_csv_field(csv::cell_of(*it));
        } else {
            line += csv::escape_csv_field(header[i]);
        }
    }
    return line + "\n";
}

// An append in progress: the parent made, the header chosen, the file open.
struct Appender {
    fs::path path;
    bool existed = false;
    std::vector<std::string> header;
    int fd = -1;
    bool created_header = false;
    ~Appender() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::optional<std::string> prepare(Appender& out, const fs::path& path) {
    out.path = path;
    std::error_code error;
    if (const auto parent = path.parent_path(); !parent.empty() && !fs::exists(parent, error)) {
        fs::create_directories(parent, error);
        if (error)
            return process_msg(fmt::format("创建目录失败：{}", error.message()),
                               fmt::format("Failed to create directory: {}", error.message()));
    }
    struct stat info {};
    out.existed = ::stat(path.c_str(), &info) == 0;
    return std::nullopt;
}

void choose_header(Appender& out, const Json& reference) {
    if (out.existed)
        if (auto header = csv::read_existing_header(out.path)) {
            out.header = std::move(*header);
            return;
        }
    out.header.clear();
    for (const auto& [key, value] : reference.items())
        out.header.push_back(key);
}

// Opens for appending (never through a link) and writes the header of a new or empty file.
std::optional<std::string> open_and_head(Appender& out, std::string_view tool) {
    out.fd = ::open(out.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (out.fd < 0)
        return process_msg(fmt::format("打开文件失败：{}", os_error(errno)),
                           fmt::format("Failed to open file: {}", os_error(errno)));
    struct stat info {};
    const bool sized = ::fstat(out.fd, &info) == 0;
    const bool write_header = !out.existed || (sized && info.st_size == 0);
    if (write_header) {
        if (auto failed = write_all(out.fd, "\xEF\xBB\xBF"))
            return process_msg(fmt::format("写入 BOM 失败：{}", *failed), fmt::format("Failed to write BOM: {}", *failed));
        if (auto failed = write_all(out.fd, joined_line(out.header, nullptr)))
            return process_msg(fmt::format("写入表头失败：{}", *failed),
                               fmt::format("Failed to write header: {}", *failed));
        out.created_header = true;
        if (tool == "WriteCsvRow")
            row_log.info("[WriteCsvRow] Created new CSV with header: {}", out.path.string());
        else
            rows_log.info("[WriteCsvRows] Created new CSV with header: {}", out.path.string());
    } else if (sized && info.st_size > 0) {
        // Appended lines never join a last line that lacks its line feed.
        char last = '\n';
        if (::pread(out.fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
            (void)write_all(out.fd, "\n");
    }
    return std::nullopt;
}

std::size_t rows_total(const fs::path& path, const util::LogTarget* log, std::string_view tag) {
    auto lines = csv::count_lines(path);
    if (!lines) {
        if (log)
            log->warn("[{}] count_lines failed: {}", tag, lines.error());
        return 0;
    }
    return *lines > 0 ? *lines - 1 : 0;
}

std::string dumped(const Json& value) {
    try {
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return R"({"error":"serialize failed"})";
    }
}

ToolResult write_row(const Json& input, const ToolContext& context) {
    row_log.info("[WriteCsvRow] Tool called: session_id={}, working_dir={}, input={}", context.session_id,
                 context.working_dir.string(), compact(input));
    InputReader reader(input, "struct WriteCsvRowInput", {"file_path", "row"});
    auto file_path = reader.required_string("file_path");
    if (reader.ok() && !reader.object().contains("row"))
        reader.fail("missing field `row`");
    const Json* row = reader.raw("row");
    if (reader.ok() && (!row || !row->is_object()))
        reader.fail(invalid_type(row ? *row : Json(), "a map"));
    if (!reader.ok())
        return ToolResult::error(fmt::format("Invalid input: {}", reader.error()));
    if (is_blank(file_path))
        return ToolResult::error(process_msg("file_path 不能为空", "file_path must not be empty"));
    if (row->empty())
        return ToolResult::error(process_msg("row 不能为空", "row must not be empty"));
    auto path = csv::resolve_within(context.working_dir, file_path);
    if (!path)
        return ToolResult::error(path.error());
    Appender out;
    if (auto failed = prepare(out, *path))
        return ToolResult::error(*failed);
    choose_header(out, *row);
    if (auto failed = open_and_head(out, "WriteCsvRow"))
        return ToolResult::error(*failed);
    if (auto failed = write_all(out.fd, joined_line(out.header, row)))
        return ToolResult::error(process_msg(fmt::format("写入行失败：{}", *failed),
                                             fmt::format("Failed to write row: {}", *failed)));
    ::close(std::exchange(out.fd, -1));
    const auto total = rows_total(out.path, &row_log, "WriteCsvRow");
    row_log.info("[WriteCsvRow] Appended row: file={} cols={} created_header={} session_id={}", out.path.string(),
                 out.header.size(), out.created_header, context.session_id);
    return ToolResult::success(dumped(
        Json{{"created_header", out.created_header}, {"file_path", file_path}, {"ok", true}, {"rows_total", total}}));
}

ToolResult write_rows(const Json& input, const ToolContext& context) {
    rows_log.info("[WriteCsvRows] Tool called: session_id={}, working_dir={}, input_size={} bytes", context.session_id,
                  context.working_dir.string(), compact(input).size());
    std::vector<std::string> keys = {"file_path", "rows", "dedup_column"};
    if (input.is_array() && input.size() == 2)
        keys.pop_back();
    InputReader reader(input, "struct WriteCsvRowsInput", keys);
    auto file_path = reader.required_string("file_path");
    if (reader.ok() && !reader.object().contains("rows"))
        reader.fail("missing field `rows`");
    const Json* rows = reader.raw("rows");
    if (reader.ok() && (!rows || !rows->is_array()))
        reader.fail(invalid_type(rows ? *rows : Json(), "a sequence"));
    if (reader.ok())
        for (const auto& row : *rows)
            if (!row.is_object()) {
                reader.fail(invalid_type(row, "a map"));
                break;
            }
    auto dedup_column = reader.optional_string("dedup_column");
    if (!reader.ok())
        return ToolResult::error(fmt::format("Invalid input: {}", reader.error()));
    if (is_blank(file_path))
        return ToolResult::error(process_msg("file_path 不能为空", "file_path must not be empty"));
    if (rows->empty())
        return ToolResult::error(process_msg("rows 不能为空数组", "rows must not be an empty array"));
    auto path = csv::resolve_within(context.working_dir, file_path);
    if (!path)
        return ToolResult::error(path.error());
    Appender out;
    if (auto failed = prepare(out, *path))
        return ToolResult::error(*failed);
    std::vector<const Json*> passing;
    std::size_t skipped = 0;
    const std::string column = dedup_column ? std::string(trim(*dedup_column)) : std::string();
    if (column.empty()) {
        for (const auto& row : *rows)
            passing.push_back(&row);
    } else {
        auto seen = out.existed ? write_csv_rows_tool::build_dedup_set(out.path, column) : std::set<std::string>();
        const auto existing = seen.size();
        for (const auto& row : *rows) {
            auto it = row.find(column);
            if (it == row.end()) {
                passing.push_back(&row);
                continue;
            }
            auto cell = csv::cell_of(*it);
            if (cell.empty()) {
                passing.push_back(&row);
            } else if (seen.contains(cell)) {
                ++skipped;
            } else {
                seen.insert(std::move(cell));
                passing.push_back(&row);
            }
        }
        rows_log.info("[WriteCsvRows] Dedup on '{}': existing={} incoming={} passed={} skipped={} file={} session_id={}",
                      column, existing, rows->size(), passing.size(), skipped, out.path.string(), context.session_id);
    }
    choose_header(out, rows->front());
    if (passing.empty()) {
        const auto total = rows_total(out.path, nullptr, "WriteCsvRows");
        rows_log.info("[WriteCsvRows] All {} rows skipped by dedup: file={} session_id={}", skipped, out.path.string(),
                      context.session_id);
        return ToolResult::success(dumped(Json{{"created_header", false},
                                               {"file_path", file_path},
                                               {"ok", true},
                                               {"rows_total", total},
                                               {"rows_written", 0},
                                               {"skipped_duplicates", skipped}}));
    }
    if (auto failed = open_and_head(out, "WriteCsvRows"))
        return ToolResult::error(*failed);
    for (std::size_t i = 0; i < passing.size(); ++i)
        if (auto failed = write_all(out.fd, joined_line(out.header, passing[i])))
            return ToolResult::error(process_msg(fmt::format("写入第 {} 行失败：{}", i + 1, *failed),
                                                 fmt::format("Failed to write row {}: {}", i + 1, *failed)));
    ::close(std::exchange(out.fd, -1));
    const auto total = rows_total(out.path, &rows_log, "WriteCsvRows");
    rows_log.info("[WriteCsvRows] Batch write done: file={} rows_written={} skipped_duplicates={} created_header={} "
                  "session_id={}",
                  out.path.string(), passing.size(), skipped, out.created_header, context.session_id);
    return ToolResult::success(dumped(Json{{"created_header", out.created_header},
                                           {"file_path", file_path},
                                           {"ok", true},
                                           {"rows_total", total},
                                           {"rows_written", passing.size()},
                                           {"skipped_duplicates", skipped}}));
}

Json file_path_schema() {
    return Json{{"type", "string"}, {"description", "Path relative to working_dir, e.g. \"leads/tweet-123-leads.csv\"."}};
}

class WriteCsvRowTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "WriteCsvRow"; }
    std::string_view description() const override {
        return "Append a row to a CSV file inside the workspace. Input: { \"file_path\": \"<relative path>\", \"row\": "
               "{\"col1\":\"v1\",\"col2\":123} }. Creates the file (with header from row keys) if missing; appends "
               "otherwise. Uses standard-library CSV escaping (fields containing comma/quote/newline are "
               "double-quoted). Returns { ok, file_path, rows_total, created_header }. Use this to record leads/results "
               "from search scenarios.";
    }
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    bool self_gates() const override { return false; }
    Json input_schema() const override {
        return Json{{"type", "object"},
                    {"properties",
                     {{"file_path", file_path_schema()},
                      {"row",
                       {{"type", "object"},
                        {"description", "Row data. Keys become CSV columns (sorted alphabetically for stable header). "
                                        "Values are coerced to string."},
                        {"additionalProperties", true}}}}},
                    {"required", Json::array({"file_path", "row"})},
                    {"additionalProperties", false}};
    }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        co_return write_row(input, context);
    }
};

class WriteCsvRowsTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "WriteCsvRows"; }
    std::string_view description() const override {
        return "Append multiple rows to a CSV file inside the workspace in one shot. Input: { \"file_path\": "
               "\"<relative path>\", \"rows\": [{\"col1\":\"v1\",\"col2\":123}, ...], \"dedup_column\": \"<optional col "
               "name>\" }. Creates the file (with header from first row keys) if missing; appends otherwise. If "
               "dedup_column is provided, reads the existing CSV and skips rows whose value in that column already "
               "exists. Returns { ok, file_path, rows_written, rows_total, created_header, skipped_duplicates }. Use "
               "instead of repeated WriteCsvRow calls when you have all rows ready (e.g. batch lead export).";
    }
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    bool self_gates() const override { return false; }
    Json input_schema() const override {
        return Json{{"type", "object"},
                    {"properties",
                     {{"file_path", file_path_schema()},
                      {"rows",
                       {{"type", "array"},
                        {"description", "Array of row objects. Each row is a map of column-name \xE2\x86\x92 cell-value. "
                                        "All rows should share the same keys (the first row's keys define the column "
                                        "order)."},
                        {"items", {{"type", "object"}, {"additionalProperties", true}}}}},
                      {"dedup_column",
                       {{"type", "string"},
                        {"description", "Optional. Column name to use for deduplication. If provided, any incoming row "
                                        "whose value in this column already exists in the CSV will be skipped."}}}}},
                    {"required", Json::array({"file_path", "rows"})},
                    {"additionalProperties", false}};
    }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        co_return write_rows(input, context);
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_write_csv_row_tool() { return std::make_unique<WriteCsvRowTool>(); }
std::unique_ptr<radaviz::tools::Tool> make_write_csv_rows_tool() { return std::make_unique<WriteCsvRowsTool>(); }

}  // namespace rudevezivi::agent_tools
