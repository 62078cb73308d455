#pragma once

#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

#include <vector>

// The tray menu (in the interface language) and the application menu, with their handlers.
namespace rudevezivi::app::menus {

std::vector<shell::MenuItem> build_main_tray_menu();
// Rebuilds the tray menu after a language change; failures are logged.
void refresh_main_tray_menu(shell::AppHandle& app);
std::vector<shell::Menu> build_app_menu();

// Both menus' items arrive here; each id is acted on by its own menu.
void handle_menu_event(shell::AppHandle& app, std::string_view id);

}  // namespace rudevezivi::app::menus
