#include "radaviz/api/providers/request_options.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace radaviz::api::request_options {

namespace {

constexpr std::array<std::string_view, 17> google_generation_names = {
    "seed",           "topK",           "topP",          "logprobs",         "temperature",      "speechConfig",
    "stopSequences",  "candidateCount", "responseSchema", "thinkingConfig",  "maxOutputTokens",  "mediaResolution",
    "presencePenalty", "frequencyPenalty", "responseLogprobs", "responseMimeType", "responseModalities"};

constexpr std::array<std::string_view, 4> bedrock_deep_names = {"toolConfig", "inferenceConfig", "reasoningConfig",
                                                                 "additionalModelRequestFields"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto candidate : names)
        if (candidate == name)
            return true;
    return false;
}

}  // namespace

void merge_maps(nlohmann::json& target, const nlohmann::json& source) {
    if (!target.is_object() || !source.is_object())
        return;
    for (const auto& [name, value] : source.items()) {
        auto existing = target.find(name);
        if (existing != target.end() && existing->is_object() && value.is_object())
            merge_maps(*existing, value);
        else
            target[name] = value;
    }
}

void merge_openai_compatible_options(nlohmann::json& body, const nlohmann::json& options) {
    if (!options.is_object() || options.empty())
        return;
    if (body.is_null())
        body = nlohmann::json::object();
    if (!body.is_object())
        return;
    for (const auto& [name, value] : options.items()) {
        if (name == "textVerbosity")
            body["verbosity"] = value;
        else if (name == "reasoningEffort")
            body["reasoning_effort"] = value;
        else
            body[name] = value;
    }
}

void merge_google_options(nlohmann::json& body, const nlohmann::json& options) {
    if (!body.is_object() || !options.is_object())
        return;
    if (!body.contains("generationConfig"))
        body["generationConfig"] = nlohmann::json::object();
    auto& generation = body["generationConfig"];
    if (!generation.is_object())
        return;
    std::vector<std::pair<std::string, const nlohmann::json*>> top_level;
    for (const auto& [name, value] : options.items()) {
        if (one_of(google_generation_names, name))
            generation[name] = value;
        else
            top_level.emplace_back(name, &value);
    }
    for (const auto& [name, value] : top_level)
        body[name] = *value;
}

void merge_bedrock_options(nlohmann::json& body, const nlohmann::json& options) {
    if (!body.is_object() || !options.is_object() || options.empty())
        return;
    for (const auto& [name, value] : options.items()) {
        auto existing = body.find(name);
        if (one_of(bedrock_deep_names, name) && existing != body.end() && existing->is_object() && value.is_object())
            merge_maps(*existing, value);
        else
            body[name] = value;
    }
}

}  // namespace radaviz::api::request_options
