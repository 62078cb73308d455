#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace rudevezivi::shell {
class AppHandle;
}

namespace rudevezivi::commands {

using util::Json;

// The arguments of one UI call, read by key with the dispatcher's error texts:
// "invalid args `taskId` for command `get_task_detail`: command get_task_detail missing required key taskId".
class CommandArgs {
public:
    CommandArgs(std::string_view command, const Json* object, std::string window_label = "main",
                shell::AppHandle* app = nullptr)
        : command_(command), object_(object), window_label_(std::move(window_label)), app_(app) {}

    std::string_view command() const { return command_; }
    // "main" or "workspace-<id>": the window whose web view made the call.
    const std::string& window_label() const { return window_label_; }
    // The whole argument object (null when the call carried bytes).
    const Json& raw() const;
    // The application handle: managed states, the shell, events. Set for every call the
    // dispatcher makes; null only in tests that build CommandArgs by hand.
    shell::AppHandle* app() const { return app_; }

    template <class T>
    [[nodiscard]] util::Result<T> required(std::string_view key) const {
        auto value = RDZ_TRY(find(key));
        if (!value)
            return util::fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
        return convert<T>(key, *value);
    }

    // Absent key and null both give nullopt.
    template <class T>
    [[nodiscard]] util::Result<std::optional<T>> optional(std::string_view key) const {
        auto value = RDZ_TRY(find(key));
        if (!value || value->is_null())
            return std::optional<T>{};
        auto converted = RDZ_TRY(convert<T>(key, *value));
        return std::optional<T>{std::move(converted)};
    }

    std::string invalid(std::string_view key, std::string_view reason) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
    }

private:
    util::Result<const Json*> find(std::string_view key) const;

    template <class T>
    util::Result<T> convert(std::string_view key, const Json& value) const {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            if (!value.is_number_integer())
                return util::fail(invalid(key, fmt::format("invalid type: {}, expected an integer", value.type_name())));
            if (value.is_number_unsigned()) {
                auto v = value.get<std::uint64_t>();
                if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return util::fail(invalid(key, fmt::format("invalid value: integer `{}`, out of range", v)));
                return static_cast<T>(v);
            }
            auto v = value.get<std::int64_t>();
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
                return util::fail(invalid(key, fmt::format("invalid value: integer `{}`, out of range", v)));
            return static_cast<T>(v);
        } else {
            try {
                return value.get<T>();
            } catch (const std::exception& error) {
                return util::fail(invalid(key, error.what()));
            }
        }
    }

    std::string_view command_;
    const Json* object_;
    std::string window_label_;
    shell::AppHandle* app_;
};

// Synchronous handlers run inline on the thread that delivered the call and must be short.
using SyncHandler = std::function<util::Result<Json>(const CommandArgs&)>;
// Asynchronous handlers run as a task of the run time; the args object lives until the task ends.
using AsyncHandler = std::function<boost::asio::awaitable<util::Result<Json>>(CommandArgs)>;

struct CommandEntry {
    SyncHandler sync;    // set for synchronous commands
    AsyncHandler async;  // set for asynchronous commands
};

// Name → handler, filled once at start-up by each feature's register function. A second
// registration of a name replaces the first.
class CommandRegistry {
public:
    void add_sync(std::string name, SyncHandler handler);
    void add_async(std::string name, AsyncHandler handler);
    const CommandEntry* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    std::vector<std::string> names() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, CommandEntry, Hash, std::equal_to<>> entries_;
};

}  // namespace rudevezivi::commands
