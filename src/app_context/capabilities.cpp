#include "app_context/capabilities.hpp"

#include <fmt/format.h>

#include <cctype>
#include <fnmatch.h>

namespace rudevezivi::app_context {
namespace {

struct Grant {
    const char* name_space;
    std::vector<const char*> operations;
};

const std::vector<Grant>& grants() {
    static const std::vector<Grant> table = {
        {"app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                 "remove_listener", "supports_multiple_windows"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                  "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                  "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                  "is_checked", "set_checked", "set_icon"}},
        {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                  "is_absolute"}},
        {"resources", {"close"}},
        {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                  "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                  "set_show_menu_on_left_click"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                    "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
                    "internal_toggle_maximize", "close", "minimize", "start_dragging", "toggle_maximize",
                    "unmaximize"}},
        {"dialog", {"open", "save", "list_folders"}},
        {"notification", {"is_permission_granted", "request_permission", "notify", "register_action_types",
                          "register_listener", "remove_listener", "cancel", "get_pending", "remove_active",
                          "get_active", "check_permissions", "show", "batch", "list_channels", "delete_channel",
                          "create_channel", "permission_state"}},
        {"shell", {"open", "open_local"}},
    };
    return table;
}

const std::vector<std::string> granted_windows = {"main", "workspace-*"};

bool valid_pattern(std::string_view pattern) {
    int depth = 0;
    for (char c : pattern) {
        if (c == '[')
            ++depth;
        else if (c == ']' && depth > 0)
            --depth;
    }
    return depth == 0 && !pattern.empty();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

bool shell_open_allowed(std::string_view target) {
    auto word_after = [&](std::string_view prefix) {
        if (!target.starts_with(prefix) || target.size() <= prefix.size() + 1)
            return false;
        unsigned char c = static_cast<unsigned char>(target[prefix.size()]);
        return std::isalnum(c) || c == '_';
    };
    return word_after("mailto:") || word_after("tel:") || word_after("http://") || word_after("https://");
}

util::Result<Capabilities> Capabilities::build() {
    Capabilities capabilities;
    for (const auto& pattern : granted_windows)
        if (!valid_pattern(pattern))
            return util::fail(fmt::format("invalid window pattern `{}`", pattern));
    for (const auto& grant : grants())
        for (const char* operation : grant.operations)
            capabilities.allowed_[fmt::format("plugin:{}|{}", grant.name_space, operation)].push_back(
                Entry{true, granted_windows});
    return capabilities;
}

bool Capabilities::allows(std::string_view key, std::string_view window_label, bool local_origin) const {
    auto it = allowed_.find(key);
    if (it == allowed_.end())
        return false;
    for (const auto& entry : it->second) {
        if (entry.local != local_origin)
            continue;
        for (const auto& pattern : entry.window_patterns)
            if (glob_match(pattern, window_label))
                return true;
    }
    return false;
}

std::vector<std::string> Capabilities::keys() const {
    std::vector<std::string> out;
    for (const auto& [key, entries] : allowed_)
        out.push_back(key);
    return out;
}

}  // namespace rudevezivi::app_context
