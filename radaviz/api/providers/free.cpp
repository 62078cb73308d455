#include "radaviz/api/providers/free.hpp"

#include <spdlog/spdlog.h>

namespace radaviz::api {

namespace {

std::string_view trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Errors another upstream would give as well: the request itself is at fault.
bool ends_fallback(const ProviderError& error) {
    return error.is<ProviderError::InvalidRequest>() || error.is<ProviderError::ContentFiltered>();
}

}  // namespace

FreeProvider::FreeProvider(ProviderId id, std::vector<FreeEntry> entries, FreeModelCatalog catalog)
    : id_(std::move(id)), entries_(std::move(entries)), catalog_(std::move(catalog)) {}

ProviderCapabilities FreeProvider::capabilities() const {
    ProviderCapabilities caps;
    caps.supports_streaming = true;
    caps.supports_tools = true;
    caps.supports_thinking = false;
    caps.supports_images = false;
    caps.supports_pdf = false;
    caps.supports_audio = false;
    caps.supports_video = false;
    caps.supports_prompt_cache = false;
    caps.supports_system_prompt = false;
    caps.api_family = ApiFamily::OpenAi;
    return caps;
}

std::optional<FreeProvider::Route> FreeProvider::resolve_route(const std::vector<FreeEntry>& entries,
                                                               std::string_view requested) {
    const std::string_view trimmed = trim(requested);
    if (trimmed.empty() || trimmed == "free" || trimmed == "auto" || trimmed == "free/auto")
        return std::nullopt;
    std::string model(trimmed);
    if (model.starts_with("zen/"))
        model = "opencode-zen/" + model.substr(4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string prefix = std::string(entries[i].row.id) + "/";
        if (!model.starts_with(prefix))
            continue;
        std::string rest = model.substr(prefix.size());
        if (entries[i].row.id == "openrouter" && (rest.empty() || rest == "free" || rest == "auto"))
            rest = "openrouter/free";
        return Route{std::move(rest), i};
    }
    return std::nullopt;
}

std::vector<FreeProvider::Attempt> FreeProvider::attempt_plan(const std::vector<FreeEntry>& entries,
                                                              const std::optional<Route>& route) {
    std::vector<Attempt> plan;
    if (route)
        plan.push_back(Attempt{route->entry, route->model});
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!route || i != route->entry)
            plan.push_back(Attempt{i, std::string(entries[i].row.default_model)});
    return plan;
}

ProviderError FreeProvider::no_upstreams() const {
    return {id_, ProviderError::AuthFailed{
                     "Free mode has no configured upstreams \xE2\x80\x94 add at least one API key via /connect."}};
}

ProviderError FreeProvider::exhausted() const {
    return {id_, ProviderError::ServerError{std::nullopt, "all free-mode upstreams exhausted", std::nullopt, false}};
}

boost::asio::awaitable<ProviderResult<ProviderResponse>> FreeProvider::create_message(ProviderRequest request) const {
    if (entries_.empty())
        co_return std::unexpected(no_upstreams());
    const auto plan = attempt_plan(entries_, resolve_route(entries_, request.model));
    std::optional<ProviderError> last;
    for (const auto& attempt : plan) {
        const FreeEntry& entry = entries_[attempt.entry];
        ProviderRequest copy = request;
        copy.model = attempt.model;
        auto provider = entry.provider;
        auto answer = co_await provider->create_message(std::move(copy));
        if (answer) {
            spdlog::info("FreeProvider: answered by {} ({}) with {}", entry.row.id, entry.row.display_name,
                         attempt.model);
            co_return std::move(*answer);
        }
        if (ends_fallback(answer.error()))
            co_return std::unexpected(std::move(answer).error());
        spdlog::warn("FreeProvider: {} failed: {} \xE2\x80\x94 trying next upstream", entry.row.id,
                     answer.error().to_string());
        last = std::move(answer).error();
    }
    co_return std::unexpected(last ? std::move(*last) : exhausted());
}

boost::asio::awaitable<ProviderResult<ProviderStream>> FreeProvider::create_message_stream(
    ProviderRequest request) const {
    if (entries_.empty())
        co_return std::unexpected(no_upstreams());
    const auto plan = attempt_plan(entries_, resolve_route(entries_, request.model));
    std::optional<ProviderError> last;
    for (const auto& attempt : plan) {
        const FreeEntry& entry = entries_[attempt.entry];
        ProviderRequest copy = request;
        copy.model = attempt.model;
        auto provider = entry.provider;
        auto opened = co_await provider->create_message_stream(std::move(copy));
        if (opened) {
            spdlog::info("FreeProvider: stream answered by {} ({}) with {}", entry.row.id, entry.row.display_name,
                         attempt.model);
            co_return std::move(*opened);
        }
        if (ends_fallback(opened.error()))
            co_return std::unexpected(std::move(opened).error());
        spdlog::warn("FreeProvider: {} stream failed: {} \xE2\x80\x94 trying next upstream", entry.row.id,
                     opened.error().to_string());
        last = std::move(opened).error();
    }
    co_return std::unexpected(last ? std::move(*last) : exhausted());
}

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> FreeProvider::discover_models() const {
    std::vector<ModelInfo> models;
    ModelInfo automatic;
    automatic.id = "free/auto";
    automatic.provider_id = id_.str();
    automatic.name = "Free \xE2\x80\x94 Auto (round-robin across configured providers)";
    automatic.context_window = 200000;
    automatic.max_output_tokens = 8192;
    models.push_back(std::move(automatic));
    for (const auto& entry : entries_) {
        ModelInfo info;
        info.id = std::string(entry.row.id) + "/" + std::string(entry.row.default_model);
        info.provider_id = id_.str();
        info.name = std::string(entry.row.display_name) + " \xE2\x80\x94 " + std::string(entry.row.default_model);
        info.context_window = 128000;
        info.max_output_tokens = 8192;
        if (catalog_)
            if (auto limits = catalog_(info.id)) {
                info.context_window = limits->first;
                info.max_output_tokens = limits->second;
            }
        models.push_back(std::move(info));
    }
    co_return models;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> FreeProvider::health_check() const {
    ProviderResult<ProviderStatus> kept = ProviderStatus{ProviderStatus::Kind::Unavailable, "no upstreams configured"};
    for (const auto& entry : entries_) {
        auto provider = entry.provider;
        auto status = co_await provider->health_check();
        if (status && status->kind == ProviderStatus::Kind::Healthy)
            co_return std::move(*status);
        kept = std::move(status);
    }
    co_return kept;
}

}  // namespace radaviz::api
