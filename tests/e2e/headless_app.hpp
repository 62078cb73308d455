#pragma once

#include "child_process.hpp"
#include "temp_home.hpp"

#include "util/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rudevezivi::test_support {

// The built application in its headless shell, driven over its line protocol, with its home in
// `home`. Events seen while waiting for answers are kept for `wait_event`.
class HeadlessApp {
public:
    HeadlessApp(const std::string& binary, const TempHome& home,
                std::vector<std::pair<std::string, std::string>> extra_env = {})
        : process_({binary, "--shell=headless"}, env(home, std::move(extra_env))) {}

    static std::vector<std::pair<std::string, std::string>> env(const TempHome& home,
                                                                std::vector<std::pair<std::string, std::string>> extra) {
        std::vector<std::pair<std::string, std::string>> all{
            {"HOME", home.path().string()},
            {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
            {"RUDEVEZIVI_LANGUAGE", "en-US"},
            {"RUDEVEZIVI_UPDATE_BASE_URL", "http://127.0.0.1:1"},
            {"RUDEVEZIVI_MODELS_URL", "off"},
            // The system interpreter: version managers' shims look for their files under HOME.
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
        for (auto& entry : extra)
            all.push_back(std::move(entry));
        return all;
    }

    ChildProcess& process() { return process_; }

    // The answer line of one command ({"id","ok"} or {"id","err"}); null when none came.
    util::Json call(const std::string& command, util::Json args = util::Json::object(),
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        const int id = ++next_id_;
        if (!process_.write_line(util::to_compact_json(util::Json{{"id", id}, {"cmd", command}, {"args", args}})))
            return nullptr;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (auto line = next_line(until)) {
            if (line->contains("id") && (*line)["id"] == id)
                return *line;
        }
        return nullptr;
    }
    // The answer's "ok" value; fails the test when the command failed.
    util::Json ok(const std::string& command, util::Json args = util::Json::object()) {
        auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << command << ": " << answer.dump() << "\n"
                                                                 << process_.stderr_text();
        return answer.is_object() && answer.contains("ok") ? answer["ok"] : util::Json();
    }

    // The first event (seen or to come) named `name` whose payload satisfies `match`.
    std::optional<util::Json> wait_event(const std::string& name,
                                         const std::function<bool(const util::Json&)>& match = nullptr,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::size_t checked = 0;
        for (;;) {
            for (; checked < events_.size(); ++checked) {
                const auto& event = events_[checked];
                if (event["event"] == name && (!match || match(event["payload"])))
                    return event["payload"];
            }
            if (!next_line(until))
                return std::nullopt;
        }
    }
    const std::vector<util::Json>& events() const { return events_; }

    // Writes one protocol line as it is (menu choices, dialog answers).
    bool send(const util::Json& line) { return process_.write_line(util::to_compact_json(line)); }
    // The next file dialog the application opened ({"dialog":N,"title":…}), seen or to come.
    std::optional<util::Json> wait_dialog(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            for (; dialogs_seen_ < events_.size(); ++dialogs_seen_)
                if (events_[dialogs_seen_].contains("dialog"))
                    return events_[dialogs_seen_++];
            if (!next_line(until))
                return std::nullopt;
        }
    }

private:
    // Reads one protocol line; events are recorded. Nothing at the deadline or the end.
    std::optional<util::Json> next_line(std::chrono::steady_clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto line = process_.read_line(left);
        if (!line)
            return std::nullopt;
        auto json = util::parse_json(*line);
        if (!json)
            return util::Json::object();
        if (json->contains("event") || json->contains("dialog"))
            events_.push_back(*json);
        return std::move(*json);
    }

    ChildProcess process_;
    int next_id_ = 0;
    std::vector<util::Json> events_;
    std::size_t dialogs_seen_ = 0;
};

// Polls `predicate` until it holds or the deadline passes.
template <class F>
bool eventually(F predicate, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace rudevezivi::test_support
