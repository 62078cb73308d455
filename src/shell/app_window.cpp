#include "shell/app_window.hpp"

#include "app_context/language.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "shell/app_events.hpp"
#include "util/log_target.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace rudevezivi::shell::app_window {

namespace {
constexpr util::LogTarget module_log("rudevezivi::app_window");

std::string no_main_window() { return app_context::process_msg("主窗口不存在", "The main window does not exist"); }

bool has_main_window(Shell& shell) {
    auto labels = shell.window_labels();
    return std::find(labels.begin(), labels.end(), main_label) != labels.end();
}

AppWindowState* window_state(AppHandle& app) { return app.try_state<AppWindowState>(); }

std::uint32_t clamp_u32(double value) {
    if (std::isnan(value) || value <= 0)
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

}  // namespace

util::Result<void> attach_close_interceptor(AppHandle& app) {
    if (!has_main_window(app.shell()))
        return util::fail(no_main_window());
    if (auto* state = window_state(app))
        state->interceptor_attached = true;
    return {};
}

bool handle_close_request(AppHandle& app, std::string_view label) {
    auto* state = window_state(app);
    if (label != main_label || !state || !state->interceptor_attached)
        return false;
    if (state->quitting.load()) {
        module_log.info("[app_window] Allowing main window close while quitting");
        return false;
    }
    bool expected = false;
    if (state->close_request_pending.compare_exchange_strong(expected, true)) {
        module_log.info("[app_window] Intercepted main window close request");
        app_events::publish(app, "app-close-requested");
    } else {
        module_log.info("[app_window] Ignoring duplicate close request while confirmation is pending");
    }
    return true;
}

util::Result<void> hide_main_window(AppHandle& app) {
    if (auto* state = window_state(app))
        state->close_request_pending.exchange(false);
    RDZ_TRY_VOID(app.shell().set_app_visible(false));
    if (!has_main_window(app.shell()))
        return util::fail(no_main_window());
    return app.shell().hide(main_label);
}

util::Result<void> show_main_window(AppHandle& app) {
    if (auto* state = window_state(app))
        state->close_request_pending.exchange(false);
    Shell& shell = app.shell();
    bool was_visible = false;
    if (has_main_window(shell)) {
        auto visible = shell.is_visible(main_label);
        was_visible = visible && *visible;
    }
    if (!was_visible)
        RDZ_TRY_VOID(shell.set_app_visible(true));
    if (!has_main_window(shell))
        return util::fail(no_main_window());
    auto minimized = RDZ_TRY(shell.is_minimized(main_label));
    if (minimized)
        RDZ_TRY_VOID(shell.unminimize(main_label));
    if (!was_visible)
        RDZ_TRY_VOID(shell.show(main_label));
    if (!was_visible) {
        // Give the shell time to finish showing before bringing the window forward. The wait is a
        // task of the run time, so the run time's shutdown ends it before the handle goes away.
        auto activate_later = [&app]() -> boost::asio::awaitable<void> {
            co_await runtime::sleep_for(std::chrono::milliseconds(250));
            app.shell().post([&app] { activate_main_window_native(app); });
        };
        if (!app.runtime().spawn("activate main window", std::move(activate_later)))
            shell.post([&app] { activate_main_window_native(app); });
    } else if (shell.on_main_thread()) {
        activate_main_window_native(app);
    } else {
        shell.post([&app] { activate_main_window_native(app); });
    }
    return {};
}

void activate_main_window_native(AppHandle& app) {
    Shell& shell = app.shell();
    if (!shell.on_main_thread()) {
        module_log.warn("[app_window] activate_main_window_native: not on main thread, skipping");
        return;
    }
    if (!has_main_window(shell))
        return;
    // A window left on a display that is gone comes back onto the main screen.
    if (auto frames = shell.window_frames(main_label); frames && *frames) {
        if (auto target = bring_on_screen(**frames)) {
            const Rect& from = (*frames)->window;
            module_log.info("[app_window] window offscreen, repositioning from ({},{},{},{}) to ({},{},{},{})", from.x,
                         from.y, from.width, from.height, target->x, target->y, target->width, target->height);
            (void)shell.set_size(main_label, target->width, target->height);
            (void)shell.set_position(main_label, target->x, target->y);
        }
    }
    if (auto focused = shell.focus(main_label); !focused)
        module_log.warn("[app_window] failed to focus main window: {}", focused.error());
}

void quit_application(AppHandle& app) {
    if (auto* state = window_state(app)) {
        state->quitting.exchange(true);
        state->close_request_pending.exchange(false);
    }
    app.exit(0);
}

std::optional<Rect> bring_on_screen(const WindowFrames& frames) {
    const Rect& w = frames.window;
    const Rect& v = frames.visible_area;
    const bool inside = w.x >= v.x && w.y >= v.y && w.x + w.width <= v.x + v.width && w.y + w.height <= v.y + v.height;
    if (inside)
        return std::nullopt;
    Rect target;
    target.width = std::min(w.width, v.width);
    target.height = std::min(w.height, v.height);
    target.x = v.x + (v.width - target.width) / 2;
    target.y = v.y + (v.height - target.height) / 2;
    return target;
}

WindowFit compute_window_fit(const MonitorInfo& monitor) {
    const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    WindowFit fit;
    fit.screen_width = clamp_u32(monitor.width / scale);
    fit.screen_height = clamp_u32(monitor.height / scale);
    fit.width = std::max<std::uint32_t>(clamp_u32(fit.screen_width * 0.9), 1024);
    fit.height = std::max<std::uint32_t>(clamp_u32(fit.screen_height * 0.9), 680);
    fit.screen_x = static_cast<std::int32_t>(monitor.x / scale);
    fit.screen_y = static_cast<std::int32_t>(monitor.y / scale);
    fit.x = fit.screen_x + (static_cast<std::int32_t>(fit.screen_width) - static_cast<std::int32_t>(fit.width)) / 2;
    fit.y = fit.screen_y + (static_cast<std::int32_t>(fit.screen_height) - static_cast<std::int32_t>(fit.height)) / 2;
    return fit;
}

void fit_window_to_monitor(AppHandle& app, std::string_view label) {
    Shell& shell = app.shell();
    auto monitor = shell.current_monitor(label);
    if (!monitor || !*monitor)
        return;
    WindowFit fit = compute_window_fit(**monitor);
    if (auto sized = shell.set_size(label, static_cast<int>(fit.width), static_cast<int>(fit.height)); !sized)
        module_log.warn("Failed to auto-adjust window size: {}", sized.error());
    if (auto moved = shell.set_position(label, fit.x, fit.y); !moved)
        module_log.warn("Failed to center window: {}", moved.error());
    module_log.info("Window auto-adjusted to {}x{} at ({}, {}) (screen: {}x{} at ({}, {}))", fit.width, fit.height, fit.x,
                 fit.y, fit.screen_width, fit.screen_height, fit.screen_x, fit.screen_y);
}

}  // namespace rudevezivi::shell::app_window
