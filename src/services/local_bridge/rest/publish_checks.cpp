#include "services/local_bridge/rest/publish_checks.hpp"

#include "services/local_bridge/user_text.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <tuple>

namespace rudevezivi::services::local_bridge::rest {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

struct Limits {
    std::string_view code;
    std::string_view label_en;
    std::string_view label_zh;
    std::span<const std::string_view> image_formats;
    std::uint64_t max_image_bytes;
    std::uint64_t max_images;  // 0: no limit
    std::uint64_t max_total_image_bytes;
    std::uint64_t max_video_bytes;
};

constexpr std::string_view ig_formats[] = {"jpg", "jpeg", "png", "bmp", "gif"};
constexpr std::string_view common_formats[] = {"jpg", "jpeg", "png", "webp"};
constexpr std::string_view sph_formats[] = {"jpg", "jpeg", "png", "webp", "gif", "bmp"};

constexpr Limits limits_table[] = {
    {"ig", "Instagram", "Instagram", ig_formats, 30 * mib, 20, 48 * mib, 500 * mib},
    {"dy", "Douyin", "抖音", common_formats, 20 * mib, 9, 48 * mib, 500 * mib},
    {"tt", "TikTok", "TikTok", common_formats, 20 * mib, 35, 48 * mib, 500 * mib},
    {"fb", "Facebook", "Facebook", common_formats, 20 * mib, 10, 48 * mib, 500 * mib},
    {"sph", "WeChat Channels", "视频号", sph_formats, 45 * mib, 0, 45 * mib, 45 * mib},
};

constexpr std::uint64_t ig_carousel_video_ms = 60'000;

double in_mb(std::uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(mib);
}

// The file extension that a MIME type stands for ("image/jpeg" -> "jpg"); empty when none is given.
std::string ext_of_mime(std::string_view mime) {
    static constexpr std::pair<std::string_view, std::string_view> known[] = {
        {"image/jpeg", "jpg"}, {"image/jpg", "jpg"},        {"image/png", "png"},        {"image/webp", "webp"},
        {"image/gif", "gif"},  {"image/bmp", "bmp"},        {"image/x-ms-bmp", "bmp"},   {"video/mp4", "mp4"},
        {"video/quicktime", "mov"}, {"video/webm", "webm"}, {"video/x-msvideo", "avi"}, {"video/x-matroska", "mkv"},
    };
    auto lower = util::to_lower_ascii(util::trim_ascii(mime.substr(0, mime.find(';'))));
    for (const auto& [type, ext] : known)
        if (lower == type)
            return std::string(ext);
    const auto slash = lower.find('/');
    return slash == std::string::npos ? lower : lower.substr(slash + 1);
}

struct Item {
    std::uint64_t bytes = 0;
    std::string ext;  // empty: not stated
    std::uint32_t width = 0;  // 0: unknown
    std::uint32_t height = 0;
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// The first bytes of checked Base64 text, decoded.
std::string decode_prefix(std::string_view text, std::size_t max_bytes) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = base64_value(c);
        if (value < 0 || out.size() >= max_bytes)
            break;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    return out;
}

std::uint32_t be16(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at + 1])) << 8) | std::uint8_t(b[at]);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return (le16(b, at + 2) << 16) | le16(b, at);
}

// Width and height from the header of a PNG, GIF, BMP or JPEG image; none when not readable.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view b) {
    if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n") && b.substr(12, 4) == "IHDR")
        return std::pair{be32(b, 16), be32(b, 20)};
    if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a")))
        return std::pair{le16(b, 6), le16(b, 8)};
    if (b.size() >= 26 && b.starts_with("BM")) {
        const auto height = static_cast<std::int32_t>(le32(b, 22));
        return std::pair{le32(b, 18), static_cast<std::uint32_t>(height < 0 ? -static_cast<std::int64_t>(height) : height)};
    }
    if (b.size() >= 4 && std::uint8_t(b[0]) == 0xFF && std::uint8_t(b[1]) == 0xD8) {
        std::size_t at = 2;
        while (at + 9 < b.size()) {
            if (std::uint8_t(b[at]) != 0xFF)
                return std::nullopt;
            const auto marker = std::uint8_t(b[at + 1]);
            if (marker == 0xFF) {
                ++at;
                continue;
            }
            const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (sof)
                return std::pair{be16(b, at + 7), be16(b, at + 5)};
            at += 2 + be16(b, at + 2);
        }
    }
    return std::nullopt;
}

constexpr std::size_t header_bytes = 256 * 1024;

class Checker {
public:
    Checker(const Limits& limits, PublishKind kind) : limits_(limits), kind_(kind) {}

    std::optional<std::string> run(const util::Json& body) {
        if (!body.is_object())
            return user_text("发布请求体必须是 JSON 对象", "The publish request body must be a JSON object");
        if (limits_.code == "ig") {
            if (auto refusal = read_ig(body))
                return refusal;
        } else if (auto refusal = read_items(body)) {
            return refusal;
        }
        return judge();
    }

private:
    std::string label() const { return user_text(limits_.label_zh, limits_.label_en); }

    std::optional<std::string> bad_item(std::string_view where) const {
        return user_text(fmt::format("{} 不是带 Base64 \"data\" 的媒体项", where),
                         fmt::format("{} is not a media item with Base64 \"data\"", where));
    }

    std::optional<Item> read_item(const util::Json& value) const {
        if (!value.is_object())
            return std::nullopt;
        auto data = value.find("data");
        if (data == value.end() || !data->is_string())
            return std::nullopt;
        auto size = base64_decoded_size(data->get_ref<const std::string&>());
        if (!size || *size == 0)
            return std::nullopt;
        Item item{*size, {}};
        if (auto mime = value.find("mime_type"); mime != value.end() && mime->is_string())
            item.ext = ext_of_mime(mime->get_ref<const std::string&>());
        return item;
    }

    // "images": list of media items or null; "video": one media item or null.
    std::optional<std::string> read_items(const util::Json& body) {
        if (auto images = body.find("images"); images != body.end() && !images->is_null()) {
            if (!images->is_array())
                return bad_item("images");
            for (std::size_t i = 0; i < images->size(); ++i) {
                auto item = read_item((*images)[i]);
                if (!item)
                    return bad_item(fmt::format("images[{}]", i));
                images_.push_back(std::move(*item));
            }
        }
        if (auto video = body.find("video"); video != body.end() && !video->is_null()) {
            auto item = read_item(*video);
            if (!item)
                return bad_item("video");
            videos_.push_back(std::move(*item));
        }
        return std::nullopt;
    }

    std::optional<std::string> read_ig(const util::Json& body) {
        std::string image_ext;
        if (auto mime = body.find("mimeType"); mime != body.end() && mime->is_string())
            image_ext = ext_of_mime(mime->get_ref<const std::string&>());
        auto add_inline = [&](const util::Json& value, std::string where) -> std::optional<std::string> {
            auto size = value.is_string() ? base64_decoded_size(value.get_ref<const std::string&>()) : std::nullopt;
            if (!size || *size == 0)
                return bad_item(where);
            Item item{*size, image_ext};
            if (auto dims = image_size(decode_prefix(value.get_ref<const std::string&>(), header_bytes)))
                std::tie(item.width, item.height) = *dims;
            images_.push_back(std::move(item));
            return std::nullopt;
        };
        const bool has_video_bytes = body.contains("videoBytes") && !body["videoBytes"].is_null();
        if (has_video_bytes) {
            auto size = body["videoBytes"].is_string()
                            ? base64_decoded_size(body["videoBytes"].get_ref<const std::string&>())
                            : std::nullopt;
            if (!size || *size == 0)
                return bad_item("videoBytes");
            videos_.push_back(Item{*size, {}});
        } else if (auto list = body.find("imageBase64List"); list != body.end() && !list->is_null()) {
            if (!list->is_array())
                return bad_item("imageBase64List");
            for (std::size_t i = 0; i < list->size(); ++i)
                if (auto refusal = add_inline((*list)[i], fmt::format("imageBase64List[{}]", i)))
                    return refusal;
        } else if (auto single = body.find("imageBase64"); single != body.end() && !single->is_null()) {
            if (auto refusal = add_inline(*single, "imageBase64"))
                return refusal;
        }
        // Media uploaded beforehand: only their number is known here.
        if (auto ids = body.find("uploadIds"); ids != body.end() && ids->is_array()) {
            std::size_t count = ids->size();
            if (body.contains("videoUploadId") && !body["videoUploadId"].is_null()) {
                videos_.push_back(Item{});
                count = count > 0 ? count - 1 : 0;  // the video's id is the last entry
                if (auto d = body.find("videoDuration"); d != body.end() && d->is_number_integer() && d->get<std::int64_t>() > 0)
                    mixed_duration_ms_ = d->get<std::uint64_t>();
            }
            uploaded_images_ = count;
        }
        return std::nullopt;
    }

    std::optional<std::string> judge() const {
        const std::uint64_t image_count = images_.size() + uploaded_images_;
        const std::uint64_t video_count = videos_.size();
        if (kind_ == PublishKind::image && image_count == 0)
            return user_text("图文发布至少需要一张图片", "An image post needs at least one image");
        if (kind_ == PublishKind::video && video_count == 0)
            return user_text("视频发布需要一个视频", "A video post needs a video");
        if (kind_ == PublishKind::media && image_count + video_count == 0)
            return user_text("发布内容至少需要一张图片或一个视频", "A post needs at least one image or video");
        if (auto refusal = media_set(image_count, video_count))
            return refusal;

        std::uint64_t total = 0;
        for (const auto& image : images_) {
            if (!image.ext.empty() &&
                std::find(limits_.image_formats.begin(), limits_.image_formats.end(), image.ext) ==
                    limits_.image_formats.end())
                return user_text(fmt::format("{} 不支持 {} 格式图片", label(), image.ext),
                                 fmt::format("{} does not support {} images", label(), image.ext));
            if (image.bytes > limits_.max_image_bytes)
                return user_text(fmt::format("图片 {:.1f}MB 超过 {} {:.0f}MB 限制，请压缩后重试", in_mb(image.bytes),
                                             label(), in_mb(limits_.max_image_bytes)),
                                 fmt::format("Image is {:.1f}MB, over the {} limit of {:.0f}MB. Compress it and retry.",
                                             in_mb(image.bytes), label(), in_mb(limits_.max_image_bytes)));
            total += image.bytes;
            if (auto refusal = hard_limits(image))
                return refusal;
        }
        if (limits_.max_images != 0 && image_count > limits_.max_images)
            return user_text(fmt::format("{} 张图片超过 {} {} 张限制", image_count, label(), limits_.max_images),
                             fmt::format("{} images exceed the {} limit of {} images", image_count, label(),
                                         limits_.max_images));
        if (total > limits_.max_total_image_bytes)
            return user_text(fmt::format("图片总大小 {:.1f}MB 超过 {} 单次上传 {:.0f}MB 限制", in_mb(total), label(),
                                         in_mb(limits_.max_total_image_bytes)),
                             fmt::format("Total image size {:.1f}MB exceeds the {} single-upload limit of {:.0f}MB",
                                         in_mb(total), label(), in_mb(limits_.max_total_image_bytes)));

        for (const auto& video : videos_) {
            const bool strict_format = limits_.code == "dy" || limits_.code == "tt";
            if (strict_format && !video.ext.empty() && video.ext != "mp4" && video.ext != "mov" && video.ext != "webm")
                return user_text(
                    fmt::format("{} 不支持 {} 格式视频，仅支持 mp4/mov/webm，请转换后重试", label(), video.ext),
                    fmt::format("{} does not support {} videos; only mp4/mov/webm are allowed. Convert the file and retry.",
                                label(), video.ext));
            if (video.bytes > limits_.max_video_bytes)
                return user_text(fmt::format("视频 {:.1f}MB 超过 {} {:.0f}MB 限制，请手动上传发布", in_mb(video.bytes),
                                             label(), in_mb(limits_.max_video_bytes)),
                                 fmt::format("Video is {:.1f}MB, over the {} limit of {:.0f}MB. Upload and publish it manually.",
                                             in_mb(video.bytes), label(), in_mb(limits_.max_video_bytes)));
        }
        if (mixed_duration_ms_ > ig_carousel_video_ms)
            return user_text(
                fmt::format("视频时长 {}秒 超过 Instagram 混合轮播 {}秒 限制，请裁剪到 60 秒以内（单独发视频无此限制）",
                            mixed_duration_ms_ / 1000, ig_carousel_video_ms / 1000),
                fmt::format("Video duration {}s exceeds the Instagram mixed carousel limit of {}s. Trim it to 60 seconds "
                            "or less (this limit does not apply to standalone videos).",
                            mixed_duration_ms_ / 1000, ig_carousel_video_ms / 1000));
        return std::nullopt;
    }

    // Instagram refuses to transcode an oversized or oddly shaped image; a retry cannot help.
    std::optional<std::string> hard_limits(const Item& image) const {
        if (limits_.code != "ig" || image.width == 0 || image.height == 0)
            return std::nullopt;
        const auto edge = std::max(image.width, image.height);
        if (edge > 4096)
            return user_text(fmt::format("图片尺寸 {}×{} 长边 {} 超过 {} 硬上限 {}px，IG 会直接拒绝转码（不可重试），请本地缩放后重试",
                                         image.width, image.height, edge, label(), 4096),
                             fmt::format("Image size {}×{} has a long edge of {}, over the {} hard limit of {}px. IG will "
                                         "reject transcoding outright (not retryable); resize it locally and retry.",
                                         image.width, image.height, edge, label(), 4096));
        const double ratio = static_cast<double>(image.width) / static_cast<double>(image.height);
        if (ratio < 0.8 || ratio > 1.91)
            return user_text(fmt::format("图片宽高比 {:.2f} 不在 {} 允许范围 {:.2f}~{:.2f}，平台会直接拒绝，请本地裁切后重试",
                                         ratio, label(), 0.8, 1.91),
                             fmt::format("Image aspect ratio {:.2f} is outside the {} allowed range of {:.2f}~{:.2f}. The "
                                         "platform will reject it outright; crop it locally and retry.",
                                         ratio, label(), 0.8, 1.91));
        return std::nullopt;
    }

    std::optional<std::string> media_set(std::uint64_t images, std::uint64_t videos) const {
        const auto code = limits_.code;
        if ((code == "dy" || code == "tt") && images > 0 && videos > 0) {
            if (code == "dy")
                return user_text(fmt::format("{} 图文与视频不能混排，请拆分为纯图文（图集）或纯视频", label()),
                                 fmt::format("{} cannot mix photos and video. Split it into a photo post (gallery) or a "
                                             "video post.",
                                             label()));
            return user_text(fmt::format("{} 图文与视频不能混排，请拆分为纯图文或纯视频", label()),
                             fmt::format("{} cannot mix photos and video. Split it into a photo post or a video post.",
                                         label()));
        }
        if ((code == "ig" || code == "dy" || code == "tt") && videos > 1)
            return user_text(fmt::format("{} 暂不支持一次发布多个视频，请改为单个视频发布", label()),
                             fmt::format("{} does not support publishing multiple videos at once yet. Publish a single "
                                         "video instead.",
                                         label()));
        if (code == "ig" && videos == 1 && images >= 1 && images + 1 > 20)
            return user_text(fmt::format("{} 轮播最多 20 个媒体，当前 {} 张图 + 1 个视频共 {} 项，请删减图片", label(),
                                         images, images + 1),
                             fmt::format("{} carousels allow at most 20 media items; currently {} images + 1 video = {} "
                                         "items. Remove some images.",
                                         label(), images, images + 1));
        return std::nullopt;
    }

    const Limits& limits_;
    PublishKind kind_;
    std::vector<Item> images_;
    std::vector<Item> videos_;
    std::uint64_t uploaded_images_ = 0;
    std::uint64_t mixed_duration_ms_ = 0;
};

}  // namespace

std::optional<std::uint64_t> base64_decoded_size(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        if (alphabet && padding == 0)
            continue;
        if (c == '=' && i + 2 >= text.size()) {
            ++padding;
            continue;
        }
        return std::nullopt;
    }
    return text.size() / 4 * 3 - padding;
}

std::optional<std::string> check_publish_body(std::string_view platform, PublishKind kind, const util::Json& body) {
    for (const auto& limits : limits_table)
        if (limits.code == platform)
            return Checker(limits, kind).run(body);
    return user_text(fmt::format("不支持的平台: {}", platform), fmt::format("Unsupported platform: {}", platform));
}

}  // namespace rudevezivi::services::local_bridge::rest
