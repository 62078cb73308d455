#pragma once

#include "radaviz/core/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The interface every agent tool implements, its result type and the small pieces the tools share.
namespace radaviz::tools {

class ToolContext;

// How much a tool can affect. The turn runner asks centrally for Write and Execute tools that do not
// gate themselves.
enum class PermissionLevel : std::uint8_t { None = 0, ReadOnly = 1, Write = 2, Execute = 3 };

struct ToolResult {
    std::string content;
    bool is_error = false;
    std::optional<nlohmann::json> metadata;
    std::vector<core::ContentBlock> content_blocks;

    static ToolResult success(std::string text);
    static ToolResult error(std::string text);
    // The same result with `value` as its only metadata.
    [[nodiscard]] ToolResult with_metadata(nlohmann::json value) &&;
};

class Tool {
public:
    virtual ~Tool() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::string_view description() const = 0;
    [[nodiscard]] virtual PermissionLevel permission_level() const = 0;
    // True when execute() itself asks the permission gate for what it touches.
    [[nodiscard]] virtual bool self_gates() const = 0;
    [[nodiscard]] virtual bool advanced() const { return false; }
    [[nodiscard]] virtual nlohmann::json input_schema() const = 0;
    // Every outcome, refusals included, is a ToolResult. The coroutine borrows the tool and `context`.
    virtual boost::asio::awaitable<ToolResult> execute(nlohmann::json input, const ToolContext& context) const = 0;
    [[nodiscard]] core::ToolDefinition to_definition() const;
};

using ToolList = std::vector<std::unique_ptr<Tool>>;

// The host's callback for end-of-job notices of background work. Copies share the callable; it may
// be called from any thread.
class CompletionNotifier {
public:
    explicit CompletionNotifier(std::function<void(std::string)> callback)
        : callback_(std::make_shared<std::function<void(std::string)>>(std::move(callback))) {}
    void notify(std::string text) const {
        if (callback_ && *callback_)
            (*callback_)(std::move(text));
    }

private:
    std::shared_ptr<std::function<void(std::string)>> callback_;
};

// Set when the user denies one call of a batch; copies share the flag. Never cleared.
class BatchRejection {
public:
    BatchRejection() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    [[nodiscard]] bool is_rejected() const { return flag_->load(std::memory_order_relaxed); }
    void reject() const { flag_->store(true, std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// What the shell tool keeps between commands of one session. Lock `mutex` to read or change it.
struct ShellState {
    std::mutex mutex;
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::string> env;
};

// The one shared state of a session id (exact match), created empty on first request.
std::shared_ptr<ShellState> session_shell_state(std::string_view session_id);

// "<tag attr="value">\nbody\n</tag>" with values and body escaped for the notice format.
std::string completion_notice(std::string_view tag, const std::vector<std::pair<std::string, std::string>>& attributes,
                              std::string_view body);

}  // namespace radaviz::tools
