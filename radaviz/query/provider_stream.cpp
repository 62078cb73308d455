// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/query/provider_stream.hpp"

#include "radaviz/api/retry.hpp"
#include "radaviz/query/prompt.hpp"
#include "runtime/errors.hpp"
#include "runtime/with_cancellation.hpp"
#include "util/ids.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace radaviz::query::provider_stream {

namespace asio = boost::asio;
using core::ContentBlock;
using core::Message;
using core::Role;
using core::UsageInfo;

const std::array<std::string_view, 205> spinner_verbs = {
    "Accomplishing", "Actioning", "Actualizing", "Architecting", "Baking", "Beaming", "Beboppin'", "Befuddling",
    "Billowing", "Blanching", "Bloviating", "Boogieing", "Boondoggling", "Booping", "Bootstrapping", "Brewing",
    "Bunning", "Burrowing", "Calculating", "Canoodling", "Caramelizing", "Cascading", "Catapulting", "Cerebrating",
    "Channeling", "Choreographing", "Churning", "Clauding", "Coalescing", "Cogitating", "Combobulating",
    "Composing", "Computing", "Concocting", "Considering", "Contemplating", "Cooking", "Crafting", "Creating",
    "Crunching", "Crystallizing", "Cultivating", "Deciphering", "Deliberating", "Determining", "Dilly-dallying",
    "Discombobulating", "Doing", "Doodling", "Drizzling", "Ebbing", "Effecting", "Elucidating", "Embellishing",
    "Enchanting", "Envisioning", "Evaporating", "Fermenting", "Fiddle-faddling", "Finagling", "Flambéing",
    "Flibbertigibbeting", "Flowing", "Flummoxing", "Fluttering", "Forging", "Forming", "Frolicking", "Frosting",
    "Gallivanting", "Galloping", "Garnishing", "Generating", "Gesticulating", "Germinating", "Gitifying",
    "Grooving", "Gusting", "Harmonizing", "Hashing", "Hatching", "Herding", "Honking", "Hullaballooing",
    "Hyperspacing", "Ideating", "Imagining", "Improvising", "Incubating", "Inferring", "Infusing", "Ionizing",
    "Jitterbugging", "Julienning", "Kneading", "Leavening", "Levitating", "Lollygagging", "Manifesting",
    "Marinating", "Meandering", "Metamorphosing", "Misting", "Moonwalking", "Moseying", "Mulling", "Mustering",
    "Musing", "Nebulizing", "Nesting", "Newspapering", "Noodling", "Nucleating", "Orbiting", "Orchestrating",
    "Osmosing", "Perambulating", "Percolating", "Perusing", "Philosophising", "Photosynthesizing", "Pollinating",
    "Pondering", "Pontificating", "Pouncing", "Precipitating", "Prestidigitating", "Processing", "Proofing",
    "Propagating", "Puttering", "Puzzling", "Quantumizing", "Razzle-dazzling", "Razzmatazzing", "Recombobulating",
    "Reticulating", "Roosting", "Ruminating", "Sautéing", "Scampering", "Schlepping", "Scurrying", "Seasoning",
    "Shenaniganing", "Shimmying", "Simmering", "Skedaddling", "Sketching", "Slithering", "Smooshing",
    "Sock-hopping", "Spelunking", "Spinning", "Sprouting", "Stewing", "Sublimating", "Swirling", "Swooping",
    "Symbioting", "Synthesizing", "Tempering", "Thinking", "Thundering", "Tinkering", "Tomfoolering",
    "Topsy-turvying", "Transfiguring", "Transmuting", "Twisting", "Undulating", "Unfurling", "Unravelling",
    "Vibing", "Waddling", "Wandering", "Warping", "Whatchamacalliting", "Whirlpooling", "Whirring", "Whisking",
    "Wibbling", "Working", "Wrangling", "Zesting", "Zigzagging", "Carapacing", "Scuttling", "Molting", "Clawing",
    "Pinching", "Snipping", "Sidling", "Skittering", "Chelating", "Crabwalking", "Clacking", "Scrabbling",
    "Shelling", "Nipping", "Beachcombing", "Pincering", "Barnacling", "Reef-crawling", "Tide-pooling"
};

std::string dispatch_status(std::string_view provider_id, std::string_view model) {
    const std::size_t index = (model.size() ^ provider_id.size()) % spinner_verbs.size();
    return fmt::format("\xE2\x9C\xB3 {}\xE2\x80\xA6", spinner_verbs[index]);
}

namespace {

std::string stop_reason_text(const api::StopReason& reason) {
    using K = api::StopReason::Kind;
    switch (reason.kind) {
    case K::EndTurn: return "end_turn";
    case K::StopSequence: return "stop_sequence";
    case K::MaxTokens: return "max_tokens";
    case K::ToolUse: return "tool_use";
    case K::ContentFiltered: return "content_filtered";
    case K::Other: return reason.other;
    }
    return "end_turn";
}

// Input-side counts replace when any is reported; the output count replaces when reported.
void apply_usage(UsageInfo& turn, const UsageInfo& reported) {
    if (reported.input_tokens + reported.cache_creation_input_tokens + reported.cache_read_input_tokens != 0) {
        turn.input_tokens = reported.input_tokens;
        turn.cache_creation_input_tokens = reported.cache_creation_input_tokens;
        turn.cache_read_input_tokens = reported.cache_read_input_tokens;
    }
    if (reported.output_tokens != 0)
        turn.output_tokens = reported.output_tokens;
}

Response failed(std::string text) {
    Response out;
    out.kind = Response::Kind::Failed;
    out.error = core::RurevoError::api(std::move(text));
    return out;
}

}  // namespace

asio::awaitable<Response> read_response(const api::LlmProvider& provider, std::string provider_id, std::string model,
                                        api::ProviderRequest request, std::optional<EventSender> tx,
                                        rt::CancellationToken cancel, std::chrono::seconds idle) {
    auto opening = provider.create_message_stream(std::move(request));
    auto opened = co_await rt::with_cancellation(cancel, std::move(opening));
    if (!opened)
        co_return Response{Response::Kind::Cancelled};
    if (!*opened) {
        api::ProviderError error = std::move(*opened).error();
        spdlog::error("Provider request failed provider={} model={} error={}", provider_id, model, error.to_string());
        Response out;
        out.kind = Response::Kind::Failed;
        out.error = std::move(error).into_rurevo();
        co_return out;
    }
    api::ProviderStream stream = std::move(**opened);

    std::string response_id = rudevezivi::util::uuid_v4();
    std::string stop_reason = "end_turn";
    UsageInfo turn_usage;
    api::StreamBlockAccumulator accumulator;
    bool message_stop_seen = false;
    std::optional<api::ProviderError> stream_failure;
    auto send = [&](QueryEvent event) {
        if (tx)
            (void)tx->try_send(std::move(event));
    };
    for (;;) {
        auto next = stream->next();
        auto timed = rt::with_timeout(idle, std::move(next));
        auto item = co_await rt::with_cancellation(cancel, std::move(timed));
        if (!item) {
            if (item.error() == rt::cancelled_error || cancel.is_cancelled())
                co_return Response{Response::Kind::Cancelled};
            co_return failed(fmt::format("Provider '{}' stream stalled (model '{}'): no data for {}s", provider_id,
                                         model, idle.count()));
        }
        if (!*item)
            break;
        if (!**item) {
            api::ProviderError error = std::move(**item).error();
            spdlog::error("Provider stream error provider={} error={}", provider_id, error.to_string());
            stream_failure = std::move(error);
            break;
        }
        const api::StreamEvent& event = ***item;
        if (tx) {
            if (auto mapped = stream::map_to_anthropic_event(event))
                send(QueryEvent{QueryEvent::Stream{std::move(*mapped)}});
        }
        accumulator.on_event(event);
        if (const auto* start = event.as<api::StreamEvent::MessageStart>()) {
            response_id = start->id;
            apply_usage(turn_usage, start->usage);
        } else if (const auto* delta = event.as<api::StreamEvent::MessageDelta>()) {
            // A later delta carrying only usage (Chat Completions' usage chunk) keeps the stop reason.
            if (delta->stop_reason)
                stop_reason = stop_reason_text(*delta->stop_reason);
            if (delta->usage)
                apply_usage(turn_usage, *delta->usage);
        } else if (event.is<api::StreamEvent::MessageStop>()) {
            message_stop_seen = true;
            break;
        } else if (const auto* error = event.as<api::StreamEvent::Error>()) {
            spdlog::error("Provider in-band stream error provider={} error_type={} message={}", provider_id,
                          error->error_type, error->message);
            stream_failure = api::ProviderError{
                provider.id(),
                api::ProviderError::StreamError{fmt::format("{}: {}", error->error_type, error->message), std::nullopt}};
            break;
        } else if (const auto* limits = event.as<api::StreamEvent::RateLimitsUpdate>()) {
            send(QueryEvent{QueryEvent::RateLimits{limits->limits.primary_used_percent,
                                                   limits->limits.secondary_used_percent}});
        }
    }
    stream.reset();
    if (stream_failure)
        co_return failed(fmt::format("Provider '{}' stream error (model '{}'): {}", provider_id, model,
                                     stream_failure->to_string()));
    if (!message_stop_seen)
        co_return failed(fmt::format("Provider '{}' stream ended before completion (model '{}'); retries exhausted",
                                     provider_id, model));

    Response out;
    auto [blocks, invalid] = std::move(accumulator).finish_with_invalid_tools();
    out.invalid_tool_inputs = std::move(invalid);
    for (const ContentBlock& block : blocks) {
        if (const auto* text = block.as<ContentBlock::Text>())
            out.answer_text += text->text;
        else if (const auto* thinking = block.as<ContentBlock::Thinking>())
            out.thinking_text += thinking->thinking;
        else if (const auto* reasoning = block.as<ContentBlock::ResponsesReasoning>())
            out.thinking_text += reasoning->summary;
    }
    out.message = Message{Role::Assistant, core::MessageContent{std::move(blocks)}, std::move(response_id), {}, {}};
    out.usage = turn_usage;
    out.stop_reason = std::move(stop_reason);
    co_return out;
}

}  // namespace radaviz::query::provider_stream
