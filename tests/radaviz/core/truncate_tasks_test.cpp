#include "radaviz/core/json_writer.hpp"
#include "radaviz/core/tasks.hpp"
#include "radaviz/core/truncate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace radaviz::core {
namespace {

using ::testing::HasSubstr;

std::string numbered_lines(std::size_t count, bool trailing_break) {
    std::string out;
    for (std::size_t i = 1; i <= count; ++i) {
        out += std::to_string(i);
        if (i < count || trailing_break)
            out += '\n';
    }
    return out;
}

TEST(TruncateTest, Windows) {
    struct Case {
        const char* text;
        std::size_t lines;
        std::size_t bytes;
        const char* head;
        const char* tail;
    };
    const Case cases[] = {
        {"a\nb\n", 2, 100, "a\nb", "a\nb\n"},
        {"a\nb\n", 3, 100, "a\nb\n", "a\nb\n"},
        {"a\nb\n", 1, 100, "a", "b\n"},
        {"a\nb", 1, 100, "a", "b"},
        {"a\nb", 0, 100, "", ""},
        {"abcdef", 5, 3, "abc", "def"},
        // "é" is two bytes: a window never ends or starts inside it.
        {"\xC3\xA9\xC3\xA9", 5, 3, "\xC3\xA9", "\xC3\xA9"},
        {"\xC3\xA9", 5, 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " lines=" << c.lines << " bytes=" << c.bytes);
        EXPECT_EQ(truncate::head_window(c.text, c.lines, c.bytes), c.head);
        EXPECT_EQ(truncate::tail_window(c.text, c.lines, c.bytes), c.tail);
    }
}

TEST(TruncateTest, BoundHeadTail) {
    std::string exactly = numbered_lines(4000, false);
    ASSERT_LE(exactly.size(), truncate::bound_max_bytes);
    EXPECT_FALSE(truncate::bound_head_tail(exactly).has_value());

    std::string with_breaks = numbered_lines(4000, true);
    auto bounded = truncate::bound_head_tail(with_breaks);
    ASSERT_TRUE(bounded.has_value());
    EXPECT_TRUE(bounded->starts_with("1\n2\n"));
    EXPECT_TRUE(bounded->ends_with("3999\n4000\n"));
    EXPECT_THAT(*bounded, HasSubstr(" bytes omitted) ...\n\n"));

    std::string long_line(102401, 'x');
    auto cut = truncate::bound_head_tail(long_line);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, std::string(51200, 'x') + "\n\n... (1 bytes omitted) ...\n\n" + std::string(51200, 'x'));
}

TEST(TruncateTest, MiddleCutKeepsCharactersWhole) {
    struct Case {
        std::string text;
        std::size_t max_bytes;
        std::string want;
    };
    const std::string marker_6 = "\n\n[... 6 bytes omitted from the middle of this output ...]\n\n";
    const Case cases[] = {
        {"0123456789", 4, "01" + marker_6 + "89"},
        {"0123456789", 0, "\n\n[... 10 bytes omitted from the middle of this output ...]\n\n"},
        {"0123456789", 1, "\n\n[... 10 bytes omitted from the middle of this output ...]\n\n"},
        {"0123456789", 10, "0123456789"},
        // Half of 6 is 3, inside the second "é": the head ends at 2, the tail starts at 8.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6,
         "\xC3\xA9\n\n[... 6 bytes omitted from the middle of this output ...]\n\n\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " max=" << c.max_bytes);
        std::string cut = truncate::truncate_tool_output(c.text, c.max_bytes);
        EXPECT_EQ(cut, c.want);
        EXPECT_TRUE(json::is_valid_utf8(cut));
        EXPECT_EQ(truncate::truncate_middle(c.text, c.max_bytes), c.want);
    }
}

class TaskRegistryTest : public testing::Test {
protected:
    std::string add(std::string description = "job") {
        return registry_.register_task(BackgroundTask::create(std::move(description)));
    }
    TaskRegistry registry_;
};

TEST_F(TaskRegistryTest, OutputListIsCompactedToHeadAndTail) {
    auto id = add();
    for (int i = 1; i <= 6000; ++i)
        registry_.append_output(id, std::to_string(i));
    auto task = registry_.get(id);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->output_lines.size(), 6000U);
    EXPECT_EQ(task->omitted_lines, 0U);

    registry_.append_output(id, "6001");
    task = registry_.get(id);
    ASSERT_EQ(task->output_lines.size(), 4000U);
    EXPECT_EQ(task->omitted_lines, 2001U);
    EXPECT_EQ(task->output_lines[1999], "2000");
    EXPECT_EQ(task->output_lines[2000], "4002");
    EXPECT_EQ(task->output_lines.back(), "6001");

    std::string rendered = task->render_output();
    EXPECT_TRUE(rendered.starts_with("1\n2\n"));
    EXPECT_THAT(rendered, HasSubstr("2000\n\n... (2001 lines omitted) ...\n\n4002\n"));
    EXPECT_TRUE(rendered.ends_with("6000\n6001"));
}

TEST_F(TaskRegistryTest, RenderingWithoutCompaction) {
    auto id = add();
    for (int i = 0; i < 4000; ++i)
        registry_.append_output(id, "x");
    EXPECT_EQ(registry_.get(id)->render_output().size(), 4000U * 2 - 1);  // whole
    registry_.append_output(id, "x");
    EXPECT_THAT(registry_.get(id)->render_output(), HasSubstr(" bytes omitted) ...\n\n"));

    auto empty = add();
    registry_.set_output_file(empty, "/tmp/out.log", true);
    EXPECT_EQ(registry_.get(empty)->render_output(), "\n\nPartial output: /tmp/out.log");
    registry_.set_output_file(empty, "/tmp/full.log", false);
    EXPECT_EQ(registry_.get(empty)->render_output(), "\n\nFull output: /tmp/full.log");
}

TEST_F(TaskRegistryTest, StatusTransitions) {
    auto id = add();
    EXPECT_EQ(registry_.get(id)->status.to_string(), "running");
    registry_.complete(id);
    auto finished = registry_.get(id)->finished_at;
    ASSERT_TRUE(finished.has_value());
    registry_.update_status(id, TaskStatus::running());
    EXPECT_EQ(registry_.get(id)->status.to_string(), "running");
    EXPECT_EQ(registry_.get(id)->finished_at, finished);  // kept
    registry_.update_status(id, TaskStatus::failed("exit 2"));
    EXPECT_EQ(registry_.get(id)->status.to_string(), "failed: exit 2");

    // Without a token, cancel still marks the task; later statuses are ignored.
    auto other = add();
    registry_.cancel(other);
    auto cancelled_at = registry_.get(other)->finished_at;
    registry_.complete(other);
    registry_.update_status(other, TaskStatus::running());
    EXPECT_TRUE(registry_.get(other)->status.is<TaskStatus::Cancelled>());
    EXPECT_EQ(registry_.get(other)->finished_at, cancelled_at);

    registry_.cancel("no-such-task");
    EXPECT_FALSE(registry_.get("no-such-task").has_value());
}

TEST_F(TaskRegistryTest, CancelTriggersTheRunnersToken) {
    BackgroundTask task = BackgroundTask::create("sub-agent");
    rudevezivi::runtime::CancellationToken token;
    task.cancel_token = token;
    auto id = registry_.register_task(std::move(task));
    // A runner that reacts to its token and reports its own final status is overwritten.
    auto registration = token.on_cancel([&] { registry_.update_status(id, TaskStatus::failed("stopped")); });
    registry_.cancel(id);
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(registry_.get(id)->status.is<TaskStatus::Cancelled>());
    ASSERT_TRUE(registry_.get(id)->cancel_token.has_value());
    EXPECT_TRUE(registry_.get(id)->cancel_token->is_cancelled());
}

TEST_F(TaskRegistryTest, ListIsSortedByStartAndIdsAreUuids) {
    EXPECT_TRUE(registry_.list().empty());
    auto now = BackgroundTask::Clock::now();
    for (int i = 0; i < 5; ++i) {
        auto task = BackgroundTask::create("t" + std::to_string(i));
        task.started_at = now - std::chrono::seconds(i);
        registry_.register_task(std::move(task));
    }
    auto tasks = registry_.list();
    ASSERT_EQ(tasks.size(), 5U);
    EXPECT_EQ(tasks.front().description, "t4");
    EXPECT_EQ(tasks.back().description, "t0");
    EXPECT_EQ(tasks.front().id.size(), 36U);
    EXPECT_EQ(tasks.front().id[14], '4');
}

TEST_F(TaskRegistryTest, ConcurrentAppendsAreAllCounted) {
    auto id = add();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 3000; ++i)
                registry_.append_output(id, "line");
        });
    for (auto& writer : writers)
        writer.join();
    auto task = registry_.get(id);
    EXPECT_EQ(task->output_lines.size() + task->omitted_lines, 12000U);
    EXPECT_LE(task->output_lines.size(), 6000U);
}

}  // namespace
}  // namespace radaviz::core
