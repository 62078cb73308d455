#include "radaviz/tools/protected_files.hpp"

#include "radaviz/core/config.hpp"
#include "radaviz/tools/context.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

namespace radaviz::tools::protected_files {

namespace fs = std::filesystem;

fs::path resolved(const fs::path& path) {
    fs::path absolute = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        absolute = ec ? path : cwd / path;
    }
    // Walk towards the root until a prefix canonicalises; keep the missing tail as written.
    std::vector<fs::path> tail;
    fs::path candidate = absolute;
    fs::path result = absolute;
    for (;;) {
        std::error_code ec;
        fs::path canonical = fs::canonical(candidate, ec);
        if (!ec) {
            for (auto it = tail.rbegin(); it != tail.rend(); ++it)
                canonical /= *it;
            result = canonical;
            break;
        }
        if (!candidate.has_relative_path())
            break;
        tail.push_back(candidate.filename());
        candidate = candidate.parent_path();
    }
    return normalize_lexically(result);
}

namespace {

bool within(const fs::path& path, const fs::path& root) { return path_starts_with(path, resolved(root)); }

}  // namespace

bool is_protected(const fs::path& path, const std::vector<fs::path>& workspace_roots) {
    const fs::path target = resolved(path);
    const fs::path home = core::config::Settings::config_dir();
    static constexpr std::array<std::string_view, 8> engine_names = {
        "settings.json", "mcp_trust.json",    "auth.json",         "accounts.json",
        "oauth_tokens.json", "codex_tokens.json", "accounts", "mcp-tokens"};
    for (std::string_view name : engine_names) {
        if (within(target, home / std::string(name)))
            return true;
    }
    if (within(target, home) && target.filename() == "permissions.json")
        return true;
    if (const char* tokens = std::getenv("RADAVIZ_MCP_TOKENS_DIR"); tokens && *tokens && within(target, tokens))
        return true;
    // The workspace's own marker, rule file and database (with its journal files).
    for (const fs::path& root : workspace_roots) {
        if (within(target, root / ".rudevezivi.json") || within(target, root / ".rudevezivi" / "permissions.json"))
            return true;
        const fs::path data = resolved(root / ".rudevezivi");
        if (target.parent_path() == data && target.filename().string().starts_with("rudevezivi.db"))
            return true;
    }
    return false;
}

}  // namespace radaviz::tools::protected_files
