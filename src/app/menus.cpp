#include "app/menus.hpp"

#include "app/dispatcher.hpp"
#include "app_context/language.hpp"
#include "commands/workspace_commands.hpp"
#include "shell/app_window.hpp"
#include "util/log_target.hpp"

#include <spdlog/spdlog.h>

namespace rudevezivi::app::menus {

namespace {
constexpr util::LogTarget module_log("rudevezivi::menus");

using shell::Menu;
using shell::MenuItem;

MenuItem item(std::string id, std::string text, std::string accelerator = {}) {
    return MenuItem{MenuItem::Kind::Item, std::move(id), std::move(text), std::move(accelerator)};
}
MenuItem standard(std::string id) { return MenuItem{MenuItem::Kind::Standard, std::move(id), {}, {}}; }
MenuItem separator() { return MenuItem{MenuItem::Kind::Separator, {}, {}, {}}; }

std::optional<std::string> focused_window(shell::Shell& shell) {
    for (const auto& label : shell.window_labels()) {
        auto focused = shell.is_focused(label);
        if (focused && *focused)
            return label;
    }
    return std::nullopt;
}

void open_folder(shell::AppHandle& app, std::optional<std::string> window) {
    if (!window) {
        module_log.error("Failed to open folder: no focused window found");
        return;
    }
    commands::open_folder_dialog(app, *window);
}

}  // namespace

std::vector<MenuItem> build_main_tray_menu() {
    const bool english = app_context::is_english_locale(app_context::resolve_system_language());
    return {item("show-main-window", english ? "Show Main Window" : "显示主窗口"),
            item("quit-application", english ? "Quit App" : "退出应用")};
}

void refresh_main_tray_menu(shell::AppHandle& app) { app.refresh_tray_menu(); }

std::vector<Menu> build_app_menu() {
    return {
        Menu{"File",
             {item("open", "Open...", "CmdOrCtrl+O"), separator(), item("close_tab", "Close Tab", "CmdOrCtrl+W"),
              item("quit", "Quit", "CmdOrCtrl+Q")}},
        Menu{"Edit",
             {standard("undo"), standard("redo"), separator(), standard("cut"), standard("copy"), standard("paste"),
              standard("select_all")}},
        Menu{"View", {}},
        Menu{"Window", {standard("minimize"), standard("maximize")}},
        Menu{"Help", {}},
    };
}

void handle_menu_event(shell::AppHandle& app, std::string_view id) {
    if (id == "show-main-window") {
        if (auto shown = shell::app_window::show_main_window(app); !shown)
            module_log.warn("Failed to show main window from tray: {}", shown.error());
    } else if (id == "quit-application") {
        shell::app_window::quit_application(app);
    } else if (id == "close_tab") {
        (void)app.emit("menu-close-tab", nullptr);
    } else if (id == "quit") {
        (void)app.emit("menu-quit-requested", nullptr);
    } else if (id == "open") {
        open_folder(app, focused_window(app.shell()));
    }
}

}  // namespace rudevezivi::app::menus
