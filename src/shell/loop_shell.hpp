#pragma once

#include "shell/shell.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace rudevezivi::shell {

// Base of the shells without a native window system (headless, browser): the main loop is a
// task queue, and windows are a model with the state a native window would have, so the close
// protocol, hiding and showing behave the same. Subclasses deliver events to their pages.
class LoopShell : public Shell {
public:
    int run(const app_context::AppContext& context, ShellHost& host) override;
    void exit(int code) override;
    void post(std::function<void()> task) override;
    bool on_main_thread() const override;

    std::vector<std::string> window_labels() override;
    util::Result<void> create_window(const WindowSpec& spec) override;
    util::Result<bool> is_visible(std::string_view label) override;
    util::Result<bool> is_minimized(std::string_view label) override;
    util::Result<bool> is_maximized(std::string_view label) override;
    util::Result<bool> is_focused(std::string_view label) override;
    util::Result<std::string> title(std::string_view label) override;
    util::Result<void> show(std::string_view label) override;
    util::Result<void> hide(std::string_view label) override;
    util::Result<void> minimize(std::string_view label) override;
    util::Result<void> unminimize(std::string_view label) override;
    util::Result<void> toggle_maximize(std::string_view label) override;
    util::Result<void> unmaximize(std::string_view label) override;
    util::Result<void> focus(std::string_view label) override;
    util::Result<void> start_dragging(std::string_view label) override;
    util::Result<void> request_close(std::string_view label) override;
    util::Result<void> destroy(std::string_view label) override;
    util::Result<void> set_size(std::string_view label, int width, int height) override;
    util::Result<void> set_position(std::string_view label, int x, int y) override;
    util::Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) override;
    util::Result<std::optional<WindowFrames>> window_frames(std::string_view) override {
        return std::optional<WindowFrames>{};
    }
    util::Result<void> set_app_visible(bool visible) override;
    util::Result<void> set_tray_menu(const std::vector<MenuItem>& items) override;
    util::Result<void> set_app_menu(const std::vector<Menu>& menus) override;
    void file_dialog(FileDialogOptions options, DialogCallback done) override;
    util::Result<void> notify(std::string_view title, std::string_view body) override;

protected:
    // Called on the main thread before set-up; an error ends the start.
    virtual util::Result<void> start(const app_context::AppContext& context, ShellHost& host) = 0;
    // Called on the main thread after the Exit event.
    virtual void stop() = 0;
    // A window was opened by the application after start (browser: a new tab).
    virtual void window_created(const WindowSpec& spec) {}

    ShellHost* host() const { return host_; }
    const app_context::AppContext* context() const { return context_; }

private:
    struct Window {
        WindowSpec spec;
        bool visible = true;
        bool minimized = false;
        bool maximized = false;
        bool focused = false;
        int x = 0;
        int y = 0;
    };
    template <class F>
    auto with_window(std::string_view label, F&& f) -> decltype(f(std::declval<Window&>()));

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_code_;
    std::thread::id main_thread_;
    std::mutex windows_mutex_;
    std::map<std::string, Window, std::less<>> windows_;
    ShellHost* host_ = nullptr;
    const app_context::AppContext* context_ = nullptr;
    bool started_ = false;
};

}  // namespace rudevezivi::shell
