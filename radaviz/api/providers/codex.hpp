#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"
#include "radaviz/api/providers/vendor_stream.hpp"
#include "radaviz/core/codex_tokens.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::api {

namespace codex {

// Where a ChatGPT sign-in is used: the Codex Responses URL of the ChatGPT backend, the sign-in token
// URL and the OAuth client the sign-in was made under. Defaults are the public hosts; the variables
// RADAVIZ_CODEX_BASE_URL (backend scheme and host), RADAVIZ_CODEX_AUTH_URL (sign-in scheme and host)
// and RADAVIZ_CODEX_CLIENT_ID replace them.
struct Endpoints {
    std::string responses_url;
    std::string token_url;
    std::string client_id;
    static Endpoints from_env();
};

inline constexpr std::string_view catalog_client_version = "0.124.0";

struct CodexReasoningLevel {
    std::string effort;
    bool operator==(const CodexReasoningLevel&) const = default;
};

// One entry of the account's live model catalog.
struct CodexCatalogModel {
    std::string slug;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> priority;
    bool supported_in_api = false;
    std::optional<std::string> visibility;
    bool use_responses_lite = false;
    std::vector<CodexReasoningLevel> supported_reasoning_levels;

    // An object by its keys or an array by position; none when a value has the wrong type.
    static std::optional<CodexCatalogModel> read(const nlohmann::json& value);
    bool is_listed() const;
    bool operator==(const CodexCatalogModel&) const = default;
};

std::vector<CodexCatalogModel> parse_codex_catalog(const nlohmann::json& document);
void set_live_catalog(std::vector<CodexCatalogModel> models);
// The entry whose slug is the text after the model id's last "/"; none before a catalog was loaded.
std::optional<CodexCatalogModel> codex_catalog_lookup(std::string_view model);
// "<responses URL without its trailing 'responses' and '/'>/models?client_version=0.124.0"
std::string catalog_url(std::string_view responses_url);

bool is_permanent_refresh_failure(std::uint16_t status, std::string_view text);
// "apply_patch" -> "ApplyPatch"; any other name unchanged.
std::string custom_tool_name(std::string_view name);
std::string extract_stream_error_message(const nlohmann::json& payload);
// The Lark grammar of the freeform patch tool.
extern const std::string_view patch_grammar;

// The Codex Responses event stream.
class SseDecoder final : public BodyDecoder {
public:
    SseDecoder(ProviderId provider, std::optional<StreamEvent> first);
    bool feed(std::string_view bytes, Items& out) override;
    void finish(Items& out) override;

private:
    bool handle_line(std::string_view line, Items& out);
    bool dispatch(const std::string& event, const std::string& text, Items& out);
    void ensure_started(Items& out);
    void open(std::set<std::size_t>& set, std::size_t index, ContentBlock block, Items& out);
    bool fail(std::string message, std::optional<std::string> raw, Items& out);

    ProviderId provider_;
    std::optional<StreamEvent> first_;
    SseByteDecoder lines_;
    std::string event_;
    std::vector<std::string> data_;
    std::string message_id_ = "unknown";
    std::string model_ = "gpt-5.5";
    bool started_ = false;
    bool saw_tool_call_ = false;
    bool completed_ = false;
    bool ended_ = false;
    std::set<std::size_t> open_blocks_;
    std::map<std::size_t, std::string> custom_inputs_;
    std::set<std::size_t> open_reasoning_;
    std::map<std::size_t, std::string> reasoning_text_;
};

}  // namespace codex

// A ChatGPT account through the Codex backend: OAuth tokens kept fresh (one refresh at a time in the
// process, adopting tokens another task or process saved), one retry after a rejected token, the live
// model catalog, and the freeform patch tool for GPT-5-class models.
class CodexProvider final : public LlmProvider {
public:
    explicit CodexProvider(core::CodexTokens tokens, codex::Endpoints endpoints = codex::Endpoints::from_env());
    // The active account's stored sign-in; none without one or with an empty access token.
    static std::optional<CodexProvider> from_stored();

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "OpenAI Codex"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> discover_models() const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    struct TokenState {
        std::string access_token;
        bool expiring = false;
        std::optional<std::string> refresh_token;
    };
    TokenState token_state() const;
    std::optional<std::string> account_id() const;
    const codex::Endpoints& endpoints() const { return endpoints_; }

    boost::asio::awaitable<ProviderResult<std::string>> access_token() const;
    boost::asio::awaitable<ProviderResult<std::string>> refresh_after_auth_failure(std::string rejected) const;
    void codex_headers(rudevezivi::net::HttpRequest& http, const std::string& token, const std::optional<std::string>& account,
                       const nlohmann::json& body) const;
    static std::optional<RateLimits> parse_rate_limits(const rudevezivi::net::HttpHeaders& headers);
    static nlohmann::json build_responses_body(const ProviderRequest& request);
    static ProviderResult<ProviderResponse> parse_responses_response(const ProviderId& provider, const nlohmann::json& answer);
    static std::vector<ModelInfo> builtin_models(const ProviderId& provider);
    boost::asio::awaitable<void> ensure_catalog(const std::string& token, const std::optional<std::string>& account) const;
    boost::asio::awaitable<ProviderResult<std::vector<codex::CodexCatalogModel>>> fetch_catalog() const;

private:
    // Called with the process-wide refresh lock held.
    boost::asio::awaitable<ProviderResult<std::string>> refresh_token(std::string refresh) const;
    std::optional<std::string> adopt_stored(std::string_view reference) const;
    boost::asio::awaitable<ProviderResult<std::vector<codex::CodexCatalogModel>>> fetch_catalog_raw(
        const std::string& token, const std::optional<std::string>& account) const;
    struct TokenCell {
        std::mutex mutex;
        core::CodexTokens tokens;
    };

    ProviderId id_{"codex"};
    codex::Endpoints endpoints_;
    chat_http::Client client_;
    std::shared_ptr<TokenCell> cell_;
};

}  // namespace radaviz::api
