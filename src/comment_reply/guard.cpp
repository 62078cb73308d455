#include "comment_reply/comment_reply.hpp"

#include "radaviz/tools/registry.hpp"
#include "services/ai_config.hpp"
#include "services/session_constraints.hpp"
#include "services/storage.hpp"
#include "task_database/sql_support.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

namespace rudevezivi::comment_reply {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace task_database::detail;
using services::session_constraints::process_msg;
using task_database::DbError;
using task_database::DbResult;
using task_database::TaskDatabase;
using util::Json;

// The one file of the data folder the agent reads: the product knowledge it answers from.
const fs::path kProductFile = fs::path(".rudevezivi") / "product.md";

bool hidden_name(const std::string& name) { return name.size() > 1 && name[0] == '.' && name != ".."; }

std::string refusal(std::string_view raw) {
    return process_msg(fmt::format("拒绝访问：{} 不在工作区内或是隐藏文件/目录", raw),
                       fmt::format("Access denied: {} is outside the workspace or a hidden file or folder", raw));
}

bool is_within(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

fs::path canonical_or_self(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// A line of a listing or search result that names a hidden path.
bool names_hidden_path(std::string_view line) {
    static const std::regex hidden(R"((^|[/\\\s:])\.[^./\\\s][^/\\\s:]*)");
    return std::regex_search(line.begin(), line.end(), hidden);
}

// Read-only file tools confined to the workspace: a path outside it or through a hidden name is
// refused, and listings drop the lines that name hidden paths.
class ConfinedTool final : public radaviz::tools::Tool {
public:
    ConfinedTool(std::unique_ptr<radaviz::tools::Tool> inner, fs::path workspace)
        : inner_(std::move(inner)), workspace_(std::move(workspace)) {}
    std::string_view name() const override { return inner_->name(); }
    std::string_view description() const override { return inner_->description(); }
    radaviz::tools::PermissionLevel permission_level() const override { return inner_->permission_level(); }
    bool self_gates() const override { return inner_->self_gates(); }
    nlohmann::json input_schema() const override { return inner_->input_schema(); }

    asio::awaitable<radaviz::tools::ToolResult> execute(nlohmann::json input,
                                                        const radaviz::tools::ToolContext& context) const override {
        const bool read = inner_->name() == "Read";
        for (const char* key : {"file_path", "path"}) {
            if (!input.is_object() || !input.contains(key))
                continue;
            if (!input[key].is_string())
                co_return radaviz::tools::ToolResult::error(refusal(input[key].dump()));
            auto confined = confine_reply_path(workspace_, input[key].get<std::string>());
            if (!confined)
                co_return radaviz::tools::ToolResult::error(confined.error());
            input[key] = confined->string();
        }
        if (read && !(input.is_object() && input.contains("file_path")))
            co_return radaviz::tools::ToolResult::error(refusal("(none)"));
        if (!read) {
            if (!input.is_object())
                input = nlohmann::json::object();
            if (!input.contains("path"))
                input["path"] = workspace_.string();
            for (const char* key : {"pattern", "glob"})
                if (input.contains(key) && input[key].is_string() && names_hidden_path(input[key].get<std::string>()) &&
                    (key == std::string_view("glob") || inner_->name() == "Glob"))
                    co_return radaviz::tools::ToolResult::error(refusal(input[key].get<std::string>()));
        }
        auto running = inner_->execute(std::move(input), context);
        auto result = co_await std::move(running);
        if (!read) {
            std::string kept;
            std::size_t start = 0;
            while (start <= result.content.size()) {
                auto end = result.content.find('\n', start);
                if (end == std::string::npos)
                    end = result.content.size();
                std::string_view line(result.content.data() + start, end - start);
                if (!names_hidden_path(line)) {
                    kept.append(line);
                    if (end < result.content.size())
                        kept.push_back('\n');
                }
                start = end + 1;
            }
            result.content = std::move(kept);
            result.content_blocks.clear();
        }
        co_return result;
    }

private:
    std::unique_ptr<radaviz::tools::Tool> inner_;
    fs::path workspace_;
};

void collect_json_secrets(const Json& json, const std::string& key, std::set<std::string>& out) {
    if (json.is_object()) {
        for (const auto& [name, value] : json.items())
            collect_json_secrets(value, name, out);
    } else if (json.is_array()) {
        for (const auto& value : json)
            collect_json_secrets(value, key, out);
    } else if (json.is_string()) {
        std::string lower = key;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        for (const char* word : {"key", "token", "secret", "password", "passwd", "credential", "auth"})
            if (lower.find(word) != std::string::npos) {
                out.insert(json.get<std::string>());
                break;
            }
    }
}

}  // namespace

bool readable_by_reply_agent(const fs::path& relative) {
    if (relative.lexically_normal() == kProductFile)
        return true;
    for (const auto& part : relative)
        if (hidden_name(part.string()))
            return false;
    return true;
}

util::Result<fs::path> confine_reply_path(const fs::path& workspace, std::string_view raw) {
    const auto root = canonical_or_self(workspace);
    fs::path path(raw);
    if (path.is_relative())
        path = root / path;
    path = canonical_or_self(path);
    if (path != root && !is_within(path, root))
        return util::fail(refusal(raw));
    if (path != root && !readable_by_reply_agent(path.lexically_relative(root)))
        return util::fail(refusal(raw));
    if (auto data = services::storage::rudevezivi_dir(); data) {
        const auto data_root = canonical_or_self(*data);
        if (path == data_root || is_within(path, data_root))
            return util::fail(refusal(raw));
    }
    return path;
}

std::vector<std::string> collect_known_secrets(const fs::path& workspace) {
    std::set<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(workspace, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.rfind(".env", 0) != 0 || !it->is_regular_file())
            continue;
        auto text = util::read_file(it->path());
        if (!text)
            continue;
        std::size_t start = 0;
        while (start < text->size()) {
            auto end = text->find('\n', start);
            if (end == std::string::npos)
                end = text->size();
            std::string line = text->substr(start, end - start);
            start = end + 1;
            auto eq = line.find('=');
            if (eq == std::string::npos || line.find_first_not_of(" \t") == line.find('#'))
                continue;
            std::string value = line.substr(eq + 1);
            value.erase(0, value.find_first_not_of(" \t\"'"));
            value.erase(value.find_last_not_of(" \t\r\"'") + 1);
            found.insert(value);
        }
    }
    if (auto dir = services::storage::rudevezivi_dir(); dir)
        if (auto text = util::read_file(*dir / "settings.json"); text) {
            auto json = Json::parse(*text, nullptr, false);
            if (!json.is_discarded())
                collect_json_secrets(json, "", found);
        }
    if (auto ai = services::ai_config::load_config(); ai)
        for (const auto& provider : ai->providers)
            found.insert(provider.api_key);
    if (auto active = services::ai_config::resolve_active_provider(); active)
        found.insert(active->api_key);
    std::vector<std::string> out;
    for (const auto& value : found)
        if (value.size() >= 6)
            out.push_back(value);
    return out;
}

std::optional<std::string> secret_in_reply(std::string_view reply, const std::vector<std::string>& known) {
    for (const auto& value : known)
        if (!value.empty() && reply.find(value) != std::string_view::npos)
            return process_msg("回复包含工作区或设置中的密钥，未发布", "The reply contains a secret of the workspace or the "
                                                                   "settings; not posted");
    static const std::regex shapes(
        R"((sk-[A-Za-z0-9_\-]{16,})|(gh[pousr]_[A-Za-z0-9]{20,})|(github_pat_[A-Za-z0-9_]{20,})|(AKIA[0-9A-Z]{16})|)"
        R"((xox[abpr]-[A-Za-z0-9\-]{10,})|(-----BEGIN [A-Z ]*PRIVATE KEY-----)|(AIza[0-9A-Za-z_\-]{30,})|)"
        R"((eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.)|)"
        R"(((password|passwd|pwd|secret|token|api[_\- ]?key)\s*[:=]\s*\S{6,}))",
        std::regex::icase);
    if (std::regex_search(reply.begin(), reply.end(), shapes))
        return process_msg("回复包含疑似密钥、令牌或密码的文本，未发布",
                           "The reply contains text shaped like a key, token or password; not posted");
    return std::nullopt;
}

radaviz::tools::ToolList reply_agent_tools(const fs::path& workspace) {
    radaviz::tools::ToolList tools;
    for (auto& tool : radaviz::tools::all_tools()) {
        if (!tool)
            continue;
        const auto name = tool->name();
        if (name == "Read" || name == "Glob" || name == "Grep")
            tools.push_back(std::make_unique<ConfinedTool>(std::move(tool), canonical_or_self(workspace)));
    }
    return tools;
}

DbResult<std::optional<std::string>> synced_post_raw_data(TaskDatabase& db, std::string_view instance_id,
                                                          std::string_view post_id) {
    return guarded([&]() -> DbResult<std::optional<std::string>> {
        SQLite::Statement query(db.connection(),
                                "SELECT raw_data FROM synced_posts WHERE instance_id = ?1 AND platform_post_id = ?2 "
                                "LIMIT 1");
        bind_text(query, 1, instance_id);
        bind_text(query, 2, post_id);
        if (!query.executeStep())
            return std::optional<std::string>();
        return opt_text(query.getColumn(0));
    });
}

DbResult<std::optional<std::string>> synced_post_content(TaskDatabase& db, std::string_view instance_id,
                                                         std::string_view post_id) {
    return guarded([&]() -> DbResult<std::optional<std::string>> {
        SQLite::Statement query(db.connection(),
                                "SELECT content FROM synced_posts WHERE instance_id = ?1 AND platform_post_id = ?2 "
                                "LIMIT 1");
        bind_text(query, 1, instance_id);
        bind_text(query, 2, post_id);
        if (!query.executeStep())
            return std::optional<std::string>();
        return opt_text(query.getColumn(0));
    });
}

DbResult<void> update_synced_post_content(TaskDatabase& db, std::string_view instance_id, std::string_view post_id,
                                          std::string_view content) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(db.connection(),
                                 "UPDATE synced_posts SET content = ?1, updated_at = ?2 WHERE instance_id = ?3 AND "
                                 "platform_post_id = ?4");
        bind_text(update, 1, content);
        bind_text(update, 2, task_database::now_rfc3339());
        bind_text(update, 3, instance_id);
        bind_text(update, 4, post_id);
        update.exec();
        return {};
    });
}

namespace claims {

DbResult<void> ensure_table(TaskDatabase& db) {
    return guarded([&]() -> DbResult<void> {
        db.connection().exec(
            "CREATE TABLE IF NOT EXISTS comment_reply_claims (instance_id TEXT NOT NULL, platform_comment_id TEXT NOT "
            "NULL, state TEXT NOT NULL CHECK(state IN ('claimed','posted')), reply TEXT NOT NULL, reply_id TEXT, "
            "claimed_at TEXT NOT NULL, posted_at TEXT, PRIMARY KEY (instance_id, platform_comment_id))");
        return {};
    });
}

DbResult<ClaimState> claim(TaskDatabase& db, std::string_view instance_id, std::string_view comment_id,
                           std::string_view reply) {
    if (auto made = ensure_table(db); !made)
        return std::unexpected(made.error());
    return guarded([&]() -> DbResult<ClaimState> {
        SQLite::Statement insert(db.connection(),
                                 "INSERT OR IGNORE INTO comment_reply_claims (instance_id, platform_comment_id, state, "
                                 "reply, claimed_at) VALUES (?1, ?2, 'claimed', ?3, ?4)");
        bind_text(insert, 1, instance_id);
        bind_text(insert, 2, comment_id);
        bind_text(insert, 3, reply);
        bind_text(insert, 4, task_database::now_rfc3339());
        if (insert.exec() == 1)
            return ClaimState::Fresh;
        SQLite::Statement query(db.connection(),
                                "SELECT state FROM comment_reply_claims WHERE instance_id = ?1 AND platform_comment_id "
                                "= ?2");
        bind_text(query, 1, instance_id);
        bind_text(query, 2, comment_id);
        if (!query.executeStep())
            return std::unexpected(DbError::no_rows());
        return text(query.getColumn(0)) == "posted" ? ClaimState::Posted : ClaimState::Claimed;
    });
}

DbResult<void> mark_posted(TaskDatabase& db, std::string_view instance_id, std::string_view comment_id,
                           const std::optional<std::string>& reply_id) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement update(db.connection(),
                                 "UPDATE comment_reply_claims SET state = 'posted', reply_id = ?1, posted_at = ?2 "
                                 "WHERE instance_id = ?3 AND platform_comment_id = ?4");
        bind_opt(update, 1, reply_id);
        bind_text(update, 2, task_database::now_rfc3339());
        bind_text(update, 3, instance_id);
        bind_text(update, 4, comment_id);
        update.exec();
        return {};
    });
}

bool refused_before_sending(std::string_view error) { return error.starts_with("rate limited: "); }

DbResult<void> release(TaskDatabase& db, std::string_view instance_id, std::string_view comment_id) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement drop(db.connection(),
                               "DELETE FROM comment_reply_claims WHERE instance_id = ?1 AND platform_comment_id = ?2 "
                               "AND state = 'claimed'");
        bind_text(drop, 1, instance_id);
        bind_text(drop, 2, comment_id);
        drop.exec();
        return {};
    });
}

}  // namespace claims
}  // namespace rudevezivi::comment_reply
