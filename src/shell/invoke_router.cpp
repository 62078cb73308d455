#include "shell/invoke_router.hpp"

#include "app_context/app_config.hpp"
#include "app_context/capabilities.hpp"
#include "app_context/language.hpp"
#include "app_context/local_files.hpp"
#include "util/text.hpp"
#include "shell/app_events.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace rudevezivi::shell {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view plugin_prefix = "plugin:";

std::string not_found(std::string_view key) { return fmt::format("Command {} not found", key); }

const Json& arg(const InvokeCall& call, std::string_view key) {
    static const Json null_value;
    if (!call.args || !call.args->is_object())
        return null_value;
    auto it = call.args->find(key);
    return it == call.args->end() ? null_value : *it;
}

std::string string_arg(const InvokeCall& call, std::string_view key) {
    const Json& value = arg(call, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The window an operation acts on: the one named in the call, else the caller.
std::string target_label(const InvokeCall& call) {
    std::string label = string_arg(call, "label");
    return label.empty() ? call.window_label : label;
}

template <class T>
util::Result<Json> to_json_result(util::Result<T> result) {
    if (!result)
        return util::fail(result.error());
    if constexpr (std::is_void_v<T>)
        return Json(nullptr);
    else
        return Json(*result);
}

util::Result<Json> window_op(Shell& shell, std::string_view op, const InvokeCall& call) {
    const std::string label = target_label(call);
    if (op == "close")
        return to_json_result(shell.request_close(label));
    if (op == "minimize")
        return to_json_result(shell.minimize(label));
    if (op == "toggle_maximize" || op == "internal_toggle_maximize")
        return to_json_result(shell.toggle_maximize(label));
    if (op == "unmaximize")
        return to_json_result(shell.unmaximize(label));
    if (op == "start_dragging")
        return to_json_result(shell.start_dragging(label));
    if (op == "is_maximized")
        return to_json_result(shell.is_maximized(label));
    if (op == "is_minimized")
        return to_json_result(shell.is_minimized(label));
    if (op == "is_visible")
        return to_json_result(shell.is_visible(label));
    if (op == "is_focused")
        return to_json_result(shell.is_focused(label));
    if (op == "title")
        return to_json_result(shell.title(label));
    if (op == "get_all_windows")
        return Json(shell.window_labels());
    if (op == "scale_factor" || op == "current_monitor" || op == "primary_monitor") {
        auto monitor = RDZ_TRY(shell.current_monitor(label));
        if (!monitor)
            return Json(nullptr);
        if (op == "scale_factor")
            return Json(monitor->scale_factor);
        return Json{{"name", nullptr},
                    {"position", {{"x", monitor->x}, {"y", monitor->y}}},
                    {"size", {{"width", monitor->width}, {"height", monitor->height}}},
                    {"scaleFactor", monitor->scale_factor}};
    }
    return util::fail(not_found(fmt::format("plugin:window|{}", op)));
}

util::Result<Json> path_op(std::string_view op, const InvokeCall& call) {
    const fs::path path(string_arg(call, "path"));
    if (op == "basename")
        return Json(path.filename().string());
    if (op == "dirname")
        return Json(path.parent_path().string());
    if (op == "extname")
        return Json(path.has_extension() ? path.extension().string().substr(1) : std::string());
    if (op == "is_absolute")
        return Json(path.is_absolute());
    if (op == "normalize")
        return Json(path.lexically_normal().string());
    if (op == "join") {
        fs::path joined;
        const Json& paths = arg(call, "paths");
        if (paths.is_array())
            for (const auto& part : paths)
                if (part.is_string())
                    joined /= part.get<std::string>();
        return Json(joined.lexically_normal().string());
    }
    return util::fail(not_found(fmt::format("plugin:path|{}", op)));
}

// "file://" and the path with everything but unreserved characters and slashes escaped.
std::string file_uri(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

// The folders inside `path` (the home folder when empty), for the page's own folder picker:
// {path, parent, home, folders: [{name, path}]}, hidden folders left out, sorted by name.
util::Result<Json> list_folders(const InvokeCall& call) {
    const char* home_env = std::getenv("HOME");
    const fs::path home = home_env && *home_env ? fs::path(home_env) : fs::path("/");
    std::string requested = string_arg(call, "path");
    fs::path folder = requested.empty() ? home : fs::path(requested);
    const bool english = app_context::is_english_locale(app_context::resolve_system_language());
    if (!folder.is_absolute())
        return util::fail(english ? fmt::format("The folder path must be absolute: {}", requested)
                                  : fmt::format("文件夹路径必须是绝对路径：{}", requested));
    std::error_code ec;
    folder = fs::weakly_canonical(folder, ec);
    if (ec || !fs::is_directory(folder, ec))
        return util::fail(english ? fmt::format("The folder does not exist: {}", folder.string())
                                  : fmt::format("文件夹不存在：{}", folder.string()));
    std::vector<std::pair<std::string, std::string>> found;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return util::fail(english ? fmt::format("Cannot read the folder {}: {}", folder.string(), ec.message())
                                  : fmt::format("无法读取文件夹 {}：{}", folder.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const auto name = it->path().filename().string();
        std::error_code type_error;
        if (name.starts_with('.') || !it->is_directory(type_error))
            continue;
        found.emplace_back(name, it->path().string());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        auto lower = [](std::string t) {
            for (auto& c : t)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return t;
        };
        return lower(a.first) < lower(b.first);
    });
    Json folders = Json::array();
    for (auto& [name, path] : found)
        folders.push_back(Json{{"name", util::to_valid_utf8(name)}, {"path", util::to_valid_utf8(path)}});
    Json parent = folder.has_parent_path() && folder.parent_path() != folder ? Json(folder.parent_path().string()) : Json(nullptr);
    return Json{{"path", folder.string()}, {"parent", parent}, {"home", home.string()}, {"folders", folders}};
}

FileDialogOptions dialog_options(const InvokeCall& call, bool save) {
    const Json& options = arg(call, "options");
    FileDialogOptions out;
    out.save = save;
    auto read_bool = [&](const char* key) { return options.contains(key) && options[key].is_boolean() && options[key].get<bool>(); };
    auto read_string = [&](const char* key) {
        return options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : std::string();
    };
    if (options.is_object()) {
        out.directory = read_bool("directory");
        out.multiple = read_bool("multiple");
        out.title = read_string("title");
        out.default_path = read_string("defaultPath");
        if (options.contains("filters") && options["filters"].is_array())
            for (const auto& filter : options["filters"]) {
                std::vector<std::string> extensions;
                if (filter.contains("extensions") && filter["extensions"].is_array())
                    for (const auto& ext : filter["extensions"])
                        if (ext.is_string())
                            extensions.push_back(ext.get<std::string>());
                out.filters.emplace_back(filter.value("name", std::string()), std::move(extensions));
            }
    }
    return out;
}

std::atomic<std::uint64_t> next_listener_id{1};

void run_plugin(Shell& shell, const app_context::AppContext& context, InvokeCall& call) {
    const std::string_view key = call.command;
    const std::string_view rest = key.substr(plugin_prefix.size());
    const auto bar = rest.find('|');
    const std::string_view name_space = rest.substr(0, bar);
    const std::string_view op = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    const auto& config = context.config;

    if (name_space == "event") {
        const std::string event = string_arg(call, "event");
        if (!app_events::is_valid_event_name(event))
            return call.respond(util::fail(
                "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        if (op == "listen")
            return call.respond(Json(next_listener_id++));
        if (op == "unlisten")
            return call.respond(Json(nullptr));
        if (op == "emit" || op == "emit_to")
            return call.respond(to_json_result(shell.emit(event, arg(call, "payload"))));
    } else if (name_space == "window") {
        return call.respond(window_op(shell, op, call));
    } else if (name_space == "app") {
        if (op == "version")
            return call.respond(Json(config.version));
        if (op == "name")
            return call.respond(Json(config.product_name));
        if (op == "identifier")
            return call.respond(Json(config.identifier));
        if (op == "shell_version")
            return call.respond(Json(fmt::format("{}-shell {}", shell.kind(), config.version)));
        if (op == "supports_multiple_windows")
            return call.respond(Json(true));
        if (op == "bundle_type")
            return call.respond(Json(nullptr));
    } else if (name_space == "path") {
        return call.respond(path_op(op, call));
    } else if (name_space == "dialog") {
        if (op == "list_folders")
            return call.respond(list_folders(call));
        if (op == "open" || op == "save") {
            const bool save = op == "save";
            const bool multiple = !save && arg(call, "options").value("multiple", false);
            shell.file_dialog(dialog_options(call, save), [respond = std::move(call.respond), multiple](auto picked) {
                if (!picked)
                    return respond(util::fail(picked.error()));
                if (!*picked || (*picked)->empty())
                    return respond(Json(nullptr));
                if (multiple)
                    return respond(Json(**picked));
                respond(Json((**picked).front()));
            });
            return;
        }
    } else if (name_space == "notification") {
        if (op == "notify" || op == "show") {
            const Json& options = arg(call, "options");
            std::string title = options.is_object() ? options.value("title", std::string()) : std::string();
            std::string body = options.is_object() ? options.value("body", std::string()) : std::string();
            return call.respond(to_json_result(shell.notify(title, body)));
        }
        if (op == "is_permission_granted")
            return call.respond(Json(true));
        if (op == "request_permission" || op == "permission_state" || op == "check_permissions")
            return call.respond(Json("granted"));
    } else if (name_space == "shell") {
        // A file of the open workspace, with the system's own application (never anything that runs).
        if (op == "open_local") {
            auto file = app_context::openable_local_file(string_arg(call, "path"));
            if (!file) {
                const bool english = app_context::is_english_locale(app_context::resolve_system_language());
                return call.respond(util::fail(english ? std::string("This file cannot be opened from here")
                                                       : std::string("无法从此处打开该文件")));
            }
            return call.respond(to_json_result(shell.open_with_system(file_uri(*file))));
        }
        if (op == "open") {
            const std::string target = string_arg(call, "path");
            if (!app_context::shell_open_allowed(target))
                return call.respond(util::fail(fmt::format(
                    "Scoped command argument at position 0 was found, but failed regex validation "
                    "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+ for `{}`",
                    target)));
            return call.respond(to_json_result(shell.open_with_system(target)));
        }
    } else if (name_space == "image" || name_space == "menu" || name_space == "tray" || name_space == "webview" ||
               name_space == "resources") {
        // Granted namespaces whose operations this shell does not offer to pages.
    } else {
        return call.respond(util::fail(fmt::format("plugin {} not found", name_space)));
    }
    call.respond(util::fail(not_found(key)));
}

}  // namespace

void route_invoke(Shell& shell, ShellHost& host, const app_context::AppContext& context, InvokeCall call) {
    if (!call.respond)
        call.respond = [](util::Result<Json>) {};
    if (!call.command.starts_with(plugin_prefix)) {
        if (!call.local_origin)
            return call.respond(util::fail(fmt::format("Command {} not allowed by ACL", call.command)));
        std::string name = call.command;
        Responder respond = call.respond;
        if (!host.on_command(call))
            respond(util::fail(not_found(name)));
        return;
    }
    if (!context.capabilities.allows(call.command, call.window_label, call.local_origin))
        return call.respond(util::fail(fmt::format("Command {} not allowed by ACL", call.command)));
    run_plugin(shell, context, call);
}

}  // namespace rudevezivi::shell
