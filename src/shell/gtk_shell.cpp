#include "app_context/app_config.hpp"
#include "app_context/asset_table.hpp"
#include "app_context/local_files.hpp"
#include "app_context/capabilities.hpp"
#include "shell/invoke_router.hpp"
#include "shell/shell.hpp"
#include "util/log_target.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

namespace rudevezivi::shell {

namespace {
constexpr util::LogTarget module_log("rudevezivi::shell");

constexpr const char* scheme = "rudevezivi";
constexpr std::string_view origin = "rudevezivi://localhost";

constexpr std::string_view gtk_transport = R"JS(
window.__RUDEVEZIVI__.setTransport(function (text) {
  window.webkit.messageHandlers.invoke.postMessage(text);
});
)JS";

std::string accelerator_for(std::string_view text) {
    std::string out;
    std::string_view rest = text;
    while (true) {
        auto plus = rest.find('+');
        std::string_view part = rest.substr(0, plus);
        if (plus == std::string_view::npos) {
            out += util::to_lower_ascii(part);
            break;
        }
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Cmd")
            out += "<Control>";
        else if (part == "Shift")
            out += "<Shift>";
        else if (part == "Alt")
            out += "<Alt>";
        rest.remove_prefix(plus + 1);
    }
    return out;
}

class GtkShell;

struct NativeWindow {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkAccelGroup* accelerators = nullptr;  // the application menu's shortcuts
    WebKitWebView* view = nullptr;
};

class GtkShell final : public Shell {
public:
    GtkShell() : main_thread_(std::this_thread::get_id()) {}

    std::string_view kind() const override { return "gtk"; }

    int run(const app_context::AppContext& context, ShellHost& host) override {
        context_ = &context;
        host_ = &host;
        WebKitWebContext* web_context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(web_context, scheme, &GtkShell::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        // Module scripts need a secure, CORS-enabled origin.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        for (const auto& config : context.config.windows) {
            WindowSpec spec{config.label,     config.url,        config.title,       config.width, config.height,
                            config.min_width, config.min_height, config.decorations, config.transparent,
                            config.resizable};
            if (auto created = create_window(spec); !created) {
                module_log.error("[shell] cannot create window {}: {}", spec.label, created.error());
                return 1;
            }
        }
        if (auto setup = host.on_setup(); !setup) {
            module_log.error("[shell] set-up failed: {}", setup.error());
            return 1;
        }
        running_ = true;
        gtk_main();
        running_ = false;
        host.on_run_event(RunEvent::Exit);
        return exit_code_;
    }

    void exit(int code) override {
        post([this, code] {
            exit_code_ = code;
            if (running_)
                gtk_main_quit();
        });
    }

    void post(std::function<void()> task) override {
        auto* heap = new std::function<void()>(std::move(task));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    util::Result<void> emit(std::string_view event, const Json& payload) override {
        std::string message = util::to_compact_json(Json{{"event", event}, {"payload", payload}});
        post([this, message = std::move(message)] {
            for (auto& [label, window] : windows_)
                deliver(*window, message);
        });
        return {};
    }

    std::vector<std::string> window_labels() override {
        return on_main<std::vector<std::string>>([this] {
            std::vector<std::string> labels;
            for (const auto& [label, window] : windows_)
                labels.push_back(label);
            return labels;
        });
    }

    util::Result<void> create_window(const WindowSpec& spec) override {
        return on_main<util::Result<void>>([&]() -> util::Result<void> { return create_native_window(spec); });
    }

    util::Result<bool> is_visible(std::string_view label) override {
        return with_window<bool>(label, [](NativeWindow& w) -> util::Result<bool> { return gtk_widget_get_visible(w.window) != 0; });
    }
    util::Result<bool> is_minimized(std::string_view label) override {
        return with_window<bool>(label, [](NativeWindow& w) -> util::Result<bool> {
            GdkWindow* gdk = gtk_widget_get_window(w.window);
            return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
        });
    }
    util::Result<bool> is_maximized(std::string_view label) override {
        return with_window<bool>(label, [](NativeWindow& w) -> util::Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(w.window)) != 0; });
    }
    util::Result<bool> is_focused(std::string_view label) override {
        return with_window<bool>(label, [](NativeWindow& w) -> util::Result<bool> { return gtk_window_is_active(GTK_WINDOW(w.window)) != 0; });
    }
    util::Result<std::string> title(std::string_view label) override {
        return with_window<std::string>(label, [](NativeWindow& w) -> util::Result<std::string> {
            const char* text = gtk_window_get_title(GTK_WINDOW(w.window));
            return std::string(text ? text : "");
        });
    }
    util::Result<void> show(std::string_view label) override {
        return act(label, [](NativeWindow& w) { gtk_widget_show(w.window); });
    }
    util::Result<void> hide(std::string_view label) override {
        return act(label, [](NativeWindow& w) { gtk_widget_hide(w.window); });
    }
    util::Result<void> minimize(std::string_view label) override {
        return act(label, [](NativeWindow& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
    }
    util::Result<void> unminimize(std::string_view label) override {
        return act(label, [](NativeWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
    }
    util::Result<void> toggle_maximize(std::string_view label) override {
        return act(label, [](NativeWindow& w) {
            if (gtk_window_is_maximized(GTK_WINDOW(w.window)))
                gtk_window_unmaximize(GTK_WINDOW(w.window));
            else
                gtk_window_maximize(GTK_WINDOW(w.window));
        });
    }
    util::Result<void> unmaximize(std::string_view label) override {
        return act(label, [](NativeWindow& w) { gtk_window_unmaximize(GTK_WINDOW(w.window)); });
    }
    util::Result<void> focus(std::string_view label) override {
        return act(label, [](NativeWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
    }
    util::Result<void> start_dragging(std::string_view label) override {
        return act(label, [](NativeWindow& w) {
            GdkDisplay* display = gtk_widget_get_display(w.window);
            GdkSeat* seat = gdk_display_get_default_seat(display);
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer)
                return;
            gint x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
        });
    }
    util::Result<void> request_close(std::string_view label) override {
        std::string name(label);
        if (!on_main<bool>([&] { return windows_.contains(name); }))
            return util::fail(fmt::format("window not found: {}", label));
        post([this, name] {
            if (host_ && host_->on_close_requested(name))
                return;
            (void)destroy(name);
        });
        return {};
    }
    util::Result<void> destroy(std::string_view label) override {
        return act(label, [](NativeWindow& w) { gtk_widget_destroy(w.window); });
    }
    util::Result<void> set_size(std::string_view label, int width, int height) override {
        return act(label, [=](NativeWindow& w) { gtk_window_resize(GTK_WINDOW(w.window), width, height); });
    }
    util::Result<void> set_position(std::string_view label, int x, int y) override {
        return act(label, [=](NativeWindow& w) { gtk_window_move(GTK_WINDOW(w.window), x, y); });
    }
    util::Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) override {
        return with_window<std::optional<MonitorInfo>>(label, [](NativeWindow& w) -> util::Result<std::optional<MonitorInfo>> {
            GdkDisplay* display = gtk_widget_get_display(w.window);
            GdkWindow* gdk = gtk_widget_get_window(w.window);
            GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
            if (!monitor && gdk_display_get_n_monitors(display) > 0)
                monitor = gdk_display_get_monitor(display, 0);
            if (!monitor)
                return std::optional<MonitorInfo>{};
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            const int scale = gdk_monitor_get_scale_factor(monitor);
            // GTK works in logical pixels; report physical ones with the scale, as callers expect.
            return std::optional<MonitorInfo>{MonitorInfo{area.x * scale, area.y * scale, area.width * scale,
                                                          area.height * scale, static_cast<double>(scale)}};
        });
    }

    util::Result<std::optional<WindowFrames>> window_frames(std::string_view label) override {
        return with_window<std::optional<WindowFrames>>(label, [](NativeWindow& w) -> util::Result<std::optional<WindowFrames>> {
            GdkDisplay* display = gtk_widget_get_display(w.window);
            GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
            if (!monitor && gdk_display_get_n_monitors(display) > 0)
                monitor = gdk_display_get_monitor(display, 0);
            if (!monitor)
                return std::optional<WindowFrames>{};
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            WindowFrames frames;
            frames.visible_area = Rect{area.x, area.y, area.width, area.height};
            gtk_window_get_position(GTK_WINDOW(w.window), &frames.window.x, &frames.window.y);
            gtk_window_get_size(GTK_WINDOW(w.window), &frames.window.width, &frames.window.height);
            return std::optional<WindowFrames>{frames};
        });
    }

    util::Result<void> set_app_visible(bool visible) override {
        // There is no Dock on this desktop: hiding to the tray is hiding the window.
        module_log.debug("[shell] application visibility ({}) has no desktop equivalent", visible);
        return {};
    }

    util::Result<void> set_tray_menu(const std::vector<MenuItem>& items) override {
        return on_main<util::Result<void>>([&]() -> util::Result<void> {
            if (!indicator_) {
                auto icon_dir = write_tray_icon();
                if (!icon_dir)
                    return util::fail(icon_dir.error());
                indicator_ = app_indicator_new_with_path("rudevezivi-main-tray", "rudevezivi-tray",
                                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir->c_str());
                if (!indicator_)
                    return util::fail("cannot create the tray icon");
                app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
            }
            GtkWidget* menu = gtk_menu_new();
            for (const auto& item : items)
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_menu_item(item, nullptr, nullptr));
            gtk_widget_show_all(menu);
            app_indicator_set_menu(indicator_, GTK_MENU(menu));
            return {};
        });
    }

    util::Result<void> set_app_menu(const std::vector<Menu>& menus) override {
        return on_main<util::Result<void>>([&]() -> util::Result<void> {
            app_menus_ = menus;
            for (auto& [label, window] : windows_)
                install_menu_bar(*window);
            return {};
        });
    }

    void file_dialog(FileDialogOptions options, DialogCallback done) override {
        post([this, options = std::move(options), done = std::move(done)]() mutable {
            GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                          : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
            GtkWindow* parent = nullptr;
            if (auto it = windows_.find("main"); it != windows_.end())
                parent = GTK_WINDOW(it->second->window);
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            gtk_file_chooser_set_select_multiple(chooser, options.multiple);
            if (!options.default_path.empty()) {
                std::filesystem::path path(options.default_path);
                if (options.save) {
                    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
                    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
                } else {
                    gtk_file_chooser_set_current_folder(chooser, path.c_str());
                }
            }
            for (const auto& [name, extensions] : options.filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, name.c_str());
                for (const auto& extension : extensions)
                    gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
                gtk_file_chooser_add_filter(chooser, filter);
            }
            auto* callback = new DialogCallback(std::move(done));
            g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                                 std::unique_ptr<DialogCallback> done(static_cast<DialogCallback*>(data));
                                 if (response != GTK_RESPONSE_ACCEPT) {
                                     (*done)(std::optional<std::vector<std::string>>{});
                                 } else {
                                     std::vector<std::string> paths;
                                     GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                                     for (GSList* it = files; it; it = it->next) {
                                         paths.emplace_back(static_cast<char*>(it->data));
                                         g_free(it->data);
                                     }
                                     g_slist_free(files);
                                     (*done)(std::optional<std::vector<std::string>>{std::move(paths)});
                                 }
                                 g_object_unref(native);
                             }),
                             callback);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        });
    }

    util::Result<void> notify(std::string_view title, std::string_view body) override {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            std::string message = error ? error->message : "no session bus";
            g_clear_error(&error);
            return util::fail(fmt::format("notifications are unavailable: {}", message));
        }
        GVariantBuilder actions, hints;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        std::string summary(title), text(body);
        g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify",
                               g_variant_new("(susssasa{sv}i)", "Rudevezivi", 0u, "", summary.c_str(), text.c_str(),
                                             &actions, &hints, -1),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_object_unref(bus);
        return {};
    }

    util::Result<void> open_with_system(std::string_view target) override {
        std::string uri(target);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            return util::fail(message);
        }
        return {};
    }

private:
    template <class T, class F>
    T on_main(F&& work) {
        if (on_main_thread())
            return work();
        std::promise<T> promise;
        auto future = promise.get_future();
        post([&] {
            try {
                promise.set_value(work());
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return future.get();
    }

    template <class T, class F>
    util::Result<T> with_window(std::string_view label, F&& work) {
        std::string name(label);
        return on_main<util::Result<T>>([&]() -> util::Result<T> {
            auto it = windows_.find(name);
            if (it == windows_.end())
                return util::fail(fmt::format("window not found: {}", name));
            return work(*it->second);
        });
    }

    template <class F>
    util::Result<void> act(std::string_view label, F&& work) {
        auto done = with_window<bool>(label, [&](NativeWindow& w) -> util::Result<bool> {
            work(w);
            return true;
        });
        if (!done)
            return util::fail(done.error());
        return {};
    }

    util::Result<void> create_native_window(const WindowSpec& spec) {
        if (windows_.contains(spec.label))
            return util::fail(fmt::format("a window with label `{}` already exists", spec.label));
        auto native = std::make_unique<NativeWindow>();
        native->shell = this;
        native->label = spec.label;
        native->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(native->window);
        gtk_window_set_title(window, spec.title.c_str());
        gtk_window_set_default_size(window, spec.width, spec.height);
        gtk_window_set_decorated(window, spec.decorations);
        gtk_window_set_resizable(window, spec.resizable);
        if (spec.min_width > 0 || spec.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = spec.min_width;
            hints.min_height = spec.min_height;
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        set_window_icon(window);
        if (spec.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(native->window);
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(native->window, visual);
            gtk_widget_set_app_paintable(native->window, TRUE);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-received::invoke", G_CALLBACK(&GtkShell::on_script_message),
                         native.get());
        webkit_user_content_manager_register_script_message_handler(content, "invoke");
        std::string script = bridge_script(spec.label, gtk_transport);
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
        native->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
        if (spec.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(native->view, &clear);
        }
        native->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(native->box), GTK_WIDGET(native->view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(native->window), native->box);
        g_signal_connect(native->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), native.get());
        g_signal_connect(native->window, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), native.get());
        g_signal_connect(native->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), native.get());

        std::string url = spec.url;
        if (!url.starts_with("http://") && !url.starts_with("https://") && !url.starts_with(scheme))
            url = fmt::format("{}/{}", origin, url.starts_with('/') ? url.substr(1) : url);
        webkit_web_view_load_uri(native->view, url.c_str());
        NativeWindow& ref = *native;
        windows_[spec.label] = std::move(native);
        if (!app_menus_.empty())
            install_menu_bar(ref);
        gtk_widget_show_all(ref.window);
        return {};
    }

    void set_window_icon(GtkWindow* window) {
        if (!context_)
            return;
        const auto& icon = context_->default_window_icon;
        if (icon.pixels.empty())
            return;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }

    util::Result<std::string> write_tray_icon() {
        const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
        std::filesystem::path dir = runtime_dir && *runtime_dir ? std::filesystem::path(runtime_dir)
                                                                : std::filesystem::temp_directory_path();
        dir /= fmt::format("rudevezivi-{}", ::getuid());
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        auto icon = app_context::application_icon();
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
        GError* error = nullptr;
        const std::string file = (dir / "rudevezivi-tray.png").string();
        gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            return util::fail(fmt::format("cannot write the tray icon: {}", message));
        }
        return dir.string();
    }

    GtkWidget* make_menu_item(const MenuItem& item, GtkAccelGroup* accelerators, NativeWindow* window) {
        if (item.kind == MenuItem::Kind::Separator)
            return gtk_separator_menu_item_new();
        struct Standard {
            const char* id;
            const char* text;
            const char* accelerator;
        };
        static const Standard standards[] = {
            {"undo", "_Undo", "<Control>z"},   {"redo", "_Redo", "<Control><Shift>z"}, {"cut", "Cu_t", "<Control>x"},
            {"copy", "_Copy", "<Control>c"},   {"paste", "_Paste", "<Control>v"},      {"select_all", "Select _All", "<Control>a"},
            {"minimize", "Mi_nimize", "<Control>m"}, {"maximize", "_Zoom", ""},
        };
        std::string text = item.text;
        std::string accelerator = item.accelerator.empty() ? std::string() : accelerator_for(item.accelerator);
        if (item.kind == MenuItem::Kind::Standard)
            for (const auto& standard : standards)
                if (item.id == standard.id) {
                    text = standard.text;
                    accelerator = standard.accelerator;
                }
        GtkWidget* widget = gtk_menu_item_new_with_mnemonic(text.c_str());
        if (accelerators && !accelerator.empty()) {
            guint key = 0;
            GdkModifierType modifiers{};
            gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
            if (key != 0)
                gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
        }
        struct Activation {
            GtkShell* shell;
            std::string id;
            bool standard;
            std::string label;
        };
        auto* activation = new Activation{this, item.id, item.kind == MenuItem::Kind::Standard, window ? window->label : ""};
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* a = static_cast<Activation*>(data);
                if (a->standard)
                    a->shell->run_standard_item(a->id, a->label);
                else if (a->shell->host_)
                    a->shell->host_->on_menu_event(a->id);
            }),
            activation, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
        return widget;
    }

    void run_standard_item(const std::string& id, const std::string& label) {
        auto it = windows_.find(label);
        if (it == windows_.end())
            return;
        NativeWindow& w = *it->second;
        static const std::map<std::string, const char*> editing = {
            {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
            {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
            {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        };
        if (auto command = editing.find(id); command != editing.end())
            webkit_web_view_execute_editing_command(w.view, command->second);
        else if (id == "minimize")
            gtk_window_iconify(GTK_WINDOW(w.window));
        else if (id == "maximize")
            (void)toggle_maximize(label);
    }

    // The window shows the page's own title bar only; the application menu's shortcuts stay
    // as window accelerators and its items are reached from the page's title-bar menu and the tray.
    void install_menu_bar(NativeWindow& window) {
        if (window.accelerators) {
            gtk_window_remove_accel_group(GTK_WINDOW(window.window), window.accelerators);
            g_object_unref(window.accelerators);
        }
        window.accelerators = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window.window), window.accelerators);
        for (const auto& menu : app_menus_)
            for (const auto& item : menu.items) {
                // Editing shortcuts belong to the web view itself.
                if (item.kind == MenuItem::Kind::Separator || item.accelerator.empty())
                    continue;
                guint key = 0;
                GdkModifierType modifiers{};
                gtk_accelerator_parse(accelerator_for(item.accelerator).c_str(), &key, &modifiers);
                if (key == 0)
                    continue;
                struct Activation {
                    GtkShell* shell;
                    std::string id;
                    bool standard;
                    std::string label;
                };
                auto* activation = new Activation{this, item.id, item.kind == MenuItem::Kind::Standard, window.label};
                GClosure* closure = g_cclosure_new(
                    G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
                        auto* a = static_cast<Activation*>(data);
                        if (a->standard)
                            a->shell->run_standard_item(a->id, a->label);
                        else if (a->shell->host_)
                            a->shell->host_->on_menu_event(a->id);
                        return TRUE;
                    }),
                    activation, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); });
                gtk_accel_group_connect(window.accelerators, key, modifiers, GTK_ACCEL_VISIBLE, closure);
            }
    }

    void deliver(NativeWindow& window, const std::string& message) {
        std::string script = fmt::format("window.__RUDEVEZIVI__ && window.__RUDEVEZIVI__.receive({});", message);
        webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        GtkShell* self = window->shell;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        const std::string label = window->label;
        auto parsed = util::parse_json(message);
        if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
            return;
        Json id = parsed->value("id", Json(nullptr));
        InvokeCall call;
        call.command = (*parsed)["cmd"].get<std::string>();
        call.args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
        call.window_label = label;
        // Only pages of the application's own origin are local; anything else may call nothing.
        const char* page = webkit_web_view_get_uri(window->view);
        call.local_origin = page && std::string_view(page).starts_with(origin);
        call.respond = [self, label, id](util::Result<Json> answer) {
            Json reply = answer ? Json{{"id", id}, {"ok", std::move(*answer)}} : Json{{"id", id}, {"err", answer.error()}};
            self->post([self, label, text = util::to_compact_json(reply)] {
                if (auto it = self->windows_.find(label); it != self->windows_.end())
                    self->deliver(*it->second, text);
            });
        };
        route_invoke(*self, *self->host_, *self->context_, std::move(call));
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        std::string_view path = uri.starts_with(origin) ? uri.substr(origin.size()) : webkit_uri_scheme_request_get_path(request);
        auto file = app_context::serve_local_file(path);
        app_context::AssetResponse asset =
            file ? std::move(file->asset) : app_context::serve_asset(*self->context_->assets, path, origin);
        auto* body = new std::string(std::move(asset.body));
        GInputStream* stream = g_memory_input_stream_new_from_data(
            body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
        g_object_set_data_full(G_OBJECT(stream), "rdz-body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", asset.allow_origin.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // The web view stays on the application's pages: links elsewhere open in the system browser.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string_view uri = webkit_uri_request_get_uri(request);
        if (uri.starts_with(origin) || uri == "about:blank")
            return FALSE;
        webkit_policy_decision_ignore(decision);
        auto* window = static_cast<NativeWindow*>(data);
        if (app_context::shell_open_allowed(uri))
            if (auto opened = window->shell->open_with_system(uri); !opened)
                module_log.warn("[shell] cannot open {}: {}", uri, opened.error());
        return TRUE;
    }

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        GtkShell* self = window->shell;
        return self->host_ && self->host_->on_close_requested(window->label) ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        GtkShell* self = window->shell;
        self->windows_.erase(window->label);  // frees `window`
        if (self->windows_.empty() && self->running_)
            gtk_main_quit();
    }

    std::thread::id main_thread_;
    const app_context::AppContext* context_ = nullptr;
    ShellHost* host_ = nullptr;
    std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows_;
    std::vector<Menu> app_menus_;
    AppIndicator* indicator_ = nullptr;
    bool running_ = false;
    int exit_code_ = 0;
};

}  // namespace

bool gtk_display_available() {
    static const bool available = [] {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!display || !*display) && (!wayland || !*wayland))
            return false;
        return gtk_init_check(nullptr, nullptr) != 0;
    }();
    return available;
}

void gtk_message_dialog(std::string_view title, std::string_view text) {
    std::string message(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    std::string heading(title);
    gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
}

util::Result<std::unique_ptr<Shell>> make_gtk_shell() {
    if (!gtk_display_available())
        return util::fail("no graphical display could be opened (set DISPLAY, or use --shell=browser)");
    return std::unique_ptr<Shell>(std::make_unique<GtkShell>());
}

}  // namespace rudevezivi::shell
