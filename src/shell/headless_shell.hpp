#pragma once

#include "shell/loop_shell.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rudevezivi::shell {

// No window: one JSON request per line on standard input ({"id":1,"cmd":"…","args":{…}},
// optional "window" label), answers {"id":1,"ok":…} / {"id":1,"err":"…"} and events
// {"event":…,"payload":…} on standard output. The end of input ends the application once every
// call in flight has been answered.
class HeadlessShell final : public LoopShell {
public:
    HeadlessShell();
    ~HeadlessShell() override;

    std::string_view kind() const override { return "headless"; }
    util::Result<void> emit(std::string_view event, const Json& payload) override;
    util::Result<void> open_with_system(std::string_view target) override;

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
};

}  // namespace rudevezivi::shell
