#include "radaviz/tools/context.hpp"
#include "radaviz/tools/file_write.hpp"
#include "runtime/sleep.hpp"
#include "tool_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace radaviz::tools {
namespace {

using namespace testing;
using core::RurevoError;

std::string gate_text(const GateResult& result) { return result ? "allowed" : result.error().to_string(); }

TEST(PermissionGate, HandlerAnswersBecomeTheGateTexts) {
    Sandbox box;
    struct Case {
        const char* name;
        PermissionDecision answer;
        bool non_interactive;
        bool with_store;
        bool batch_rejected;
        std::optional<std::string> details;
        std::string expected;
    };
    const std::string non_interactive_text =
        "Permission denied: Permission denied for tool 'Write': {}. This run is non-interactive, so the request "
        "needed approval that nobody can give and it was rejected. Do not retry the same call. Continue with actions "
        "that need no approval, or finish and report what could not be done and why. To allow it, the operator can "
        "add a permission rule or rerun with a less restrictive --permission-mode.";
    const std::vector<Case> cases = {
        {"allow", PermissionDecision::allow(), false, false, false, std::nullopt, "allowed"},
        {"deny", PermissionDecision::deny(), false, true, false, std::nullopt,
         "Permission denied: Permission denied for tool 'Write'"},
        {"deny with details", PermissionDecision::deny(), false, true, false, "why",
         "Permission denied: Permission denied for tool 'Write': why"},
        {"ask, non-interactive, reason", PermissionDecision::ask("handler reason"), true, true, false, std::nullopt,
         fmt::format(fmt::runtime(non_interactive_text), "handler reason")},
        {"ask, non-interactive, details", PermissionDecision::ask("handler reason"), true, true, false, "the details",
         fmt::format(fmt::runtime(non_interactive_text), "the details")},
        {"ask, batch already rejected", PermissionDecision::ask("r"), false, true, true, std::nullopt,
         "Permission denied: Not run: the user denied another tool call in this batch. Wait for the user's direction "
         "before retrying."},
        {"ask without a store", PermissionDecision::ask("r"), false, false, false, std::nullopt,
         "Permission denied: Permission denied for tool 'Write'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = make_context(box.workspace, always(c.answer));
        context.non_interactive = c.non_interactive;
        if (c.with_store)
            context.pending_permissions = std::make_shared<PendingPermissionStore>();
        if (c.batch_rejected)
            context.batch_rejection.reject();
        auto request = context.build_permission_request("Write", "Write x", (box.workspace / "x").string(),
                                                        c.details, false);
        EXPECT_EQ(gate_text(run(context.request_permission_inner(std::move(request)))), c.expected);
        if (c.with_store) {
            EXPECT_EQ(context.pending_permissions->queued(), 0U);
        }
    }
}

// The host side of a session: shows queued questions and answers them.
struct FakeHost {
    std::shared_ptr<PendingPermissionStore> store = std::make_shared<PendingPermissionStore>();
    std::vector<PendingPermissionStore::Shown> shown;
    std::size_t answer_all(const PermissionDecision& decision) {
        std::size_t count = 0;
        while (auto next = store->take_next()) {
            shown.push_back(*next);
            EXPECT_TRUE(store->respond(next->id, decision));
            ++count;
        }
        return count;
    }
};

TEST(PermissionGate, UserAnswersThroughThePendingStore) {
    Sandbox box;
    struct Case {
        const char* name;
        PermissionDecision answer;
        std::string expected;
        bool rejects_batch;
    };
    const std::vector<Case> cases = {
        {"allow", PermissionDecision::allow(), "user approved", false},
        {"allow permanently", {PermissionDecision::AllowPermanently{}}, "user approved", false},
        {"deny", PermissionDecision::deny(), "Permission denied: Permission denied by user", true},
        {"deny with feedback", {PermissionDecision::DenyWithFeedback{"use the other file"}},
         "Permission denied: Permission denied by user. The user said: use the other file", true},
        {"ask again", PermissionDecision::ask("?"), "Permission denied: Permission denied by user", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        auto context = make_context(box.workspace, always(PermissionDecision::ask("needs a yes")));
        context.pending_permissions = host.store;
        auto request = context.build_permission_request("Write", "Write x", (box.workspace / "x").string(),
                                                        std::nullopt, false);
        auto future = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(),
                                            context.request_permission_inner(std::move(request)),
                                            boost::asio::use_future);
        while (host.store->queued() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(host.answer_all(c.answer), 1U);
        auto result = future.get();
        EXPECT_EQ(result ? (*result == PermissionGrant::UserApproved ? "user approved" : "allowed")
                         : result.error().to_string(),
                  c.expected);
        EXPECT_EQ(context.batch_rejection.is_rejected(), c.rejects_batch);
        ASSERT_EQ(host.shown.size(), 1U);
        EXPECT_EQ(host.shown[0].id, "perm-s1-0");
        EXPECT_EQ(host.shown[0].reason, "needs a yes");
    }
}

TEST(PermissionGate, ManyOpenQuestionsDoNotHoldTheIoThreads) {
    Sandbox box;
    FakeHost host;
    auto context = make_context(box.workspace, always(PermissionDecision::ask("?")));
    context.pending_permissions = host.store;
    const std::size_t io_threads = rudevezivi::runtime::global().io_thread_count();
    const std::size_t questions = io_threads * 4;
    std::vector<std::future<GateResult>> waiting;
    for (std::size_t i = 0; i < questions; ++i) {
        auto request = context.build_permission_request("Write", "Write", (box.workspace / std::to_string(i)).string(),
                                                        std::nullopt, false);
        waiting.push_back(boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(),
                                                context.request_permission_inner(std::move(request)),
                                                boost::asio::use_future));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host.store->queued() < questions && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(host.store->queued(), questions) << "questions beyond the io threads never reached the host";
    // With every question open, the io threads still run other work.
    auto tick = []() -> boost::asio::awaitable<int> {
        co_await rudevezivi::runtime::sleep_for(std::chrono::milliseconds(5));
        co_return 7;
    };
    EXPECT_EQ(run(tick(), std::chrono::seconds(10)), 7);
    EXPECT_EQ(host.answer_all(PermissionDecision::allow()), questions);
    std::set<std::string> ids;
    for (const auto& shown : host.shown)
        ids.insert(shown.id);
    EXPECT_EQ(ids.size(), questions);
    EXPECT_EQ(context.current_turn->load(), questions);
    for (auto& future : waiting) {
        auto result = future.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, PermissionGrant::UserApproved);
    }
}

TEST(PermissionGate, WriteWaitsForTheUserUnderTheSessionRules) {
    Sandbox box;
    FakeHost host;
    auto manager = std::make_shared<core::SharedPermissionManager>(
        core::PermissionManager(core::PermissionMode::Default, std::vector<core::PermissionRule>{}));
    auto context = make_context(box.workspace, std::make_shared<core::ManagedInteractivePermissionHandler>(manager));
    context.permission_manager = manager;
    context.pending_permissions = host.store;
    FileWriteTool write;
    for (const bool approve : {false, true}) {
        SCOPED_TRACE(approve);
        context.batch_rejection = BatchRejection();
        nlohmann::json input = {{"file_path", "notes.txt"}, {"content", "hello\n"}};
        auto future = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(),
                                            write.execute(std::move(input), context), boost::asio::use_future);
        while (host.store->queued() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(host.answer_all(approve ? PermissionDecision::allow() : PermissionDecision::deny()), 1U);
        auto result = future.get();
        EXPECT_EQ(result.is_error, !approve) << result.content;
        EXPECT_EQ(fs::exists(box.workspace / "notes.txt"), approve);
        EXPECT_EQ(host.shown.back().request.tool_name, "Write");
        EXPECT_EQ(*host.shown.back().request.path, (box.workspace / "notes.txt").string());
    }
}

TEST(PermissionGate, QueuedQuestionStartsTheNotificationHooks) {
    Sandbox box;
    FakeHost host;
    auto context = make_context(box.workspace, always(PermissionDecision::ask("?")));
    context.pending_permissions = host.store;
    const fs::path seen = box.workspace / "notified.json";
    core::config::HookCommand command;
    command.command = "cat > '" + seen.string() + "'";
    context.config.hooks[core::config::HookEvent::Notification].push_back(core::config::HookMatcher{std::nullopt, {command}});
    auto request = context.build_permission_request("Edit", "Edit", std::nullopt, std::nullopt, false);
    auto future = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(),
                                        context.request_permission_inner(std::move(request)), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_text(seen).find("}") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(read_text(seen).find("Radaviz needs your permission to use Edit"), std::string::npos) << read_text(seen);
    host.answer_all(PermissionDecision::allow());
    EXPECT_TRUE(future.get());
}

TEST(PermissionGate, DroppedQuestionsCountAsDenialWithoutRejectingTheBatch) {
    Sandbox box;
    FakeHost host;
    auto context = make_context(box.workspace, always(PermissionDecision::ask("?")));
    context.pending_permissions = host.store;
    auto request = context.build_permission_request("Write", "Write", (box.workspace / "a").string(), std::nullopt,
                                                    false);
    auto future = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(),
                                        context.request_permission_inner(std::move(request)), boost::asio::use_future);
    while (host.store->queued() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(host.store->take_next());
    host.store->release_all();
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Permission denied: Permission denied by user");
    EXPECT_FALSE(context.batch_rejection.is_rejected());
}

TEST(PermissionGate, UserDenialStopsTheRestOfTheBatchOnly) {
    Sandbox box;
    FakeHost host;
    auto handler = std::make_shared<ScriptedHandler>([](const PermissionRequest& request) {
        return request.description == "allowed" ? PermissionDecision::allow() : PermissionDecision::ask("?");
    });
    auto context = make_context(box.workspace, handler);
    context.pending_permissions = host.store;
    auto first = context.build_permission_request("Write", "asks", std::nullopt, std::nullopt, false);
    auto future = boost::asio::co_spawn(rudevezivi::runtime::global().make_strand(),
                                        context.request_permission_inner(std::move(first)), boost::asio::use_future);
    while (host.store->queued() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host.answer_all(PermissionDecision::deny());
    EXPECT_FALSE(future.get());

    ToolContext same_batch = context;  // copies share the flag
    auto again = same_batch.build_permission_request("Write", "asks", std::nullopt, std::nullopt, false);
    auto refused = run(same_batch.request_permission_inner(std::move(again)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().find("Not run: the user denied another tool call") != std::string::npos);
    EXPECT_EQ(host.store->queued(), 0U);
    auto allowed = same_batch.build_permission_request("Write", "allowed", std::nullopt, std::nullopt, false);
    EXPECT_TRUE(run(same_batch.request_permission_inner(std::move(allowed))));

    ToolContext next_batch = context;
    next_batch.batch_rejection = BatchRejection();
    EXPECT_FALSE(next_batch.batch_rejection.is_rejected());
}

TEST(PermissionGate, DetailedDenialsKeepUserWords) {
    struct Case {
        bool non_interactive;
        std::string refusal;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {false, "Permission denied for tool 'X'", "Permission denied: Permission denied for tool 'P': details"},
        {false, "Permission denied by user. The user said: no",
         "Permission denied: Permission denied by user. The user said: no"},
        {true, "rule text", "Permission denied: rule text"},
    };
    for (const auto& c : cases) {
        auto error = denial_with_details(c.non_interactive, RurevoError::PermissionDenied{c.refusal}, "P", "details");
        EXPECT_EQ(error.to_string(), c.expected);
    }
}

TEST(PermissionGate, DisallowedToolsComeFromTheRules) {
    Sandbox box;
    auto context = make_context(box.workspace, always(PermissionDecision::allow()));
    EXPECT_FALSE(context.tool_is_disallowed("Bash"));
    core::config::SerializedPermissionRule rule;
    rule.tool_name = "Bash";
    rule.action = core::config::PermissionAction::Deny;
    std::vector<core::config::SerializedPermissionRule> rules{rule};
    context.permission_manager = std::make_shared<core::SharedPermissionManager>(
        core::PermissionManager::from_settings(core::PermissionMode::Default, rules, {}));
    EXPECT_TRUE(context.tool_is_disallowed("Bash"));
    EXPECT_FALSE(context.tool_is_disallowed("Read"));
}

}  // namespace
}  // namespace radaviz::tools
