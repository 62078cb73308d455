#pragma once

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace rudevezivi::shell {

// The process-wide application handle: the shell, the managed states, the run time and the
// application context. Copy-free: pass it by reference; it lives until the process ends.
// Thread-safe.
class AppHandle {
public:
    AppHandle(Shell& shell, runtime::Runtime& runtime) : shell_(shell), runtime_(runtime) {}
    AppHandle(const AppHandle&) = delete;
    AppHandle& operator=(const AppHandle&) = delete;

    Shell& shell() const { return shell_; }
    // The run time: async command handlers and background jobs run there, blocking work goes
    // through its spawn_blocking.
    runtime::Runtime& runtime() const { return runtime_; }
    boost::asio::any_io_executor executor() const { return runtime_.executor(); }

    // Set once during start-up, before the shell runs.
    void set_context(const app_context::AppContext* context) { context_ = context; }
    const app_context::AppContext& context() const {
        assert(context_ && "context used before start-up built it");
        return *context_;
    }
    bool has_context() const { return context_ != nullptr; }

    // Registers the one instance of T. False (and nothing changes) when T is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
    }
    // The managed T, or null when it was never registered.
    template <class T>
    T* try_state() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    template <class T>
    T& state() const {
        T* state = try_state<T>();
        assert(state && "state not managed");
        return *state;
    }

    // Broadcasts an event through the shell (no logging: see app_events::publish).
    [[nodiscard]] util::Result<void> emit(std::string_view event, const Json& payload) const {
        return shell_.emit(event, payload);
    }
    // Ends the event loop with `code`.
    void exit(int code) const { shell_.exit(code); }
    // Ends the event loop and asks the process entry to start the (newly installed) executable
    // again once the Exit event has run.
    void restart() {
        restart_requested_ = true;
        shell_.exit(0);
    }
    bool restart_requested() const { return restart_requested_; }

    // The tray menu in the current interface language; set by the application at set-up.
    void set_tray_menu_builder(std::function<std::vector<MenuItem>()> builder) {
        std::lock_guard lock(mutex_);
        tray_menu_builder_ = std::move(builder);
    }
    // Rebuilds the tray menu, e.g. after the interface language changed. Failures are logged.
    void refresh_tray_menu() const;

private:
    Shell& shell_;
    runtime::Runtime& runtime_;
    const app_context::AppContext* context_ = nullptr;
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::atomic<bool> restart_requested_{false};
    std::function<std::vector<MenuItem>()> tray_menu_builder_;
};

}  // namespace rudevezivi::shell
