#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudevezivi::app_context {
struct AppContext;
}

namespace rudevezivi::shell {

using util::Json;

// Delivers the answer of one invoke: a JSON value, or an error text. Callable from any thread,
// at most once; a call whose responder is dropped unanswered gets no answer.
using Responder = std::function<void(util::Result<Json>)>;

// One call from a page: "plugin:<namespace>|<operation>" for the shell's own operations,
// anything else for an application command.
struct InvokeCall {
    std::string command;
    std::optional<Json> args;  // nullopt: the call carried raw bytes instead of an object
    std::string window_label = "main";
    bool local_origin = true;  // served from the application's own origin
    Responder respond;
};

struct WindowSpec {
    std::string label;
    std::string url = "index.html";
    std::string title = "Rudevezivi";
    int width = 1280;
    int height = 800;
    int min_width = 0;
    int min_height = 0;
    bool decorations = true;
    bool transparent = false;
    bool resizable = true;
};

// A monitor in physical pixels with its scale factor.
struct MonitorInfo {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale_factor = 1.0;
};

// A rectangle in logical pixels, origin at the top left.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// A window's frame and the usable area (without panels) of the screen it should be on.
struct WindowFrames {
    Rect window;
    Rect visible_area;
};

struct MenuItem {
    enum class Kind { Item, Separator, Standard };
    Kind kind = Kind::Item;
    std::string id;           // reported to on_menu_event; for Standard: undo, redo, cut, copy, paste,
                              // select_all, minimize, maximize
    std::string text;
    std::string accelerator;  // "CmdOrCtrl+O"
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct FileDialogOptions {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};
// Picked paths; nullopt when the user cancelled.
using DialogCallback = std::function<void(util::Result<std::optional<std::vector<std::string>>>)>;

enum class RunEvent { Exit, Reopen };

// What the application gives the shell. Called on the shell's main thread unless noted.
class ShellHost {
public:
    virtual ~ShellHost() = default;
    // Once, after the windows of the configuration exist and before the loop runs. An error
    // ends the start (the shell returns from `run` with status 1).
    virtual util::Result<void> on_setup() = 0;
    // An application command. False when the name is unknown; the shell then answers
    // "Command {} not found".
    virtual bool on_command(InvokeCall& call) = 0;
    // The user or a page asked to close a window; true keeps the window open.
    virtual bool on_close_requested(std::string_view label) = 0;
    // An item of the tray or application menu was chosen.
    virtual void on_menu_event(std::string_view id) = 0;
    virtual void on_run_event(RunEvent event) = 0;
};

// The desktop shell: windows with a web view, invoke and events, tray and menus, dialogs,
// notifications and open-with-system. Unless noted every method may be called from any thread;
// window operations are carried out on the main thread and their outcome returned.
class Shell {
public:
    virtual ~Shell() = default;

    virtual std::string_view kind() const = 0;  // "gtk", "browser", "headless"
    // Creates the configured windows, calls `host.on_setup()` and runs the event loop on the
    // calling (main) thread until `exit`. Returns the exit code.
    virtual int run(const app_context::AppContext& context, ShellHost& host) = 0;
    // Ends the loop with `code`; the Exit run event is delivered first.
    virtual void exit(int code) = 0;
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Broadcasts an event to every window.
    [[nodiscard]] virtual util::Result<void> emit(std::string_view event, const Json& payload) = 0;

    [[nodiscard]] virtual std::vector<std::string> window_labels() = 0;
    [[nodiscard]] virtual util::Result<void> create_window(const WindowSpec& spec) = 0;
    [[nodiscard]] virtual util::Result<bool> is_visible(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<bool> is_minimized(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<bool> is_maximized(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<bool> is_focused(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<std::string> title(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<void> show(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<void> hide(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<void> minimize(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<void> unminimize(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<void> toggle_maximize(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<void> unmaximize(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<void> focus(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<void> start_dragging(std::string_view label) = 0;
    // Asks to close: the host's close handler may keep the window open.
    [[nodiscard]] virtual util::Result<void> request_close(std::string_view label) = 0;
    // Closes without asking.
    [[nodiscard]] virtual util::Result<void> destroy(std::string_view label) = 0;
    [[nodiscard]] virtual util::Result<void> set_size(std::string_view label, int width, int height) = 0;
    [[nodiscard]] virtual util::Result<void> set_position(std::string_view label, int x, int y) = 0;
    [[nodiscard]] virtual util::Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) = 0;
    // Nothing when the shell has no screen.
    [[nodiscard]] virtual util::Result<std::optional<WindowFrames>> window_frames(std::string_view label) = 0;

    // Application-level visibility (the Dock on macOS); shells without one log and succeed.
    [[nodiscard]] virtual util::Result<void> set_app_visible(bool visible) = 0;

    [[nodiscard]] virtual util::Result<void> set_tray_menu(const std::vector<MenuItem>& items) = 0;
    [[nodiscard]] virtual util::Result<void> set_app_menu(const std::vector<Menu>& menus) = 0;

    // Native open/save/folder dialog; `done` runs on any thread.
    virtual void file_dialog(FileDialogOptions options, DialogCallback done) = 0;
    [[nodiscard]] virtual util::Result<void> notify(std::string_view title, std::string_view body) = 0;
    // Opens a link with the system's default handler.
    [[nodiscard]] virtual util::Result<void> open_with_system(std::string_view target) = 0;
};

enum class ShellKind { Gtk, Browser, Headless };

struct ShellOptions {
    ShellKind kind = ShellKind::Headless;
    bool open_browser = true;  // browser shell: launch the system browser on the URL
};

// A modal message with one OK button, shown before any shell runs; returns when dismissed.
// Without a display it does nothing.
void show_message_dialog(std::string_view title, std::string_view text);

// Keeps standard output for what the shell itself prints (the headless protocol, the browser
// shell's address) and points descriptor 1 at standard error, so logs and libraries can never
// write to it. Call it before anything logs.
void reserve_stdout_for_protocol();
// Writes to the reserved standard output (the real one if nothing was reserved).
void write_stdout(std::string_view text);

// True when a graphical display is available to the GTK shell.
bool display_available();

// Builds the shell; GTK fails when no display can be opened.
[[nodiscard]] util::Result<std::unique_ptr<Shell>> make_shell(const ShellOptions& options);

}  // namespace rudevezivi::shell
