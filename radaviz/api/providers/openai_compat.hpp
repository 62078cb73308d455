#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radaviz::api {

// How one OpenAI-compatible service differs from OpenAI itself. All off by default.
struct ProviderQuirks {
    std::optional<std::size_t> tool_id_length;  // ids cut and "0"-padded to exactly this many characters
    std::optional<double> default_temperature;
    std::vector<std::string> context_overflow_phrases;
    std::optional<std::string> reasoning_field;  // delta member carrying reasoning; echoed back in tool turns
    std::optional<std::string> ollama_native_root;
    std::optional<std::string> lm_studio_native_root;
    std::optional<std::uint32_t> max_tokens_cap;
    bool alphanumeric_tool_ids = false;
    bool stream_usage = false;
    bool assistant_after_tool = false;
    bool reasoning_in_tool_turns = false;
    bool local_server = false;
    bool force_dsml = false;
};

// The LM Studio native model list, read strictly: a required member that is missing, a member of the
// wrong type or a repeated member makes the whole reply unreadable.
struct LmStudioInstanceConfig {
    std::optional<std::uint32_t> context_length;
};
struct LmStudioLoadedInstance {
    std::string id;
    LmStudioInstanceConfig config;
};
struct LmStudioModel {
    std::string type;
    std::string key;
    std::optional<std::string> display_name;
    std::vector<LmStudioLoadedInstance> loaded_instances;
    std::optional<std::uint32_t> max_context_length;
};
struct LmStudioModelsResponse {
    std::vector<LmStudioModel> models;
    [[nodiscard]] static std::optional<LmStudioModelsResponse> parse(std::string_view text);
};

// Any service that speaks Chat Completions at a base URL of its own.
class OpenAiCompatProvider final : public LlmProvider {
public:
    OpenAiCompatProvider(std::string id, std::string name, std::string base_url);

    OpenAiCompatProvider with_header(std::string name, std::string value) &&;
    // Stores the URL and derives the native server roots from it again.
    OpenAiCompatProvider with_base_url(std::string base_url) &&;
    // An empty key leaves the provider without one.
    OpenAiCompatProvider with_api_key(std::string key) &&;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return name_; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> discover_models() const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& api_key() const { return api_key_; }
    const std::vector<std::pair<std::string, std::string>>& extra_headers() const { return extra_headers_; }

    ProviderQuirks quirks;

    // ---- request building ----
    std::vector<nlohmann::json> build_messages(const ProviderRequest& request) const;
    std::string scrub_tool_id(std::string_view id) const;
    bool dsml_enabled(const ProviderRequest& request) const;
    nlohmann::json build_body(const ProviderRequest& request, bool stream) const;

    // ---- model discovery ----
    boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> discover_models_ollama_native(std::string root) const;
    boost::asio::awaitable<std::optional<std::vector<ModelInfo>>> discover_models_lm_studio_native(std::string root) const;
    struct OllamaDetails {
        std::uint32_t context_window = 4096;
        std::uint32_t max_output_tokens = 2048;
        bool code_model = false;
        std::uint64_t parameter_count = 0;
    };
    boost::asio::awaitable<OllamaDetails> fetch_ollama_model_info(std::string show_url, std::string tag) const;
    static std::optional<std::uint32_t> extract_num_ctx(const nlohmann::json& details);
    static std::string ollama_display_name(std::string_view tag);
    static std::vector<ModelInfo> parse_lm_studio_native_models(std::vector<LmStudioModel> models,
                                                                const ProviderId& provider);
    // The context window of a model id in the generic list.
    static std::uint32_t known_context_window(std::string_view model);

private:
    void inject_reasoning_for_tool_turns(const ProviderRequest& request, std::vector<nlohmann::json>& messages) const;
    rudevezivi::net::HttpRequest request_to(std::string method, std::string url, bool with_credentials) const;

    ProviderId id_;
    std::string name_;
    std::string base_url_;
    std::optional<std::string> api_key_;
    std::vector<std::pair<std::string, std::string>> extra_headers_;
    chat_http::Client client_;
};

// A base URL without trailing slashes and "/v1" segments: the root of a local server.
std::string server_root(std::string_view url);

}  // namespace radaviz::api
