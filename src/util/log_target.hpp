#pragma once

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace rudevezivi::util {

// A logger whose records carry `target` (the path of the module that logs) and go to the
// default logger's sinks at its level; it follows a replaced default logger.
inline std::shared_ptr<spdlog::logger> module_logger(std::string_view target) {
    struct Entry {
        std::weak_ptr<spdlog::logger> base;
        std::shared_ptr<spdlog::logger> logger;
    };
    static std::mutex mutex;
    static std::map<std::string, Entry, std::less<>> loggers;
    auto base = spdlog::default_logger();
    std::lock_guard lock(mutex);
    auto it = loggers.find(target);
    if (it == loggers.end() || it->second.base.lock() != base) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target), base->sinks().begin(), base->sinks().end());
        it = loggers.insert_or_assign(std::string(target), Entry{base, std::move(logger)}).first;
    }
    it->second.logger->set_level(base->level());
    return it->second.logger;
}

// The log calls of one module, under its target.
class LogTarget {
public:
    constexpr explicit LogTarget(std::string_view target) : target_(target) {}
    [[nodiscard]] constexpr std::string_view target() const { return target_; }

    template <class... Args>
    void debug(spdlog::format_string_t<Args...> format, Args&&... args) const {
        module_logger(target_)->debug(format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(spdlog::format_string_t<Args...> format, Args&&... args) const {
        module_logger(target_)->info(format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(spdlog::format_string_t<Args...> format, Args&&... args) const {
        module_logger(target_)->warn(format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(spdlog::format_string_t<Args...> format, Args&&... args) const {
        module_logger(target_)->error(format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void critical(spdlog::format_string_t<Args...> format, Args&&... args) const {
        module_logger(target_)->critical(format, std::forward<Args>(args)...);
    }

private:
    std::string_view target_;
};

}  // namespace rudevezivi::util
