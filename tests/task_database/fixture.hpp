#pragma once

#include "task_database/task_database.hpp"
#include "temp_home.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

namespace rudevezivi::task_database::testing {

// A stored message with the given id, role, content and time.
inline StoredMessage message(std::string id, std::string role, std::string content, std::int64_t timestamp) {
    StoredMessage m;
    m.id = std::move(id);
    m.role = std::move(role);
    m.content = std::move(content);
    m.timestamp = timestamp;
    return m;
}

// Collects every log line while alive.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return stream_.str(); }
    bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        auto all = text();
        for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1))
            ++n;
        return n;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

// A temporary workspace with its `.rudevezivi` folder.
class WorkspaceTest : public ::testing::Test {
protected:
    WorkspaceTest() : workspace_(home_.make_workspace()) {
        std::filesystem::create_directories(workspace_ / ".rudevezivi");
    }
    std::filesystem::path db_file() const { return TaskDatabase::database_path(workspace_); }
    TaskDatabase open_db() {
        auto db = TaskDatabase::open(db_file());
        if (!db)
            throw std::runtime_error("open failed: " + db.error().message);
        return std::move(*db);
    }
    // A plain connection for building old files and checking rows behind the API.
    SQLite::Database raw() const { return SQLite::Database(db_file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
    std::int64_t count(const std::string& sql) const {
        auto db = raw();
        return db.execAndGet(sql).getInt64();
    }

    test_support::TempHome home_;
    std::filesystem::path workspace_;
};

}  // namespace rudevezivi::task_database::testing
