#include "shell/loop_shell.hpp"

#include "app_context/app_config.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace rudevezivi::shell {

namespace {
constexpr util::LogTarget module_log("rudevezivi::shell");

std::string no_window(std::string_view label) { return fmt::format("window not found: {}", label); }

}  // namespace

template <class F>
auto LoopShell::with_window(std::string_view label, F&& f) -> decltype(f(std::declval<Window&>())) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
        return util::fail(no_window(label));
    return f(it->second);
}

int LoopShell::run(const app_context::AppContext& context, ShellHost& host) {
    main_thread_ = std::this_thread::get_id();
    host_ = &host;
    context_ = &context;
    for (const auto& config : context.config.windows) {
        WindowSpec spec{config.label,     config.url,        config.title,       config.width, config.height,
                        config.min_width, config.min_height, config.decorations, config.transparent,
                        config.resizable};
        (void)create_window(spec);
    }
    if (auto started = start(context, host); !started) {
        module_log.error("[shell] {} shell failed to start: {}", kind(), started.error());
        return 1;
    }
    started_ = true;
    if (auto setup = host.on_setup(); !setup) {
        module_log.error("[shell] set-up failed: {}", setup.error());
        stop();
        return 1;
    }
    int code = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !tasks_.empty() || exit_code_; });
            if (tasks_.empty() && exit_code_) {
                code = *exit_code_;
                break;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
    host.on_run_event(RunEvent::Exit);
    stop();
    return code;
}

void LoopShell::exit(int code) {
    std::lock_guard lock(mutex_);
    if (!exit_code_)
        exit_code_ = code;
    wake_.notify_all();
}

void LoopShell::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
}

bool LoopShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::vector<std::string> LoopShell::window_labels() {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_)
        labels.push_back(label);
    return labels;
}

util::Result<void> LoopShell::create_window(const WindowSpec& spec) {
    {
        std::lock_guard lock(windows_mutex_);
        if (windows_.contains(spec.label))
            return util::fail(fmt::format("a window with label `{}` already exists", spec.label));
        windows_[spec.label] = Window{spec};
    }
    if (started_)
        window_created(spec);
    return {};
}

util::Result<bool> LoopShell::is_visible(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<bool> { return w.visible; });
}
util::Result<bool> LoopShell::is_minimized(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<bool> { return w.minimized; });
}
util::Result<bool> LoopShell::is_maximized(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<bool> { return w.maximized; });
}
util::Result<bool> LoopShell::is_focused(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<bool> { return w.focused; });
}
util::Result<std::string> LoopShell::title(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<std::string> { return w.spec.title; });
}
util::Result<void> LoopShell::show(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<void> {
        w.visible = true;
        return {};
    });
}
util::Result<void> LoopShell::hide(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<void> {
        w.visible = false;
        w.focused = false;
        return {};
    });
}
util::Result<void> LoopShell::minimize(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<void> {
        w.minimized = true;
        return {};
    });
}
util::Result<void> LoopShell::unminimize(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<void> {
        w.minimized = false;
        return {};
    });
}
util::Result<void> LoopShell::toggle_maximize(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<void> {
        w.maximized = !w.maximized;
        return {};
    });
}
util::Result<void> LoopShell::unmaximize(std::string_view label) {
    return with_window(label, [](Window& w) -> util::Result<void> {
        w.maximized = false;
        return {};
    });
}
util::Result<void> LoopShell::focus(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
        return util::fail(no_window(label));
    for (auto& [name, window] : windows_)
        window.focused = false;
    it->second.focused = true;
    return {};
}
util::Result<void> LoopShell::start_dragging(std::string_view label) {
    return with_window(label, [](Window&) -> util::Result<void> { return {}; });
}
util::Result<void> LoopShell::request_close(std::string_view label) {
    RDZ_TRY_VOID(with_window(label, [](Window&) -> util::Result<void> { return {}; }));
    // The close handler runs on the main thread, as a native close would.
    post([this, label = std::string(label)] {
        if (host_ && host_->on_close_requested(label))
            return;
        (void)destroy(label);
    });
    return {};
}
util::Result<void> LoopShell::destroy(std::string_view label) {
    bool last = false;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end())
            return util::fail(no_window(label));
        windows_.erase(it);
        last = windows_.empty();
    }
    // As with native shells, closing the last window ends the application.
    if (last)
        exit(0);
    return {};
}
util::Result<void> LoopShell::set_size(std::string_view label, int width, int height) {
    return with_window(label, [&](Window& w) -> util::Result<void> {
        w.spec.width = std::max(width, w.spec.min_width);
        w.spec.height = std::max(height, w.spec.min_height);
        return {};
    });
}
util::Result<void> LoopShell::set_position(std::string_view label, int x, int y) {
    return with_window(label, [&](Window& w) -> util::Result<void> {
        w.x = x;
        w.y = y;
        return {};
    });
}
util::Result<std::optional<MonitorInfo>> LoopShell::current_monitor(std::string_view label) {
    RDZ_TRY_VOID(with_window(label, [](Window&) -> util::Result<void> { return {}; }));
    return std::optional<MonitorInfo>{};  // no screen
}
util::Result<void> LoopShell::set_app_visible(bool) { return {}; }
util::Result<void> LoopShell::set_tray_menu(const std::vector<MenuItem>& items) {
    module_log.info("[shell] {} shell has no tray; tray menu of {} items kept for reference only", kind(), items.size());
    return {};
}
util::Result<void> LoopShell::set_app_menu(const std::vector<Menu>& menus) {
    module_log.info("[shell] {} shell has no menu bar; application menu of {} menus not shown", kind(), menus.size());
    return {};
}
void LoopShell::file_dialog(FileDialogOptions, DialogCallback done) {
    done(util::fail(fmt::format("native dialogs are not available in the {} shell", kind())));
}
util::Result<void> LoopShell::notify(std::string_view title, std::string_view) {
    module_log.info("[shell] notification (no notification service in the {} shell): {}", kind(), title);
    return {};
}

}  // namespace rudevezivi::shell
