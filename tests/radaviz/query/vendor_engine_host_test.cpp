// The engine host as a real child process running a tool turn through the Gemini, Cohere, Copilot and
// ChatGPT/Codex providers.
#include "fake_anthropic_server.hpp"
#include "fake_vendor_wire.hpp"
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/core/codex_tokens.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>

namespace {

using nlohmann::json;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::FakeRequest;
namespace fake = rudevezivi::test_support;

std::pair<std::vector<json>, int> run_host(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::vector<json> lines;
    if (pipe == nullptr)
        return {lines, -1};
    std::array<char, 4096> buffer{};
    std::string pending;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
        pending += buffer.data();
        if (!pending.empty() && pending.back() == '\n') {
            lines.push_back(json::parse(pending));
            pending.clear();
        }
    }
    return {lines, pclose(pipe)};
}

std::string chat_chunks(const std::string& id, const json& delta, const json& finish) {
    json chunk{{"id", id}, {"model", "gpt-4.1"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + chunk.dump() + "\n\n";
}

TEST(EngineHost, RunsToolTurnsThroughGeminiCohereCopilotAndCodex) {
    const json write_input = {{"file_path", "out.txt"}, {"content", "via vendor"}};
    struct Case {
        const char* provider;
        const char* model;
        const char* key;
        std::vector<FakeReply> replies;
        std::string target_prefix;
        std::function<std::string(const FakeRequest&)> credential;
        std::string expected_credential;
        std::size_t requests = 2;
    };
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string codex_token = fake::unsigned_jwt({{"exp", now + 3600}});
    const std::vector<Case> cases = {
        {"google", "gemini-2.5-flash", "gm-host-key",
         {FakeReply::sse(fake::gemini_sse({fake::gemini_chunk(json::array({fake::gemini_call_part("Write", write_input)}), "STOP",
                                                              std::pair{30, 4})}), 9),
          FakeReply::sse(fake::gemini_sse({fake::gemini_chunk(json::array({fake::gemini_text_part("Done.")}), "STOP",
                                                              std::pair{40, 2})}), 9)},
         "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse",
         [](const FakeRequest& r) { return r.header("x-goog-api-key"); }, "gm-host-key"},
        {"cohere", "command-r-plus", "co-host-key",
         {FakeReply::sse(fake::cohere_stream("c1", {}, {{"tc_w", "Write", {write_input.dump()}}}, "TOOL_CALL", 30, 4), 9),
          FakeReply::sse(fake::cohere_stream("c2", {"Done."}, {}, "COMPLETE", 40, 2), 9)},
         "/v2/chat", [](const FakeRequest& r) { return r.header("authorization"); }, "Bearer co-host-key"},
        {"github-copilot", "gpt-4.1", "ghu-host-token",
         {FakeReply::sse(chat_chunks("c1", {{"role", "assistant"}, {"tool_calls", {{{"index", 0}, {"id", "cw"}, {"type", "function"},
                                                                                     {"function", {{"name", "Write"}, {"arguments", write_input.dump()}}}}}}},
                                     nullptr) +
                             chat_chunks("c1", json::object(), "tool_calls") + "data: [DONE]\n\n", 9),
          FakeReply::sse(chat_chunks("c2", {{"content", "Done."}}, nullptr) + chat_chunks("c2", json::object(), "stop") +
                             "data: [DONE]\n\n", 9)},
         "/chat/completions", [](const FakeRequest& r) { return r.header("authorization"); }, "Bearer ghu-host-token"},
        {"codex", "gpt-5.4", "unused",
         {FakeReply::json(200, json::parse(R"({"models":[{"slug":"gpt-5.4","supported_in_api":true,"visibility":"list"}]})")),
          FakeReply::sse(fake::codex_stream("r1", "gpt-5.4", "", {{"cw", "Write", write_input.dump()}}), 9),
          FakeReply::sse(fake::codex_stream("r2", "gpt-5.4", "Done."), 9)},
         "/backend-api/codex/", [](const FakeRequest& r) { return r.header("authorization"); }, "Bearer " + codex_token, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        rudevezivi::test_support::TempHome home;
        const auto workspace = home.make_workspace();
        FakeAnthropicServer server;
        for (const auto& reply : c.replies)
            server.enqueue(reply);
        rudevezivi::test_support::ScopedEnv env("RADAVIZ_CODEX_BASE_URL", server.base_url());
        if (std::string_view(c.provider) == "codex") {
            ASSERT_TRUE(radaviz::core::oauth_config::save_codex_tokens({codex_token, std::nullopt, std::nullopt, std::nullopt}));
        }
        const std::string command = std::string(RDZ_ENGINE_HOST) + " --allow-all --provider " + c.provider + " --model " +
                                    c.model + " --api-key " + c.key + " --base-url " + server.base_url() +
                                    " --workdir " + workspace.string() + " 'write the file'";
        auto [lines, status] = run_host(command);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().at("outcome"), "end_turn") << lines.back().dump();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        for (const auto& request : requests) {
            EXPECT_TRUE(request.target.starts_with(c.target_prefix)) << request.target;
            EXPECT_EQ(c.credential(request), c.expected_credential);
        }
        std::ifstream written(workspace / "out.txt");
        std::stringstream content;
        content << written.rdbuf();
        EXPECT_EQ(content.str(), "via vendor");
    }
}

}  // namespace
