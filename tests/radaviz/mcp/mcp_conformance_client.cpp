// A command-line MCP client for conformance runs: connects to the server URL given as the last
// argument, signs in when the server asks for it (a headless "browser" follows the authorization
// redirects to the loopback callback), lists the tools and calls each once, widening the sign-in
// once when a call is refused for its scope. Exits 0 when every step succeeded.
#include "radaviz/core/mcp_config.hpp"
#include "radaviz/mcp/mcp_client.hpp"
#include "radaviz/mcp/mcp_oauth.hpp"
#include "radaviz/mcp/mcp_oauth_discovery.hpp"

#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace radaviz::mcp;
using Json = nlohmann::json;

constexpr int max_sign_ins = 3;

class HeadlessBrowser {
public:
    ~HeadlessBrowser() {
        std::lock_guard lock(mutex_);
        for (auto& visit : visits_)
            visit.join();
    }
    oauth::BrowserOpener opener() {
        return [this](const std::string& url) -> rudevezivi::util::Result<void> {
            std::lock_guard lock(mutex_);
            visits_.emplace_back([url] {
                rudevezivi::net::HttpClient client;
                rudevezivi::net::HttpRequest request;
                request.url = url;
                request.follow_redirects = true;
                request.total_timeout = std::chrono::seconds(20);
                if (auto visited = client.send(request); !visited)
                    std::cerr << "browser: " << visited.error() << "\n";
            });
            return {};
        };
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> visits_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <server-url>\n";
        return 2;
    }
    const std::string url = argv[argc - 1];
    const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
    std::cerr << "scenario " << (scenario ? scenario : "(none)") << " at " << url << "\n";

    char folder_template[] = "/tmp/rdz-mcp-conformance-XXXXXX";
    if (::mkdtemp(folder_template) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    ::setenv("RADAVIZ_MCP_TOKENS_DIR", folder_template, 1);

    oauth::SignInOptions sign_in_options;
    if (const char* context = std::getenv("MCP_CONFORMANCE_CONTEXT")) {
        const Json parsed = Json::parse(context, nullptr, false);
        if (parsed.is_object() && parsed.contains("client_id") && parsed["client_id"].is_string()) {
            oauth::OAuthClient client;
            client.client_id = parsed["client_id"].get<std::string>();
            if (parsed.contains("client_secret") && parsed["client_secret"].is_string())
                client.client_secret = parsed["client_secret"].get<std::string>();
            sign_in_options.client = client;
        }
    }

    radaviz::core::config::McpServerConfig config;
    config.name = "conformance";
    config.url = url;
    config.type = "http";

    HeadlessBrowser browser;
    int sign_ins = 0;
    const auto sign_in = [&]() {
        if (++sign_ins > max_sign_ins) {
            std::cerr << "giving up after " << max_sign_ins << " sign-ins\n";
            return false;
        }
        auto signed_in = oauth::run_mcp_auth_flow(config.name, url, browser.opener(), sign_in_options);
        oauth::forget_auth_challenge(url);
        if (!signed_in) {
            std::cerr << "sign-in: " << signed_in.error() << "\n";
            return false;
        }
        return true;
    };
    const auto connect = [&]() -> std::shared_ptr<McpClient> {
        for (;;) {
            ConnectOptions options;
            if (auto token = oauth::load_mcp_token_for(config.name, url))
                options.bearer_token = token->access_token;
            auto connected = connect_client(config, options);
            if (connected)
                return *connected;
            std::cerr << "connect: " << connected.error() << "\n";
            if (!oauth::last_auth_challenge(url) || !sign_in())
                return nullptr;
        }
    };

    auto client = connect();
    if (!client)
        return 1;
    std::size_t index = 0;
    bool widened = false;
    while (index < client->tools.size()) {
        const auto& tool = client->tools[index];
        const Json arguments = tool.name == "add_numbers" ? Json{{"a", 5}, {"b", 3}} : Json::object();
        auto backend = client->backend();
        if (!backend) {
            std::cerr << backend.error() << "\n";
            return 1;
        }
        auto called = (*backend)->call_tool(tool.name, arguments);
        if (called) {
            std::cerr << "tool " << tool.name << ": " << called->dump() << "\n";
            ++index;
            continue;
        }
        std::cerr << "tool " << tool.name << ": " << called.error() << "\n";
        const auto challenge = oauth::last_auth_challenge(url);
        if (widened || !challenge || !sign_in())
            return 1;
        widened = true;
        client = connect();
        if (!client)
            return 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_template, ignored);
    return 0;
}
