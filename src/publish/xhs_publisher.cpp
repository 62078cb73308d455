#include "publish/media_checks.hpp"
#include "publish/publishers.hpp"
#include "publish/video_metadata.hpp"
#include "services/local_bridge/task/in_process.hpp"
#include "services/session_constraints.hpp"
#include "util/crypto.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <unordered_set>

namespace rudevezivi::publish_to_platform {

namespace {

constexpr util::LogTarget module_log("rudevezivi::publish_to_platform");
namespace asio = boost::asio;
namespace in_process = services::local_bridge::in_process;
using services::session_constraints::process_msg;
using util::Json;

// One UTF-8 code point at `i` (advancing it); U+FFFD for a bad sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int extra = b0 < 0x80 ? 0 : (b0 >> 5) == 6 ? 1 : (b0 >> 4) == 14 ? 2 : (b0 >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size() + (extra == 0 ? 1 : 0)) {
        ++i;
        return 0xfffd;
    }
    char32_t cp = extra == 0 ? b0 : (b0 & (0x3f >> extra));
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b >> 6) != 2) {
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool is_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
           c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Alphanumeric (letters and digits of any script, as far as the common blocks go), "_", or CJK.
bool is_tag_char(char32_t c) {
    if (c < 0x80)
        return std::isalnum(static_cast<int>(c)) || c == '_';
    if (c >= 0x4e00 && c <= 0x9fa5)
        return true;
    if (is_space(c))
        return false;
    // Punctuation and symbols that end a tag outside ASCII.
    if ((c >= 0x2000 && c <= 0x2bff) || (c >= 0x3000 && c <= 0x303f) || (c >= 0xff00 && c <= 0xff0f) ||
        (c >= 0xff1a && c <= 0xff20) || (c >= 0xff3b && c <= 0xff40) || (c >= 0xff5b && c <= 0xff65) ||
        (c >= 0x1f000 && c <= 0x1faff) || (c >= 0xfe00 && c <= 0xfe6f) || c == 0xfffd || (c >= 0xa0 && c <= 0xbf) ||
        c == 0xd7 || c == 0xf7 || c == 0x200d)
        return false;
    return true;
}

std::string_view trim(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<XhsTopic> extract_hashtags_from_desc(std::string_view desc) {
    std::vector<XhsTopic> topics;
    std::unordered_set<std::string> seen;
    std::size_t i = 0;
    while (i < desc.size()) {
        // One word: up to the next white space.
        std::size_t start = i;
        std::size_t end = i;
        while (end < desc.size()) {
            std::size_t probe = end;
            if (is_space(next_code_point(desc, probe)))
                break;
            end = probe;
        }
        const auto word = desc.substr(start, end - start);
        if (const auto hash = word.find('#'); hash != std::string_view::npos) {
            std::size_t j = hash + 1, stop = j;
            while (j < word.size()) {
                std::size_t probe = j;
                if (!is_tag_char(next_code_point(word, probe)))
                    break;
                j = probe;
                stop = j;
            }
            std::string tag(word.substr(hash + 1, stop - hash - 1));
            if (!tag.empty() && seen.insert(tag).second)
                topics.push_back({"", std::move(tag)});
        }
        // Skip the white space after the word.
        i = end;
        while (i < desc.size()) {
            std::size_t probe = i;
            if (!is_space(next_code_point(desc, probe)))
                break;
            i = probe;
        }
    }
    return topics;
}

std::string clean_xhs_desc_tags(std::string_view desc, const std::vector<XhsTopic>& topics) {
    if (topics.empty())
        return std::string(desc);
    std::vector<const XhsTopic*> order;
    for (const auto& t : topics)
        order.push_back(&t);
    std::stable_sort(order.begin(), order.end(),
                     [](const XhsTopic* a, const XhsTopic* b) { return a->name.size() > b->name.size(); });
    std::string text(desc);
    for (const auto* topic : order) {
        const auto name = trim(topic->name);
        if (name.empty())
            continue;
        const std::string tag = "#" + std::string(name);
        const std::string marked = tag + "[话题]#";
        std::string out;
        std::size_t pos = 0;
        for (;;) {
            const auto at = text.find(tag, pos);
            if (at == std::string::npos) {
                out.append(text, pos);
                break;
            }
            out.append(text, pos, at - pos);
            if (text.compare(at, marked.size(), marked) == 0) {
                out.append(marked);
                pos = at + marked.size();
                continue;
            }
            const auto after = at + tag.size();
            if (after < text.size()) {
                std::size_t probe = after;
                if (is_tag_char(next_code_point(text, probe))) {
                    out.append(tag);
                    pos = after;
                    continue;
                }
            }
            pos = after;
        }
        text = std::move(out);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(trim(line));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    std::vector<std::string> kept;
    for (auto& line : lines) {
        if (line.empty() && (kept.empty() || kept.back().empty()))
            continue;
        kept.push_back(std::move(line));
    }
    std::string joined;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k)
            joined += '\n';
        joined += kept[k];
    }
    return std::string(trim(joined));
}

namespace {

std::optional<std::int64_t> int_of(const Json& result, const char* key) {
    auto it = result.find(key);
    if (it == result.end())
        return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned())
        return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

asio::awaitable<util::Result<XhsImageInfo>> upload_xhs_image(const std::string& instance, const std::string& path,
                                                             const PublishContext& context) {
    auto size = file_size_of(path);
    if (!size)
        co_return util::fail(size.error());
    if (auto ok = validate_image_file("xhs", *size, path_extension(path)); !ok)
        co_return util::fail(ok.error());
    if (auto [w, h] = extract_image_dimensions(path); w != 0 && h != 0)
        if (auto ok = validate_image_hard_limits("xhs", w, h); !ok)
            co_return util::fail(ok.error());
    if (!std::ifstream(path, std::ios::binary))
        co_return util::fail(process_msg(fmt::format("读取图片文件失败 {}: {}", path, std::strerror(errno)),
                                         fmt::format("Failed to read image file {}: {}", path, std::strerror(errno))));
    const auto content_type = mime_type_for(path);
    module_log.info("[PublishToPlatform] XHS image task: file={} size={}B content_type={}", path, *size, content_type);
    auto task_id = in_process::create_task_in_process(std::string(task_client_name), instance, "xhs.image_upload",
                                                      std::string(task_input_mode), Json::object());
    if (!task_id)
        co_return util::fail(task_id.error());
    module_log.info("[PublishToPlatform] XHS image task created: task_id={}", *task_id);
    auto result = co_await run_chunked_task(content_type, *task_id, context.session_id, path, *size, context.timeout_ms);
    if (!result)
        co_return util::fail(result.error());
    auto missing = [&](const char* key) {
        return util::fail(process_msg(fmt::format("XHS 图片任务结果中缺少 {}: {}", key, result->dump()),
                                      fmt::format("XHS image task result is missing {}: {}", key, result->dump())));
    };
    if (!result->is_object())
        co_return missing("fileId");
    XhsImageInfo info;
    auto file_id = result->find("fileId");
    if (file_id == result->end() || !file_id->is_string())
        co_return missing("fileId");
    info.fileId = file_id->get<std::string>();
    auto width = int_of(*result, "width");
    if (!width)
        co_return missing("width");
    auto height = int_of(*result, "height");
    if (!height)
        co_return missing("height");
    auto file_size = int_of(*result, "fileSize");
    if (!file_size)
        co_return missing("fileSize");
    auto mime = result->find("mimeType");
    if (mime == result->end() || !mime->is_string())
        co_return missing("mimeType");
    info.width = *width, info.height = *height, info.fileSize = *file_size, info.mimeType = mime->get<std::string>();
    if (info.width == 0 || info.height == 0)
        module_log.warn("[PublishToPlatform] XHS image task: ⚠️ 宽高为 {}x{}（扩展侧 createImageBitmap 可能失败），publish 可能被 "
                        "XHS 拒绝; task_id={} file_id={} file_size={}",
                        info.width, info.height, *task_id, info.fileId, info.fileSize);
    if (info.fileId.empty())
        module_log.warn("[PublishToPlatform] XHS image task: ⚠️ fileId 为空字符串，publish 引用 spectrum/ 将无效; task_id={}",
                        *task_id);
    module_log.info("[PublishToPlatform] XHS image task done: task_id={} file_id={} {}x{} size={} mime={}", *task_id,
                    info.fileId, info.width, info.height, info.fileSize, info.mimeType);
    co_return info;
}

}  // namespace

asio::awaitable<util::Result<Json>> publish_xhs(const VorizEvovidClient& client, const InternalResolvedTarget& target,
                                                const XhsPublishPayload* payload, const PublishContext& context) {
    if (!payload)
        co_return util::fail(process_msg("缺少 xhs_payload", "Missing xhs_payload"));
    const auto& p = *payload;
    const auto& instance = target.instance_id;
    auto topics = p.topics;
    for (auto& found : extract_hashtags_from_desc(p.desc)) {
        if (std::ranges::any_of(topics, [&](const XhsTopic& t) { return t.name == found.name; }))
            continue;
        module_log.info("[PublishToPlatform] XHS: 自动解析正文标签绑定为话题: {}", found.name);
        topics.push_back(std::move(found));
    }
    auto desc = clean_xhs_desc_tags(p.desc, topics);
    if (!topics.empty() && !desc.empty() && desc.back() != '\n')
        desc += '\n';
    std::vector<XhsImageInfo> infos = p.image_file_infos.value_or(std::vector<XhsImageInfo>{});
    const std::vector<XhsMediaItem> inline_photos = p.images.value_or(std::vector<XhsMediaItem>{});
    if (p.image_paths) {
        if (!infos.empty() && !p.image_paths->empty())
            module_log.warn("[PublishToPlatform] XHS: image_file_infos ({} pre-uploaded) 与 image_paths ({} pending) "
                            "同时传入，将拼接后发布",
                            infos.size(), p.image_paths->size());
        module_log.info("[PublishToPlatform] XHS: uploading {} image file(s) via Task API", p.image_paths->size());
        for (const auto& path : *p.image_paths) {
            auto info = co_await upload_xhs_image(instance, path, context);
            if (!info)
                co_return util::fail(info.error());
            infos.push_back(std::move(*info));
        }
    }
    if (inline_photos.size() + infos.size() > 0) {
        std::uint64_t bytes = 0;
        for (const auto& item : inline_photos)
            bytes += base64_bytes(item.base64.size());
        if (auto ok = validate_image_set("xhs", inline_photos.size() + infos.size(), bytes); !ok)
            co_return util::fail(ok.error());
    }
    const bool photos = !inline_photos.empty() || !infos.empty();
    const bool video = p.video.has_value();
    const bool file = p.file_path && !p.file_path->empty();
    const int routes = photos + video + file;
    if (routes == 0)
        co_return util::fail(process_msg("xhs_payload 必须提供 images、video 或 file_path 之一",
                                         "xhs_payload must provide one of images, video, or file_path"));
    if (routes > 1)
        co_return util::fail(process_msg("xhs_payload images、video 和 file_path 只能同时存在一个",
                                         "xhs_payload can contain only one of images, video, and file_path"));
    auto optional_int = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    if (file) {
        const auto& path = *p.file_path;
        module_log.info("[PublishToPlatform] XHS: large video upload via Task API, file={}", path);
        auto size = file_size_of(path);
        if (!size || !std::ifstream(path, std::ios::binary))
            co_return util::fail(process_msg(fmt::format("读取视频文件失败 {}: {}", path, size ? "unreadable" : size.error()),
                                             fmt::format("Failed to read video file {}: {}", path,
                                                         size ? "unreadable" : size.error())));
        const auto content_type = mime_type_for(path);
        const auto metadata = *extract_video_metadata(path);
        std::uint64_t duration = 0;
        if (auto d = metadata.find("durationMs"); d != metadata.end() && d->is_number_integer() && d->get<std::int64_t>() >= 0)
            duration = d->get<std::uint64_t>();
        module_log.info("[PublishToPlatform] XHS: video check file={} duration_ms={} size_bytes={}", path, duration, *size);
        if (auto ok = validate_video_limits("xhs", duration, *size); !ok)
            co_return util::fail(ok.error());
        Json cover = nullptr;
        if (p.cover_path && !p.cover_path->empty()) {
            module_log.info("[PublishToPlatform] XHS: reading cover file={}", *p.cover_path);
            auto bytes = read_whole_file(*p.cover_path, "读取封面文件失败 {}: {}", "Failed to read cover file {}: {}");
            if (!bytes)
                co_return util::fail(bytes.error());
            cover = Json{{"base64", util::base64_encode(*bytes)}, {"mimeType", mime_type_for(*p.cover_path)}};
        }
        Json params{{"cover", std::move(cover)},
                    {"desc", desc},
                    {"privacy_type", optional_int(p.privacy_type)},
                    {"privacy_user_ids", p.privacy_user_ids},
                    {"scheduled_publish_time", optional_int(p.scheduled_publish_time)},
                    {"title", p.title},
                    {"topics", to_json_list(topics)},
                    {"videoMetadata", metadata}};
        co_return co_await run_publish_task(context, instance, "xhs.publish_video", std::move(params), path, *size,
                                            content_type, context.timeout_ms);
    }
    module_log.info("[PublishToPlatform] XHS: REST publish has_images={} has_video={} image_file_infos={}", photos, video,
                    !infos.empty());
    Json body{{"cover", p.cover ? to_json(*p.cover) : Json(nullptr)},
              {"desc", desc},
              {"imageFileInfos", infos.empty() ? Json(nullptr) : to_json_list(infos)},
              {"images", inline_photos.empty() ? Json(nullptr) : to_json_list(inline_photos)},
              {"privacy_type", optional_int(p.privacy_type)},
              {"privacy_user_ids", p.privacy_user_ids},
              {"scheduled_publish_time", optional_int(p.scheduled_publish_time)},
              {"title", p.title},
              {"topics", to_json_list(topics)},
              {"video", p.video ? to_json(*p.video) : Json(nullptr)}};
    co_return co_await dispatch_publish(client, context,
                                        video ? "command.xhs_publish_video_note" : "command.xhs_publish_image_note",
                                        std::move(body), instance, video ? "xhs.publish_video" : "xhs.publish");
}

}  // namespace rudevezivi::publish_to_platform
