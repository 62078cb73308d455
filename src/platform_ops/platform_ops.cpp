#include "platform_ops/platform_ops.hpp"

#include "platform_ops/implementations.hpp"
#include "publish/chunked_upload.hpp"
#include "publish/publish_ledger.hpp"
#include "services/session_constraints.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <array>

namespace rudevezivi::platform_ops {

namespace {
constexpr util::LogTarget module_log("rudevezivi::platform_ops");
namespace asio = boost::asio;
namespace ledger = publish_to_platform::publish_ledger;
using services::session_constraints::process_msg;
using util::Json;

// Text cut to at most `count` UTF-8 characters.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < count) {
        const auto b = static_cast<unsigned char>(text[i]);
        i += b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        ++chars;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

std::size_t char_count(std::string_view text) {
    std::size_t chars = 0;
    for (unsigned char b : text)
        chars += (b & 0xc0) != 0x80;
    return chars;
}

}  // namespace

Json to_json(const ContentItem& item) {
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json out{{"contentId", item.content_id},
             {"title", opt(item.title)},
             {"status", opt(item.status)},
             {"publishedAt", opt(item.published_at)},
             {"stats",
              {{"likes", opt(item.stats.likes)},
               {"comments", opt(item.stats.comments)},
               {"shares", opt(item.stats.shares)},
               {"views", opt(item.stats.views)},
               {"collected", opt(item.stats.collected)}}}};
    if (item.xsec_token)
        out["xsecToken"] = *item.xsec_token;
    if (item.media_type)
        out["mediaType"] = *item.media_type;
    return out;
}

std::string_view debug_name(PublishKind kind) { return kind == PublishKind::Video ? "Video" : "Image"; }

PublishPayloadRef payload_ref(const publish_to_platform::PublishInput& input, PostSyncPlatform platform) {
    auto ptr = [](const auto& optional) { return optional ? &*optional : nullptr; };
    switch (platform) {
    case PostSyncPlatform::Twitter: return std::variant_alternative_t<0, PublishPayloadRef>{ptr(input.x_payload)};
    case PostSyncPlatform::Xhs: return std::variant_alternative_t<1, PublishPayloadRef>{ptr(input.xhs_payload)};
    case PostSyncPlatform::Ig: return std::variant_alternative_t<2, PublishPayloadRef>{ptr(input.ig_payload)};
    case PostSyncPlatform::Douyin: return std::variant_alternative_t<3, PublishPayloadRef>{ptr(input.douyin_payload)};
    case PostSyncPlatform::Tiktok: return std::variant_alternative_t<4, PublishPayloadRef>{ptr(input.tiktok_payload)};
    case PostSyncPlatform::Facebook: return std::variant_alternative_t<5, PublishPayloadRef>{ptr(input.fb_payload)};
    case PostSyncPlatform::WechatChannels:
        return std::variant_alternative_t<6, PublishPayloadRef>{ptr(input.sph_payload)};
    }
    return {};
}

asio::awaitable<util::Result<PublishOutcome>> PlatformOps::publish(const VorizEvovidClient& client,
                                                                   const PublishRequest& request) const {
    const auto mine = std::visit([](const auto& ref) { return ref.platform; }, request.payload);
    if (mine != platform()) {
        const auto code = task_database::short_code(platform());
        co_return util::fail(process_msg(fmt::format("内部错误：发布 payload 与平台 {} 不匹配", code),
                                         fmt::format("Internal error: publish payload does not match platform {}", code)));
    }
    const auto& key = request.idempotency_key;
    if (key) {
        if (auto entry = ledger::find(*key)) {
            if (entry->state == ledger::State::Done) {
                module_log.info("[PublishToPlatform] publish {} already done: answering with its outcome", *key);
                co_return PublishOutcome{entry->outcome};
            }
            if (entry->state == ledger::State::Running)
                co_return util::fail(process_msg("同一发布请求仍在进行中，请等待其结束",
                                                 "The same publish is still running; wait for it to end"));
            if (!entry->task_id)
                co_return util::fail(publish_to_platform::maybe_live());
        }
        ledger::begin(*key);
    }
    auto result = co_await publish_payload(client, request);
    if (key) {
        if (result)
            ledger::mark_done(*key, *result);
        else if (auto entry = ledger::find(*key); entry && entry->state != ledger::State::Uncertain)
            ledger::forget(*key);
    }
    if (!result)
        co_return util::fail(result.error());
    co_return PublishOutcome{std::move(*result)};
}

const PlatformOps& platform_ops_for(PostSyncPlatform platform) {
    static const TwitterOps twitter;
    static const XhsOps xhs;
    static const IgOps ig;
    static const DouyinOps douyin;
    static const TiktokOps tiktok;
    static const FacebookOps facebook;
    static const WechatChannelsOps wechat_channels;
    static const std::array<const PlatformOps*, 7> table = {&twitter, &xhs,      &ig,
                                                            &douyin,  &tiktok,   &facebook,
                                                            &wechat_channels};
    return *table[static_cast<std::size_t>(platform)];
}

ReplyCommentInput comment_reply_input(const CommentRequest& request) {
    return {request.post_id, request.comment_id, request.text, std::nullopt};
}

InternalResolvedTarget resolved_target_with_account(PostSyncPlatform platform, std::string instance_id,
                                                    std::optional<std::string> account_id) {
    return {std::string(task_database::short_code(platform)), std::move(instance_id), std::move(account_id),
            std::nullopt};
}

util::Result<std::string> extract_reply_id_or_error(const Json& reply, std::span<const std::string_view> keys) {
    const bool object = reply.is_object();
    auto member = [&](const char* key) -> const Json* {
        if (!object)
            return nullptr;
        auto it = reply.find(key);
        return it == reply.end() ? nullptr : &*it;
    };
    if (const Json* error = member("error"); error && error->is_string())
        return util::fail(process_msg(fmt::format("VorizEvovid 返回错误: {}", error->get<std::string>()),
                                      fmt::format("VorizEvovid returned an error: {}", error->get<std::string>())));
    const Json* success = member("success");
    const bool failed = success && success->is_boolean() && !success->get<bool>();
    if (const Json* message = member("message"); failed && message && message->is_string())
        return util::fail(process_msg(fmt::format("VorizEvovid 返回失败: {}", message->get<std::string>()),
                                      fmt::format("VorizEvovid returned a failure: {}", message->get<std::string>())));
    if (failed)
        return util::fail(process_msg("VorizEvovid 返回 success=false", "VorizEvovid returned success=false"));
    for (auto key : keys) {
        const std::string k(key);
        if (const Json* id = member(k.c_str()); id && id->is_string())
            return id->get<std::string>();
    }
    const auto body = first_chars(reply.dump(-1, ' ', false, Json::error_handler_t::replace), 300);
    return util::fail(process_msg(fmt::format("回复失败：响应中未找到回复 ID — body={}", body),
                                  fmt::format("Reply failed: no reply ID found in the response — body={}", body)));
}

std::vector<std::string> raw_response_lines(std::string_view tag, const Json& response) {
    const auto text = response.dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto chars = char_count(text);
    if (chars <= 3500)
        return {fmt::format("[{}] raw response: {}", tag, text)};
    const auto pieces = (chars + 3499) / 3500;
    std::vector<std::string> lines;
    std::string_view rest = text;
    for (std::size_t i = 1; i <= pieces; ++i) {
        auto piece = first_chars(rest, 3500);
        rest.remove_prefix(piece.size());
        lines.push_back(fmt::format("[{}] raw response [{}/{}]: {}", tag, i, pieces, piece));
    }
    return lines;
}

void log_raw_response(std::string_view tag, const Json& response) {
    if (!util::module_logger(module_log.target())->should_log(spdlog::level::info))
        return;
    for (const auto& line : raw_response_lines(tag, response))
        module_log.info("{}", line);
}

}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {

publish_to_platform::PublishContext context_of(const PublishRequest& request) {
    return {request.session_id, request.timeout_ms, request.idempotency_key, request.media_roots};
}

}  // namespace rudevezivi::platform_ops
