#include "post_sync/post_sync.hpp"

#include "net/http_client.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <map>

namespace rudevezivi::post_sync {
namespace {

constexpr util::LogTarget module_log("rudevezivi::post_sync::x_api");
using services::session_constraints::process_msg;
using util::Json;

std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool valid_user_id(std::string_view id) {
    if (id.empty())
        return false;
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '_')
            return false;
    return true;
}

std::optional<std::string> text_at(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::runtime_error(fmt::format("invalid type for `{}`", key));
    return it->get<std::string>();
}

std::int64_t metric(const Json& metrics, const char* key) { return detail::count_of(metrics, key); }

const char* reason_phrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
    }
}

}  // namespace

std::string XApiError::text() const {
    switch (kind) {
    case Kind::Unauthorized: return process_msg("X API 401 未授权", "X API 401 Unauthorized");
    case Kind::Forbidden: return process_msg("X API 403 禁止访问", "X API 403 Forbidden");
    case Kind::RequestFailed:
        return process_msg(fmt::format("X API 请求失败: {}", detail), fmt::format("X API request failed: {}", detail));
    case Kind::Upstream:
        return process_msg(fmt::format("X API 上游错误: {}", detail), fmt::format("X API upstream error: {}", detail));
    case Kind::Parse:
        return process_msg(fmt::format("X API 响应解析失败: {}", detail),
                           fmt::format("X API response parse failed: {}", detail));
    }
    return detail;
}

XOAuthService::XOAuthService(std::string base_url) : base_url_(std::move(base_url)) {
    while (!base_url_.empty() && base_url_.back() == '/')
        base_url_.pop_back();
}

std::string XOAuthService::configured_base_url() {
    if (const char* env = std::getenv("RUDEVEZIVI_X_API_BASE_URL"); env && *env)
        return env;
    if (auto settings = services::settings_store::load_settings(); settings && settings->x_oauth.api_base_url) {
        std::string_view value = *settings->x_oauth.api_base_url;
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
            value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.remove_suffix(1);
        if (!value.empty())
            return std::string(value);
    }
    return "https://api.x.com";
}

std::expected<XTweetsPage, XApiError> XOAuthService::fetch_user_tweets(
    const std::string& x_user_id, const std::string& access_token, std::int64_t page_size,
    const std::optional<std::string>& start_time, const std::optional<std::string>& pagination_token) const {
    using Kind = XApiError::Kind;
    // The user id becomes a path segment: only ids of word characters make a request.
    if (!valid_user_id(x_user_id) || !(base_url_.starts_with("https://") || base_url_.starts_with("http://")))
        return std::unexpected(XApiError{Kind::Parse, fmt::format("invalid url: {}/2/users/{}/tweets", base_url_,
                                                                  x_user_id)});
    std::string url = fmt::format("{}/2/users/{}/tweets?max_results={}&tweet.fields={}&expansions={}&media.fields={}",
                                  base_url_, x_user_id, page_size,
                                  form_encode("created_at,public_metrics,attachments,referenced_tweets"),
                                  form_encode("attachments.media_keys"), form_encode("url,media_key,type"));
    if (pagination_token)
        url += "&pagination_token=" + form_encode(*pagination_token);
    if (start_time)
        url += "&start_time=" + form_encode(*start_time);
    module_log.info("[XOAuth] fetch_user_tweets: x_user_id={} max_results={} start_time={} pagination_token={}",
                    x_user_id, page_size, detail::opt(start_time), detail::opt(pagination_token));
    net::HttpClient http;
    net::HttpRequest request;
    request.url = url;
    request.headers.set("Authorization", "Bearer " + access_token);
    request.total_timeout = std::chrono::seconds(60);
    auto response = http.send(request);
    if (!response)
        return std::unexpected(XApiError{Kind::RequestFailed, response.error()});
    const int status = response->status;
    if (status == 401)
        return std::unexpected(XApiError{Kind::Unauthorized, {}});
    if (status == 402) {
        module_log.warn("[XOAuth] fetch_user_tweets 402: body={}", response->body);
        return std::unexpected(XApiError{Kind::Upstream, process_msg("X API 余额不足 (402)，请到 X 开发者控制台充值。",
                                                                     "Insufficient X API balance (402). Please top up "
                                                                     "in the X Developer Console.")});
    }
    if (status == 403)
        return std::unexpected(XApiError{Kind::Forbidden, {}});
    if (status < 200 || status > 299) {
        module_log.warn("[XOAuth] fetch_user_tweets 请求失败: status={} url={} body={}", status, url, response->body);
        return std::unexpected(XApiError{Kind::Upstream, fmt::format("fetch_user_tweets request failed: {} {} | body: {}",
                                                                     status, reason_phrase(status), response->body)});
    }
    auto fail_parse = [](const std::string& why) {
        return std::unexpected(XApiError{Kind::Parse, process_msg(fmt::format("解析推文响应失败: {}", why),
                                                                  fmt::format("Failed to parse the tweet response: {}",
                                                                              why))});
    };
    auto body = Json::parse(response->body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return fail_parse("the body is not a JSON object");
    try {
        std::map<std::string, std::string> media;
        if (auto inc = body.find("includes"); inc != body.end() && inc->is_object())
            if (auto list = inc->find("media"); list != inc->end() && list->is_array())
                for (const auto& item : *list) {
                    auto key = text_at(item, "media_key");
                    auto url_text = text_at(item, "url");
                    if (key && url_text)
                        media[*key] = *url_text;
                }
        XTweetsPage page;
        if (auto meta = body.find("meta"); meta != body.end() && meta->is_object())
            page.next_token = text_at(*meta, "next_token");
        if (auto data = body.find("data"); data != body.end() && !data->is_null()) {
            if (!data->is_array())
                return fail_parse("`data` is not a list");
            for (const auto& tweet : *data) {
                auto id = text_at(tweet, "id");
                auto text = text_at(tweet, "text");
                if (!id)
                    return fail_parse("missing field `id`");
                if (!text)
                    return fail_parse("missing field `text`");
                XOAuthTweet out;
                out.id = *id;
                out.text = *text;
                out.created_at = text_at(tweet, "created_at");
                static const Json none;
                const Json& metrics = tweet.contains("public_metrics") ? tweet["public_metrics"] : none;
                out.like_count = metric(metrics, "like_count");
                out.reply_count = metric(metrics, "reply_count");
                out.retweet_count = metric(metrics, "retweet_count");
                out.bookmark_count = metric(metrics, "bookmark_count");
                if (auto att = tweet.find("attachments"); att != tweet.end() && att->is_object())
                    if (auto keys = att->find("media_keys"); keys != att->end() && keys->is_array())
                        for (const auto& key : *keys)
                            if (key.is_string())
                                if (auto found = media.find(key.get<std::string>()); found != media.end())
                                    out.media_urls.push_back(found->second);
                Json raw = Json::object();
                for (const char* key : {"id", "text", "created_at", "public_metrics", "attachments", "referenced_tweets"})
                    raw[key] = tweet.contains(key) ? tweet[key] : Json();
                out.raw_data = raw.dump(-1, ' ', false, Json::error_handler_t::replace);
                page.tweets.push_back(std::move(out));
            }
        }
        return page;
    } catch (const std::exception& error) {
        return fail_parse(error.what());
    }
}

}  // namespace rudevezivi::post_sync
