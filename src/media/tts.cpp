#include "media/tts.hpp"

#include "net/http_client.hpp"
#include "services/hosted_service.hpp"
#include "services/logging.hpp"
#include "services/media_config.hpp"
#include "services/session_constraints.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <fstream>

namespace rudevezivi::media::tts {
namespace {

namespace fs = std::filesystem;
namespace logging = services::logging;
using services::session_constraints::process_msg;
using util::Json;
constexpr std::string_view kTarget = "rudevezivi::media::tts";

bool is_sentence_end(char32_t c) {
    switch (c) {
        case U'\n': case U'\r': case U'!': case U'.': case U';': case U'?':
        case U'\uFF01': case U'\uFF1B': case U'\uFF1F': case U'\u3002': case U'\u2026':
            return true;
        default:
            return false;
    }
}

std::string cancelled_text() { return process_msg("已取消", "Cancelled"); }
std::string empty_audio_text() { return process_msg("语音合成未返回音频", "Speech synthesis returned empty audio"); }

std::string status_text(int status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (reason.empty() || reason == "<unknown-status>")
        return std::to_string(status);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::optional<Json> parse_object(std::string_view body) {
    auto parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// "string or null" member: nullopt for a wrong type; an empty optional string for null/absent.
std::optional<std::optional<std::string>> string_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return std::nullopt;
    return std::optional<std::string>{it->get<std::string>()};
}

std::optional<std::int64_t> upstream_code(const Json& object) {
    auto it = object.find("code");
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return it->get<std::int64_t>();
    }
    if (!it->is_string())
        return std::nullopt;
    auto text = it->get<std::string>();
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    try {
        std::size_t used = 0;
        auto value = std::stoll(text, &used);
        return used == text.size() ? std::optional<std::int64_t>(value) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

struct Msg {
    const char* zh;
    const char* en;
};
constexpr Msg kSessionExpired{"登录已失效，请重新登录后重试", "Your session has expired; log in again and retry"};
constexpr Msg kRelayTooLong{"单段文本超过 1024 字节（约 300 个汉字），请缩短旁白后重试",
                            "A single segment exceeds 1024 bytes (about 300 Chinese characters); shorten the narration and retry"};
constexpr Msg kNoPrice{"语音合成暂未定价，请联系平台", "Speech synthesis has no price configured yet; contact the platform"};
constexpr Msg kTokenBalance{"代币余额不足，请充值后重试", "Insufficient token balance; recharge and retry"};
constexpr Msg kArrears{"语音合成账户余额不足或已欠费，请充值后重试",
                       "The speech synthesis account is out of balance or in arrears; recharge and retry"};
constexpr Msg kNoAudio{"语音合成没有返回音频（音色不受支持或已下线，请在设置中换一个音色）",
                       "Speech synthesis returned no audio (the voice is unsupported or has been retired; choose another voice in the settings)"};
constexpr Msg kNotActivated{"豆包语音合成服务未开通或资源未授权，请在火山引擎控制台开通",
                            "The Doubao speech synthesis service is not activated or the resource is not authorized; activate it in the Volcengine console"};
constexpr Msg kVoiceNotAuthorized{"该音色未授权，请在火山引擎控制台购买",
                                  "This voice is not authorized; purchase it in the Volcengine console"};
constexpr Msg kQuota{"语音合成字符额度已用尽，请订阅正式版或购买资源包",
                     "The speech synthesis character quota is exhausted; subscribe to the official edition or buy a resource pack"};
constexpr Msg kRateLimited{"语音合成触发限流或超过并发上限，请稍后重试",
                           "Speech synthesis is rate-limited or over the concurrency limit; retry later"};
constexpr Msg kProviderTooLong{"文本超过 1024 字节（约 300 个汉字），请缩短旁白",
                               "The text exceeds 1024 bytes (about 300 Chinese characters); shorten the narration"};
constexpr Msg kMismatch{"模型版本与音色不匹配，请确认音色属于 seed-tts-2.0",
                        "The model version does not match the voice; check that the voice belongs to seed-tts-2.0"};
constexpr Msg kRetryLater{"语音合成失败，请稍后重试", "Speech synthesis failed; retry later"};

std::string msg(const Msg& m) { return process_msg(m.zh, m.en); }
std::string failed_with_message(std::string_view message) {
    return process_msg(fmt::format("语音合成失败：{}", message), fmt::format("Speech synthesis failed: {}", message));
}
std::string failed_with_status(int status) {
    return process_msg(fmt::format("语音合成失败（HTTP {}）", status), fmt::format("Speech synthesis failed (HTTP {})", status));
}
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (auto needle : needles)
        if (text.find(needle) != std::string_view::npos)
            return true;
    return false;
}

std::optional<std::uint64_t> unsigned_or_null(const Json& object, const char* key, bool& bad) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number_unsigned()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

}  // namespace

std::string boundaries_json(const std::vector<TtsBoundary>& list, bool pretty) {
    Json array = Json::array();
    for (const auto& b : list) {
        Json item = Json::object();
        item["t"] = b.t;
        item["dur"] = b.dur;
        item["text"] = b.text;
        array.push_back(std::move(item));
    }
    try {
        return array.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
        return "[]";
    }
}

util::Result<std::vector<TtsBoundary>> parse_boundaries(const Json& array) {
    if (!array.is_array())
        return util::fail("expected an array of boundaries");
    std::vector<TtsBoundary> out;
    for (const auto& item : array) {
        if (!item.is_object())
            return util::fail("boundary is not an object");
        auto t = item.find("t");
        auto dur = item.find("dur");
        auto text = item.find("text");
        if (t == item.end() || !t->is_number())
            return util::fail("missing field `t`");
        if (dur == item.end() || !dur->is_number())
            return util::fail("missing field `dur`");
        if (text == item.end() || !text->is_string())
            return util::fail("missing field `text`");
        out.push_back(TtsBoundary{t->get<double>(), dur->get<double>(), text->get<std::string>()});
    }
    return out;
}

std::vector<std::string> segment_narration(std::string_view text, std::size_t max) {
    if (text.empty())
        return {std::string()};
    std::vector<std::string> sentences;
    std::string current;
    for (std::size_t pos = 0; pos < text.size();) {
        auto decoded = util::decode_utf8_at(text, pos);
        std::size_t len = decoded.length ? decoded.length : 1;
        current.append(text.substr(pos, len));
        pos += len;
        if (is_sentence_end(decoded.code_point)) {
            sentences.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty())
        sentences.push_back(std::move(current));
    std::vector<std::string> chunks;
    std::string chunk;
    for (auto& sentence : sentences) {
        if (sentence.size() > max) {
            if (!chunk.empty())
                chunks.push_back(std::exchange(chunk, {}));
            std::string piece;
            for (std::size_t pos = 0; pos < sentence.size();) {
                auto decoded = util::decode_utf8_at(sentence, pos);
                std::size_t len = decoded.length ? decoded.length : 1;
                if (piece.size() + len > max && !piece.empty())
                    chunks.push_back(std::exchange(piece, {}));
                piece.append(sentence, pos, len);
                pos += len;
            }
            if (!piece.empty())
                chunks.push_back(std::move(piece));
            continue;
        }
        if (chunk.size() + sentence.size() > max)
            chunks.push_back(std::exchange(chunk, {}));
        chunk += sentence;
    }
    if (!chunk.empty())
        chunks.push_back(std::move(chunk));
    return chunks;
}

fs::path segment_sentences_path(const fs::path& audio) {
    std::string text = util::to_valid_utf8(audio.string());
    while (text.ends_with(".mp3"))
        text.resize(text.size() - 4);
    return fs::path(text + ".sentences.json");
}

std::vector<TtsBoundary> read_segment_sentences(const std::optional<fs::path>& audio) {
    if (!audio)
        return {};
    auto path = segment_sentences_path(*audio);
    auto text = util::read_file(path);
    if (!text || !util::is_valid_utf8(*text))
        return {};
    auto parsed = Json::parse(*text, nullptr, false);
    auto list = parsed.is_discarded() ? util::Result<std::vector<TtsBoundary>>(util::fail("invalid JSON"))
                                      : parse_boundaries(parsed);
    if (!list) {
        logging::warn(kTarget, "[tts] segment sentences unreadable: path={} error={}", path.string(), list.error());
        return {};
    }
    return *list;
}

void write_segment_sentences(const fs::path& audio, const std::vector<TtsBoundary>& list) {
    if (list.empty())
        return;
    auto path = segment_sentences_path(audio);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << boundaries_json(list, false);
    if (!out)
        logging::warn(kTarget, "[tts] segment sentences write failed: path={} error={}", path.string(), std::strerror(errno));
}

util::Result<TtsRoute> resolve_tts_route() {
    auto settings = services::media_config::load_config();
    if (!settings)
        return util::fail(process_msg(fmt::format("读取媒体设置失败：{}", settings.error()),
                                      fmt::format("Failed to read the media settings: {}", settings.error())));
    const auto& active = settings->active_tts_provider;
    if (active.empty() || active == kManagedProviderId) {
        logging::info(kTarget, "[tts] route=managed active={}", Json(active).dump());
        auto token = services::hosted_service::hosted_service_token();
        return TtsRoute{true, token ? std::string(util::trim(*token)) : std::string(), {}, {}};
    }
    for (const auto& entry : settings->tts_providers) {
        if (entry.id != active || !entry.enabled)
            continue;
        if (util::is_blank(entry.api_key))
            break;
        logging::info(kTarget, "[tts] route=custom active={}", Json(entry.id).dump());
        return TtsRoute{false, {}, entry.id, entry.api_key};
    }
    return util::fail(process_msg("语音合成未配置，请在设置中配置", "Speech synthesis is not configured; configure it in Settings"));
}

util::Result<TtsRouteInfo> resolve_tts_route_info() {
    auto route = RDZ_TRY(resolve_tts_route());
    if (route.managed)
        return TtsRouteInfo{std::string(kManagedProviderId), "managed"};
    auto settings = services::media_config::load_config();
    if (!settings)
        return util::fail(process_msg(fmt::format("读取媒体设置失败：{}", settings.error()),
                                      fmt::format("Failed to read the media settings: {}", settings.error())));
    std::string label = route.provider_id;
    for (const auto& entry : settings->tts_providers)
        if (entry.id == route.provider_id) {
            label = entry.name;
            break;
        }
    return TtsRouteInfo{route.provider_id, label};
}

util::Result<std::string> validate_tts_voice(std::string_view voice) {
    auto trimmed = util::trim(voice);
    if (trimmed.empty())
        return util::fail(process_msg("未选择音色，请为旁白选择音色", "No voice selected; choose a voice for the narration"));
    if (trimmed.find("Neural") != std::string_view::npos || trimmed.starts_with("zh-CN-") || trimmed.starts_with("en-US-"))
        return util::fail(process_msg(
            fmt::format("音色 {} 不是火山引擎 seed-tts-2.0 音色（看起来是旧的 Edge-TTS/Azure 音色），请重新选择", trimmed),
            fmt::format("The voice {} is not a Volcengine seed-tts-2.0 voice (it looks like a legacy Edge-TTS/Azure voice); "
                        "choose the voice again",
                        trimmed)));
    return std::string(trimmed);
}

std::string provider_base_url() {
    if (const char* env = std::getenv("RUDEVEZIVI_TTS_PROVIDER_URL"); env && !util::is_blank(env)) {
        std::string url(util::trim(env));
        while (url.ends_with('/'))
            url.pop_back();
        return url;
    }
    if (auto settings = services::media_config::load_config(); settings && settings->tts_provider_base_url &&
                                                                 !util::is_blank(*settings->tts_provider_base_url)) {
        std::string url(util::trim(*settings->tts_provider_base_url));
        while (url.ends_with('/'))
            url.pop_back();
        return url;
    }
    return std::string(kDefaultProviderBaseUrl);
}

std::string humanize_volcengine_tts_code(std::optional<std::int64_t> code, std::string_view message) {
    if (contains_any(message, {"arrears", "AccountBalanceNotEnough", "AccountArrears"}))
        return msg(kArrears);
    if (contains_any(message, {"no audio received"}))
        return msg(kNoAudio);
    if (code) {
        switch (*code) {
            case 3001: return msg(kNotActivated);
            case 45000000:
                return contains_any(message, {"concurrency", "throttl", "Server.Busy"}) ? msg(kRateLimited) : msg(kVoiceNotAuthorized);
            case 45000030: return msg(kNotActivated);
            case 45000292: return msg(kQuota);
            case 45002001: return msg(kProviderTooLong);
            case 55000000: return msg(kMismatch);
            default: break;
        }
    }
    if (contains_any(message, {"concurrency", "throttl", "Server.Busy"}))
        return msg(kRateLimited);
    if (contains_any(message, {"access denied", "not granted"}))
        return msg(kNotActivated);
    if (!message.empty())
        return failed_with_message(message);
    return msg(kRetryLater);
}

std::string humanize_tts_error(int status, std::string_view body) {
    std::string error;
    std::string message;
    std::optional<std::int64_t> code;
    if (auto object = parse_object(body)) {
        auto e = string_or_null(*object, "error");
        auto m = string_or_null(*object, "message");
        if (e && m) {
            error = e->value_or("");
            message = m->value_or("");
            code = upstream_code(*object);
        }
    }
    if (status == 401 || error == "unauthorized")
        return msg(kSessionExpired);
    if (error == "text_too_long")
        return msg(kRelayTooLong);
    if (error == "upstream_error")
        return humanize_volcengine_tts_code(code, message);
    if (error == "model_not_priced")
        return msg(kNoPrice);
    if (error == "insufficient_balance")
        return msg(kTokenBalance);
    if (!message.empty())
        return failed_with_message(message);
    return failed_with_status(status);
}

std::string humanize_custom_tts_http_error(int status, std::string_view body) {
    auto object = parse_object(body);
    bool readable = false;
    std::optional<std::int64_t> code;
    std::string message;
    if (object) {
        auto c = object->find("code");
        bool code_ok = c == object->end() || c->is_null() || (c->is_number_integer() && !(c->is_number_unsigned() && c->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)));
        auto m = string_or_null(*object, "message");
        if (code_ok && m) {
            readable = true;
            if (c != object->end() && c->is_number_integer())
                code = c->get<std::int64_t>();
            message = m->value_or("");
        }
    }
    if (!readable)
        return body.empty() ? failed_with_status(status) : failed_with_message(body);
    if (code)
        return humanize_volcengine_tts_code(code, message);
    return message.empty() ? failed_with_status(status) : failed_with_message(message);
}

bool is_terminal_tts_error(std::string_view text) {
    return contains_any(text, {"登录已失效", "余额不足", "已欠费", "未开通", "额度已用尽", "未授权", "暂未定价", "session has expired",
                               "insufficient token balance", "in arrears", "not activated", "quota is exhausted",
                               "not authorized", "not priced", "no price configured"});
}

util::Result<RelayReply> parse_relay_response(std::string_view body) {
    auto parse_failed = [](std::string_view detail) {
        return util::fail(process_msg(fmt::format("解析语音合成响应失败：{}", detail),
                                      fmt::format("Failed to parse the speech synthesis response: {}", detail)));
    };
    auto object = parse_object(body);
    if (!object)
        return parse_failed("not a JSON object");
    RelayReply reply;
    std::string audio_text;
    if (auto it = object->find("audio"); it != object->end()) {
        if (!it->is_string())
            return parse_failed("invalid type for `audio`");
        audio_text = it->get<std::string>();
    }
    if (auto it = object->find("boundaries"); it != object->end()) {
        auto list = parse_boundaries(*it);
        if (!list)
            return parse_failed(list.error());
        reply.boundaries = std::move(*list);
    }
    bool bad = false;
    reply.usage.billed_chars = unsigned_or_null(*object, "billedChars", bad);
    reply.usage.amount = unsigned_or_null(*object, "amount", bad);
    if (bad)
        return parse_failed("invalid billing figures");
    if (auto request_id = string_or_null(*object, "requestId"); !request_id)
        return parse_failed("invalid type for `requestId`");
    else
        reply.usage.request_id = *request_id;
    auto decoded = util::base64_decode(audio_text);
    if (!decoded)
        return util::fail(process_msg(fmt::format("解码语音合成音频失败：{}", decoded.error()),
                                      fmt::format("Failed to decode the speech synthesis audio: {}", decoded.error())));
    reply.audio = std::move(*decoded);
    return reply;
}

std::variant<StreamAudio, StreamError> parse_volcengine_tts_stream(std::string_view body) {
    StreamAudio out;
    std::size_t malformed = 0;
    std::string first_error;
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        std::string_view piece = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? body.size() + 1 : end + 1;
        if (!util::is_valid_utf8(piece))
            continue;
        auto line = util::trim(piece);
        if (line.empty())
            continue;
        auto frame = Json::parse(line, nullptr, false);
        auto type_ok = [&]() {
            if (frame.is_discarded() || !frame.is_object())
                return false;
            if (auto c = frame.find("code"); c != frame.end() && !c->is_null() && !c->is_number_integer())
                return false;
            if (auto d = frame.find("data"); d != frame.end() && !d->is_null() && !d->is_string())
                return false;
            if (auto m = frame.find("message"); m != frame.end() && !m->is_null() && !m->is_string())
                return false;
            if (auto s = frame.find("sentence"); s != frame.end() && !s->is_null()) {
                if (!s->is_object())
                    return false;
                if (auto w = s->find("words"); w != s->end() && !w->is_null()) {
                    if (!w->is_array())
                        return false;
                    for (const auto& word : *w)
                        if (!word.is_object())
                            return false;
                }
            }
            return true;
        }();
        if (!type_ok) {
            if (malformed++ == 0)
                first_error = fmt::format("invalid frame | {}", util::truncate_chars(line, 160));
            continue;
        }
        if (auto d = frame.find("data"); d != frame.end() && d->is_string() && !d->get<std::string>().empty())
            if (auto chunk = util::base64_decode(d->get<std::string>()))
                out.audio += *chunk;
        if (auto s = frame.find("sentence"); s != frame.end() && s->is_object()) {
            auto w = s->find("words");
            if (w != s->end() && w->is_array() && !w->empty()) {
                auto number = [](const Json& word, const char* key) -> std::optional<double> {
                    auto it = word.find(key);
                    return it != word.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
                };
                TtsBoundary b;
                if (auto text = s->find("text"); text != s->end() && text->is_string())
                    b.text = text->get<std::string>();
                b.t = number(w->front(), "startTime").value_or(0.0);
                double stop = number(w->back(), "endTime").value_or(b.t);
                b.dur = stop - b.t > 0 ? stop - b.t : 0.0;
                out.boundaries.push_back(std::move(b));
            }
        }
        if (auto c = frame.find("code"); c != frame.end() && c->is_number_integer() && c->get<std::int64_t>() != 0) {
            if (c->get<std::int64_t>() == 20000000)
                break;
            std::string message;
            if (auto m = frame.find("message"); m != frame.end() && m->is_string())
                message = m->get<std::string>();
            return StreamError{c->get<std::int64_t>(), message};
        }
    }
    if (malformed > 0)
        logging::warn(kTarget, "[tts] parse stream: skipped {} malformed line(s), first error: {}", malformed, first_error);
    return out;
}

util::Result<SegmentResult> tts_once(std::string_view text, std::string_view voice, const TtsRoute& route,
                                     const runtime::CancellationToken& token) {
    net::HttpClient client;
    net::HttpRequest request;
    request.method = "POST";
    request.connect_timeout = std::chrono::milliseconds(0);
    std::string body;
    if (route.managed) {
        request.url = services::hosted_service::service_base_url() + "/v1/audio/speech";
        body = Json{{"text", text}, {"voice", voice}}.dump();
    } else {
        request.url = provider_base_url() + "/api/v3/tts/unidirectional";
        Json payload = Json::object();
        payload["user"] = Json{{"uid", "lgjnsyntiz-henqni"}};
        payload["req_params"] = Json{{"text", text},
                                     {"speaker", voice},
                                     {"audio_params", Json{{"format", "mp3"}, {"sample_rate", 24000}, {"enable_subtitle", true}}}};
        body = payload.dump();
    }
    request.body = body;
    auto cancel = [&token] { return token.is_cancelled(); };
    const std::uint64_t chars = util::count_chars(text);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (token.is_cancelled())
            return util::fail(cancelled_text());
        request.headers = {};
        request.headers.set("content-type", "application/json");
        if (route.managed) {
            request.headers.set("authorization", "Bearer " + route.token);
        } else {
            request.headers.set("x-api-key", route.api_key);
            request.headers.set("x-api-resource-id", std::string(kModel));
            request.headers.set("x-api-connect-id", util::uuid_v4());
        }
        auto response = client.send(request, cancel);
        if (token.is_cancelled())
            return util::fail(cancelled_text());
        bool retry = false;
        if (!response) {
            logging::warn(kTarget, "[tts] request failed (attempt {}/3): {}", attempt, response.error());
            if (attempt == 3)
                return util::fail(process_msg(fmt::format("语音合成网络请求失败：{}", response.error()),
                                              fmt::format("Speech synthesis network request failed: {}", response.error())));
            retry = true;
        } else if ((response->status == 429 || (response->status >= 500 && response->status <= 599)) && attempt < 3) {
            logging::warn(kTarget, "[tts] transient status {} (attempt {}/3)", status_text(response->status), attempt);
            retry = true;
        }
        if (retry) {
            if (token.wait_for(std::chrono::seconds(2)))
                return util::fail(cancelled_text());
            continue;
        }
        if (!response->ok()) {
            logging::warn(kTarget, "[tts] status={} body={}", response->status, util::to_valid_utf8(response->body));
            return util::fail(route.managed ? humanize_tts_error(response->status, response->body)
                                            : humanize_custom_tts_http_error(response->status, response->body));
        }
        if (route.managed) {
            auto reply = RDZ_TRY(parse_relay_response(response->body));
            if (reply.audio.empty())
                return util::fail(empty_audio_text());
            reply.usage.text_chars = chars;
            return SegmentResult{std::move(reply.audio), std::move(reply.boundaries), std::move(reply.usage)};
        }
        auto parsed = parse_volcengine_tts_stream(response->body);
        if (auto* error = std::get_if<StreamError>(&parsed)) {
            logging::warn(kTarget, "[tts] stream error code={} message={}", error->code, error->message);
            return util::fail(humanize_volcengine_tts_code(error->code, error->message));
        }
        auto& audio = std::get<StreamAudio>(parsed);
        if (audio.audio.empty())
            return util::fail(empty_audio_text());
        TtsSegmentUsage usage;
        usage.text_chars = chars;
        return SegmentResult{std::move(audio.audio), std::move(audio.boundaries), usage};
    }
    return util::fail(cancelled_text());
}

namespace {

struct FrameInfo {
    std::size_t length = 0;
    std::size_t side_info = 0;
};

std::optional<FrameInfo> mp3_frame_at(std::string_view data, std::size_t pos) {
    if (pos + 4 > data.size())
        return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(data[pos + i]); };
    if (b(0) != 0xFF || (b(1) & 0xE0) != 0xE0)
        return std::nullopt;
    int version = (b(1) >> 3) & 3;  // 3: MPEG1, 2: MPEG2, 0: MPEG2.5
    int layer = (b(1) >> 1) & 3;    // 1: Layer III
    int bitrate_index = b(2) >> 4;
    int rate_index = (b(2) >> 2) & 3;
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;
    static constexpr std::array<int, 15> v1{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr std::array<int, 15> v2{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr std::array<int, 3> r1{44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    int bitrate = (mpeg1 ? v1 : v2)[static_cast<std::size_t>(bitrate_index)] * 1000;
    int rate = r1[static_cast<std::size_t>(rate_index)] / (mpeg1 ? 1 : (version == 2 ? 2 : 4));
    int padding = (b(2) >> 1) & 1;
    bool mono = (b(3) >> 6) == 3;
    FrameInfo info;
    info.length = static_cast<std::size_t>((mpeg1 ? 144 : 72) * bitrate / rate + padding);
    info.side_info = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    return info;
}

std::size_t id3v2_length(std::string_view data) {
    if (data.size() < 10 || data.substr(0, 3) != "ID3")
        return 0;
    auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(data[i]) & 0x7F); };
    std::size_t size = (byte(6) << 21) | (byte(7) << 14) | (byte(8) << 7) | byte(9);
    std::size_t total = 10 + size + ((static_cast<unsigned char>(data[5]) & 0x10) ? 10 : 0);
    return std::min(total, data.size());
}

}  // namespace

std::string strip_mp3_headers(std::string_view segment, bool keep_id3v2, bool keep_id3v1) {
    std::string out;
    std::size_t tag = id3v2_length(segment);
    if (keep_id3v2)
        out.append(segment.substr(0, tag));
    std::string_view rest = segment.substr(tag);
    if (!keep_id3v1 && rest.size() >= 128 && rest.substr(rest.size() - 128, 3) == "TAG")
        rest.remove_suffix(128);
    std::size_t sync = 0;
    while (sync + 1 < rest.size() && !mp3_frame_at(rest, sync))
        ++sync;
    if (auto frame = mp3_frame_at(rest, sync)) {
        auto at = sync + 4 + frame->side_info;
        auto marker = rest.substr(std::min(at, rest.size()), 4);
        bool info_frame = marker == "Xing" || marker == "Info" || rest.substr(std::min(sync + 36, rest.size()), 4) == "VBRI";
        if (info_frame && sync + frame->length <= rest.size()) {
            out.append(rest.substr(0, sync));
            rest = rest.substr(sync + frame->length);
            out.append(rest);
            return out;
        }
    }
    out.append(rest);
    return out;
}

std::string join_mp3_segments(const std::vector<std::string>& segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i)
        out += strip_mp3_headers(segments[i], i == 0, i + 1 == segments.size());
    return out;
}

util::Result<TtsResult> generate_speech_with_options(std::string_view text, std::string_view voice_in, const fs::path& output,
                                                     const runtime::CancellationToken& token, const SpeechOptions& options) {
    std::error_code ec;
    if (output.has_parent_path() && (fs::create_directories(output.parent_path(), ec), ec))
        return util::fail(process_msg(fmt::format("创建音频输出目录失败：{}", ec.message()),
                                      fmt::format("Failed to create the audio output directory: {}", ec.message())));
    if (options.segment_cache_dir && (fs::create_directories(*options.segment_cache_dir, ec), ec))
        return util::fail(process_msg(fmt::format("创建音频分段缓存目录失败：{}", ec.message()),
                                      fmt::format("Failed to create the audio segment cache directory: {}", ec.message())));
    auto route = RDZ_TRY(resolve_tts_route());
    auto voice = RDZ_TRY(validate_tts_voice(voice_in));
    logging::info(kTarget, "[tts] generate_speech: route={} voice={} text_len={} output={}",
                  route.managed ? "\"managed\"" : "\"custom\"", voice, util::count_chars(text), output.string());
    auto chunks = segment_narration(text, kSegmentBytes);
    const auto n = chunks.size();
    logging::info(kTarget, "[tts] generate_speech: segments={} (text_len={})", n, util::count_chars(text));
    TtsResult result;
    std::vector<std::string> audio_parts;
    std::size_t audio_bytes = 0;
    double offset = 0.0;
    if (options.on_progress)
        options.on_progress(0, n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string audio;
        std::vector<TtsBoundary> boundaries;
        std::optional<TtsSegmentUsage> usage;
        std::optional<fs::path> cache_file;
        if (options.segment_cache_dir) {
            cache_file = *options.segment_cache_dir / fmt::format("seg-{:03}.mp3", i);
            if (fs::is_regular_file(*cache_file, ec) && fs::file_size(*cache_file, ec) > 0 && !ec)
                if (auto bytes = util::read_file(*cache_file); bytes && !bytes->empty())
                    audio = std::move(*bytes);
        }
        if (!audio.empty()) {
            boundaries = read_segment_sentences(cache_file);
            logging::debug(kTarget, "[tts] segment {}/{} reused from cache (boundaries={})", i + 1, n, boundaries.size());
        } else {
            auto segment = tts_once(chunks[i], voice, route, token);
            if (!segment) {
                logging::warn(kTarget, "[tts] segment {}/{} failed (already synthesized {} segments, audio_bytes={}): {}", i + 1,
                              n, i, audio_bytes, segment.error());
                return util::fail(segment.error());
            }
            audio = std::move(segment->audio);
            boundaries = std::move(segment->boundaries);
            usage = segment->usage;
            if (cache_file) {
                if (auto written = util::write_file_atomic(*cache_file, audio); !written)
                    logging::warn(kTarget, "[tts] segment cache write failed: path={} error={}", cache_file->string(), written.error());
                write_segment_sentences(*cache_file, boundaries);
            }
        }
        for (const auto& b : boundaries)
            result.boundaries.push_back(TtsBoundary{b.t + offset, b.dur, b.text});
        if (!boundaries.empty())
            offset += boundaries.back().t + boundaries.back().dur;
        audio_bytes += audio.size();
        logging::debug(kTarget, "[tts] segment {}/{} done: chars={} bytes={} boundaries={}", i + 1, n,
                       util::count_chars(chunks[i]), audio.size(), boundaries.size());
        audio_parts.push_back(std::move(audio));
        if (usage) {
            if (options.on_segment)
                options.on_segment(*usage);
            result.segment_usage.push_back(*usage);
        }
        if (options.on_progress)
            options.on_progress(i + 1, n);
    }
    auto joined = join_mp3_segments(audio_parts);
    if (joined.empty())
        return util::fail(empty_audio_text());
    if (auto written = util::write_file_atomic(output, joined); !written)
        return util::fail(process_msg(fmt::format("写入音频文件失败：{}", written.error()),
                                      fmt::format("Failed to write the audio file: {}", written.error())));
    auto sentences = segment_sentences_path(output);
    if (!result.boundaries.empty()) {
        if (auto written = util::write_file_atomic(sentences, boundaries_json(result.boundaries, true)); !written)
            logging::warn(kTarget, "[tts] write sentences failed: {} err={}", sentences.string(), written.error());
        else
            logging::debug(kTarget, "[tts] sentences written: path={} count={}", sentences.string(), result.boundaries.size());
    } else {
        logging::warn(kTarget, "[tts] no sentence boundary returned for voice={}, timed subtitle will fall back", voice);
    }
    logging::info(kTarget, "[tts] speech generated: output={} sentences={} bytes={}", output.string(), result.boundaries.size(),
                  joined.size());
    return result;
}

}  // namespace rudevezivi::media::tts

namespace rudevezivi::media::tts_generation {

using services::session_constraints::process_msg;

util::Result<ValidatedTtsRequest> validate_request(const TtsGenerationParams& params) {
    std::string text(util::trim(params.text));
    if (text.empty())
        return util::fail(process_msg("请输入要合成的文本", "Please enter the text to synthesize"));
    auto count = util::count_chars(text);
    if (count > kMaxChars)
        return util::fail(process_msg(
            fmt::format("文本过长（{} 字符），单次最多 {} 字符，请分章合成", count, kMaxChars),
            fmt::format("Text too long ({} characters); the maximum per request is {} characters. Please synthesize in chapters",
                        count, kMaxChars)));
    auto voice = RDZ_TRY(tts::validate_tts_voice(params.voice));
    std::string title;
    if (params.title && !util::is_blank(*params.title)) {
        title = std::string(util::trim(*params.title));
    } else {
        std::string collapsed;
        bool in_space = false;
        for (std::size_t pos = 0; pos < text.size();) {
            auto decoded = util::decode_utf8_at(text, pos);
            std::size_t len = decoded.length ? decoded.length : 1;
            if (util::is_white_space(decoded.code_point)) {
                in_space = true;
            } else {
                if (in_space && !collapsed.empty())
                    collapsed += ' ';
                in_space = false;
                collapsed.append(text, pos, len);
            }
            pos += len;
        }
        title = util::truncate_chars(collapsed, 30);
    }
    auto segments = tts::segment_narration(text, tts::kSegmentBytes).size();
    return ValidatedTtsRequest{std::move(text), std::move(voice), std::move(title), count, segments};
}

std::filesystem::path speech_output_path(const std::filesystem::path& workspace, std::string_view id) {
    return workspace / ".rudevezivi" / "media_outputs" / std::string(id) / "speech.mp3";
}

double progress_value(std::size_t done, std::size_t total) {
    const double t = total == 0 ? 1.0 : static_cast<double>(total);
    return static_cast<double>(done) / t * 0.9 + 0.05;
}

}  // namespace rudevezivi::media::tts_generation
