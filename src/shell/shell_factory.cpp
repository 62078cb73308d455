#include "shell/headless_shell.hpp"
#include "shell/shell.hpp"

#include <cstdlib>

namespace rudevezivi::shell {

#ifdef RDZ_HAVE_GTK
util::Result<std::unique_ptr<Shell>> make_gtk_shell();
bool gtk_display_available();
void gtk_message_dialog(std::string_view title, std::string_view text);
#endif
util::Result<std::unique_ptr<Shell>> make_browser_shell(bool open_browser);

bool display_available() {
#ifdef RDZ_HAVE_GTK
    return gtk_display_available();
#else
    return false;
#endif
}

void show_message_dialog(std::string_view title, std::string_view text) {
#ifdef RDZ_HAVE_GTK
    if (gtk_display_available())
        gtk_message_dialog(title, text);
#endif
}

util::Result<std::unique_ptr<Shell>> make_shell(const ShellOptions& options) {
    switch (options.kind) {
    case ShellKind::Headless: return std::unique_ptr<Shell>(std::make_unique<HeadlessShell>());
    case ShellKind::Browser: return make_browser_shell(options.open_browser);
    case ShellKind::Gtk:
#ifdef RDZ_HAVE_GTK
        return make_gtk_shell();
#else
        return util::fail("this build has no GTK shell");
#endif
    }
    return util::fail("unknown shell");
}

}  // namespace rudevezivi::shell
