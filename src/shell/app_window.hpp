#pragma once

#include "shell/app_handle.hpp"
#include "util/result.hpp"

#include <atomic>
#include <cstdint>

// The main window: close protocol with the UI, hiding to the tray, showing in front and the
// fit to its monitor at start.
namespace rudevezivi::shell::app_window {

inline constexpr std::string_view main_label = "main";

// Managed state: the two flags of the close protocol. Sequentially consistent atomics.
struct AppWindowState {
    std::atomic<bool> quitting{false};
    std::atomic<bool> close_request_pending{false};
    std::atomic<bool> interceptor_attached{false};
};

// Installs the close handling on the main window; fails when there is none.
[[nodiscard]] util::Result<void> attach_close_interceptor(AppHandle& app);
// The shell's close request for `label`: true stops the close. Publishes "app-close-requested"
// once per pending request. Windows other than the main one close normally.
bool handle_close_request(AppHandle& app, std::string_view label);

[[nodiscard]] util::Result<void> hide_main_window(AppHandle& app);
[[nodiscard]] util::Result<void> show_main_window(AppHandle& app);
// Brings the main window to the front; only acts on the main thread.
void activate_main_window_native(AppHandle& app);
// Sets the flags and ends the application with exit code 0.
void quit_application(AppHandle& app);

struct WindowFit {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
    std::int32_t screen_x = 0;
    std::int32_t screen_y = 0;
};
// Where a window that is not wholly inside the visible area goes: shrunk to fit and centred
// there. Nothing when it already lies inside.
std::optional<Rect> bring_on_screen(const WindowFrames& frames);

// 90 % of the monitor's logical size (at least 1024 x 680), centred on it.
WindowFit compute_window_fit(const MonitorInfo& monitor);
// Applies the fit to the window `label`; failures are logged, never returned.
void fit_window_to_monitor(AppHandle& app, std::string_view label);

}  // namespace rudevezivi::shell::app_window
