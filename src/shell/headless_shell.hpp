#pragma once

#include "shell/loop_shell.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace rudevezivi::shell {

// No window: one JSON request per line on standard input ({"id":1,"cmd":"…","args":{…}},
// optional "window" label), answers {"id":1,"ok":…} / {"id":1,"err":"…"} and events
// {"event":…,"payload":…} on standard output. The end of input ends the application once every
// call in flight has been answered.
// The application menu: {"menu":"open","window":"main"} focuses the window (when given) and
// chooses the item. A file dialog writes {"dialog":N,"title":…,"directory":…,"multiple":…,
// "save":…}; the line {"dialog":N,"pick":"/path"} (or a list of paths, or null to cancel)
// answers it.
class HeadlessShell final : public LoopShell {
public:
    HeadlessShell();
    ~HeadlessShell() override;

    std::string_view kind() const override { return "headless"; }
    util::Result<void> emit(std::string_view event, const Json& payload) override;
    util::Result<void> open_with_system(std::string_view target) override;
    void file_dialog(FileDialogOptions options, DialogCallback done) override;

protected:
    util::Result<void> start(const app_context::AppContext& context, ShellHost& host) override;
    void stop() override;

private:
    void handle_line(const std::string& line);
    void write_line(const Json& message);
    void answered();

    int protocol_fd_ = -1;
    std::mutex write_mutex_;
    std::thread reader_;
    std::mutex pending_mutex_;
    std::condition_variable drained_;
    std::size_t pending_ = 0;
    std::mutex dialogs_mutex_;
    std::map<std::int64_t, DialogCallback> dialogs_;
    std::int64_t next_dialog_ = 1;
};

}  // namespace rudevezivi::shell
