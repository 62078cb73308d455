#include "publish/media_checks.hpp"

#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/rest/rate_limiter.hpp"
#include "services/session_constraints.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <numeric>
#include <vector>

namespace rudevezivi::publish_to_platform {

namespace {

constexpr util::LogTarget module_log("rudevezivi::publish_to_platform");
using services::session_constraints::process_msg;
using task_database::PostSyncPlatform;

constexpr std::uint64_t mib = 1048576;

struct Limits {
    std::vector<std::string_view> image_formats;
    std::uint64_t max_image_bytes;
    std::optional<std::size_t> max_images;
    std::optional<std::uint64_t> max_total_image_bytes;
    std::optional<std::uint32_t> max_long_edge;
    std::optional<std::pair<double, double>> aspect_range;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> recommended_ratios;
    std::optional<std::uint64_t> max_video_ms;
    std::uint64_t max_video_bytes;
};

const Limits& limits(PostSyncPlatform platform) {
    static const std::array<Limits, 7> table = {{
        {{"jpg", "jpeg", "png", "webp", "gif"}, 10 * mib, 4, std::nullopt, 4096, std::nullopt, {{16, 9}, {1, 1}},
         std::nullopt, 500 * mib},
        {{"jpg", "jpeg", "png", "webp"}, 20 * mib, 9, 48 * mib, 4096, std::nullopt, {{3, 4}, {1, 1}, {4, 3}},
         300000, 500 * mib},
        {{"jpg", "jpeg", "png", "bmp", "gif"}, 30 * mib, 20, 48 * mib, 4096, std::pair{0.8, 1.91},
         {{1, 1}, {4, 5}, {3, 4}, {191, 100}}, std::nullopt, 500 * mib},
        {{"jpg", "jpeg", "png", "webp"}, 20 * mib, 9, 48 * mib, std::nullopt, std::nullopt, {{3, 4}, {1, 1}},
         std::nullopt, 500 * mib},
        {{"jpg", "jpeg", "png", "webp"}, 20 * mib, 35, 48 * mib, std::nullopt, std::nullopt, {{9, 16}, {1, 1}},
         std::nullopt, 500 * mib},
        {{"jpg", "jpeg", "png", "webp"}, 20 * mib, 10, 48 * mib, std::nullopt, std::nullopt, {}, std::nullopt,
         500 * mib},
        {{"jpg", "jpeg", "png", "webp", "gif", "bmp"}, 45 * mib, std::nullopt, 45 * mib, std::nullopt, std::nullopt,
         {}, std::nullopt, 45 * mib},
    }};
    return table[static_cast<std::size_t>(platform)];
}

std::optional<PostSyncPlatform> known(std::string_view code) {
    auto platform = task_database::platform_from_short_code(code);
    return platform ? std::optional(*platform) : std::nullopt;
}

std::unexpected<std::string> unsupported(std::string_view code) {
    return util::fail(process_msg(fmt::format("不支持的平台: {}", code), fmt::format("Unsupported platform: {}", code)));
}

double in_mb(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(mib); }

}  // namespace

std::string platform_label(std::string_view code) {
    struct Label {
        std::string_view code, en, zh;
    };
    static constexpr std::array<Label, 7> labels = {{{"x", "X (Twitter)", "X 推特"},
                                                     {"xhs", "Xiaohongshu (RED)", "小红书"},
                                                     {"ig", "Instagram", "Instagram"},
                                                     {"dy", "Douyin", "抖音"},
                                                     {"tt", "TikTok", "TikTok"},
                                                     {"fb", "Facebook", "Facebook"},
                                                     {"sph", "WeChat Channels", "微信视频号"}}};
    for (const auto& label : labels)
        if (label.code == code)
            return process_msg(label.zh, label.en);
    return process_msg("未知平台", "Unknown platform");
}

std::string path_extension(std::string_view path) {
    const auto dot = path.rfind('.');
    std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::string mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> table = {{
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},       {"gif", "image/gif"},
        {"webp", "image/webp"}, {"bmp", "image/bmp"},  {"heic", "image/heic"},     {"tif", "image/tiff"},
        {"tiff", "image/tiff"}, {"svg", "image/svg+xml"}, {"mp4", "video/mp4"},    {"m4v", "video/x-m4v"},
        {"mov", "video/quicktime"}, {"webm", "video/webm"}, {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
        {"mpeg", "video/mpeg"}, {"mpg", "video/mpeg"}, {"3gp", "video/3gpp"},     {"flv", "video/x-flv"},
    }};
    // The extension of the file name only.
    const auto slash = path.find_last_of('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    const auto ext = path_extension(name.substr(dot));
    for (const auto& [e, type] : table)
        if (e == ext)
            return std::string(type);
    return "application/octet-stream";
}

bool is_image_file(std::string_view path) {
    static constexpr std::array<std::string_view, 6> exts = {"jpg", "jpeg", "png", "gif", "webp", "bmp"};
    return std::ranges::find(exts, path_extension(path)) != exts.end();
}

bool is_video_file(std::string_view path) {
    static constexpr std::array<std::string_view, 5> exts = {"mp4", "mov", "avi", "mkv", "webm"};
    return std::ranges::find(exts, path_extension(path)) != exts.end();
}

util::Result<void> validate_image_file(std::string_view code, std::uint64_t size_bytes, std::string_view ext) {
    auto platform = known(code);
    if (!platform)
        return unsupported(code);
    const auto& l = limits(*platform);
    const auto label = platform_label(code);
    if (std::ranges::find(l.image_formats, ext) == l.image_formats.end())
        return util::fail(process_msg(fmt::format("{} 不支持 {} 格式图片", label, ext),
                                      fmt::format("{} does not support {} images", label, ext)));
    if (size_bytes > l.max_image_bytes)
        return util::fail(process_msg(
            fmt::format("图片 {:.1f}MB 超过 {} {:.0f}MB 限制，请压缩后重试", in_mb(size_bytes), label, in_mb(l.max_image_bytes)),
            fmt::format("Image is {:.1f}MB, over the {} limit of {:.0f}MB. Compress it and retry.", in_mb(size_bytes),
                        label, in_mb(l.max_image_bytes))));
    return {};
}

util::Result<void> validate_image_set(std::string_view code, std::size_t count, std::uint64_t total_bytes) {
    auto platform = known(code);
    if (!platform)
        return unsupported(code);
    const auto& l = limits(*platform);
    const auto label = platform_label(code);
    if (l.max_images && count > *l.max_images)
        return util::fail(process_msg(fmt::format("{} 张图片超过 {} {} 张限制", count, label, *l.max_images),
                                      fmt::format("{} images exceed the {} limit of {} images", count, label,
                                                  *l.max_images)));
    if (l.max_total_image_bytes && total_bytes > *l.max_total_image_bytes)
        return util::fail(process_msg(
            fmt::format("图片总大小 {:.1f}MB 超过 {} 单次上传 {:.0f}MB 限制", in_mb(total_bytes), label,
                        in_mb(*l.max_total_image_bytes)),
            fmt::format("Total image size {:.1f}MB exceeds the {} single-upload limit of {:.0f}MB", in_mb(total_bytes),
                        label, in_mb(*l.max_total_image_bytes))));
    return {};
}

util::Result<void> validate_media_set(std::string_view code, std::size_t images, std::size_t videos) {
    auto platform = known(code);
    if (!platform)
        return {};
    const auto label = platform_label(code);
    auto several_videos = [&] {
        return util::fail(process_msg(fmt::format("{} 暂不支持一次发布多个视频，请改为单个视频发布", label),
                                      fmt::format("{} does not support publishing multiple videos at once yet. "
                                                  "Publish a single video instead.",
                                                  label)));
    };
    switch (*platform) {
    case PostSyncPlatform::Twitter:
        if (images + videos > 4)
            return util::fail(process_msg(
                fmt::format("{} 个媒体超过 {} 4 个媒体限制，请删减后重试", images + videos, label),
                fmt::format("{} media items exceed the {} limit of 4. Remove some and retry.", images + videos, label)));
        return {};
    case PostSyncPlatform::Xhs:
        if (images > 0 && videos > 0)
            return util::fail(process_msg(fmt::format("{} 不支持图文与视频混合发布，请拆分为纯图文或纯视频", label),
                                          fmt::format("{} does not support mixing photos and video in one post. Split "
                                                      "it into a photo post or a video post.",
                                                      label)));
        return {};
    case PostSyncPlatform::Ig:
        if (videos > 1)
            return several_videos();
        if (videos == 1 && images >= 1 && images + 1 > 20)
            return util::fail(process_msg(
                fmt::format("{} 轮播最多 20 个媒体，当前 {} 张图 + 1 个视频共 {} 项，请删减图片", label, images, images + 1),
                fmt::format("{} carousels allow at most 20 media items; currently {} images + 1 video = {} items. "
                            "Remove some images.",
                            label, images, images + 1)));
        return {};
    case PostSyncPlatform::Douyin:
        if (images > 0 && videos > 0)
            return util::fail(process_msg(
                fmt::format("{} 图文与视频不能混排，请拆分为纯图文（图集）或纯视频", label),
                fmt::format("{} cannot mix photos and video. Split it into a photo post (gallery) or a video post.",
                            label)));
        if (videos > 1)
            return several_videos();
        return {};
    case PostSyncPlatform::Tiktok:
        if (images > 0 && videos > 0)
            return util::fail(
                process_msg(fmt::format("{} 图文与视频不能混排，请拆分为纯图文或纯视频", label),
                            fmt::format("{} cannot mix photos and video. Split it into a photo post or a video post.",
                                        label)));
        if (videos > 1)
            return several_videos();
        return {};
    default: return {};
    }
}

util::Result<void> validate_image_hard_limits(std::string_view code, std::uint32_t width, std::uint32_t height) {
    auto platform = known(code);
    if (!platform)
        return unsupported(code);
    const auto& l = limits(*platform);
    if (!l.max_long_edge)
        return {};
    const auto label = platform_label(code);
    const auto edge = std::max(width, height);
    const auto max = *l.max_long_edge;
    if (edge > max) {
        if (code == "ig")
            return util::fail(process_msg(
                fmt::format("图片尺寸 {}×{} 长边 {} 超过 {} 硬上限 {}px，IG 会直接拒绝转码（不可重试），请本地缩放后重试", width,
                            height, edge, label, max),
                fmt::format("Image size {}×{} has a long edge of {}, over the {} hard limit of {}px. IG will reject "
                            "transcoding outright (not retryable); resize it locally and retry.",
                            width, height, edge, label, max)));
        if (code == "xhs")
            return util::fail(process_msg(
                fmt::format("图片尺寸 {}×{} 长边 {} 超过 {} {}px 保护限制，超高分辨率可能触发风控导致账号受限，请本地缩放后重试",
                            width, height, edge, label, max),
                fmt::format("Image size {}×{} has a long edge of {}, over the {} protective limit of {}px. Extra-high "
                            "resolution may trigger risk controls and restrict the account; resize it locally and "
                            "retry.",
                            width, height, edge, label, max)));
        return util::fail(process_msg(
            fmt::format("图片尺寸 {}×{} 长边 {} 超过 {} {}px 限制，请本地缩放后重试", width, height, edge, label, max),
            fmt::format("Image size {}×{} has a long edge of {}, over the {} limit of {}px. Resize it locally and retry.",
                        width, height, edge, label, max)));
    }
    if (l.aspect_range && height > 0) {
        const double ratio = static_cast<double>(width) / static_cast<double>(height);
        const auto [lo, hi] = *l.aspect_range;
        if (ratio < lo || ratio > hi)
            return util::fail(process_msg(
                fmt::format("图片宽高比 {:.2f} 不在 {} 允许范围 {:.2f}~{:.2f}，平台会直接拒绝，请本地裁切后重试", ratio, label, lo,
                            hi),
                fmt::format("Image aspect ratio {:.2f} is outside the {} allowed range of {:.2f}~{:.2f}. The platform "
                            "will reject it outright; crop it locally and retry.",
                            ratio, label, lo, hi)));
    }
    return {};
}

std::optional<std::string> validate_image_dimensions(std::string_view code, std::uint32_t width, std::uint32_t height) {
    auto platform = known(code);
    if (!platform)
        return std::nullopt;
    const auto& l = limits(*platform);
    if (l.aspect_range || l.recommended_ratios.empty() || width == 0 || height == 0)
        return std::nullopt;
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    for (const auto& [a, b] : l.recommended_ratios) {
        const double want = static_cast<double>(a) / static_cast<double>(b);
        if (std::abs(ratio - want) / want < 0.05)
            return std::nullopt;
    }
    const auto divisor = std::gcd(width, height);
    const auto label = platform_label(code);
    return process_msg(fmt::format("图片比例 {}:{} 不在 {} 推荐比例范围内，发布后会被自动裁切", width / divisor,
                                   height / divisor, label),
                       fmt::format("Image aspect ratio {}:{} is outside the {} recommended range; it will be cropped "
                                   "automatically after publishing.",
                                   width / divisor, height / divisor, label));
}

namespace {

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const unsigned char* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t le24(const unsigned char* p) { return le16(p) | (std::uint32_t{p[2]} << 16); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

// Width and height from the header of a PNG, GIF, BMP, WebP or JPEG file.
util::Result<std::pair<std::uint32_t, std::uint32_t>> header_size(std::istream& in) {
    std::array<unsigned char, 32> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    const auto* h = head.data();
    if (got >= 24 && h[0] == 0x89 && std::equal(h + 1, h + 8, "PNG\r\n\x1a\n"))
        return std::pair{be32(h + 16), be32(h + 20)};
    if (got >= 10 && (std::equal(h, h + 6, "GIF87a") || std::equal(h, h + 6, "GIF89a")))
        return std::pair{le16(h + 6), le16(h + 8)};
    if (got >= 26 && h[0] == 'B' && h[1] == 'M') {
        const auto w = static_cast<std::int32_t>(le32(h + 18));
        const auto ht = static_cast<std::int32_t>(le32(h + 22));
        return std::pair{static_cast<std::uint32_t>(std::abs(w)), static_cast<std::uint32_t>(std::abs(ht))};
    }
    if (got >= 30 && std::equal(h, h + 4, "RIFF") && std::equal(h + 8, h + 12, "WEBP")) {
        if (std::equal(h + 12, h + 16, "VP8 "))
            return std::pair{le16(h + 26) & 0x3fff, le16(h + 28) & 0x3fff};
        if (std::equal(h + 12, h + 16, "VP8L")) {
            const auto bits = le32(h + 21);
            return std::pair{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
        }
        if (std::equal(h + 12, h + 16, "VP8X"))
            return std::pair{le24(h + 24) + 1, le24(h + 27) + 1};
        return util::fail("unknown WebP chunk");
    }
    if (got >= 4 && h[0] == 0xff && h[1] == 0xd8) {
        in.clear();
        in.seekg(2);
        for (int guard = 0; guard < 4096; ++guard) {
            int c = in.get();
            while (c != EOF && c != 0xff)
                c = in.get();
            while (c == 0xff)
                c = in.get();
            if (c == EOF)
                break;
            const int marker = c;
            if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01)
                continue;
            std::array<unsigned char, 7> seg{};
            in.read(reinterpret_cast<char*>(seg.data()), 2);
            if (in.gcount() != 2)
                break;
            const auto length = be16(seg.data());
            if (length < 2)
                break;
            const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
            if (sof) {
                in.read(reinterpret_cast<char*>(seg.data()), 5);
                if (in.gcount() != 5)
                    break;
                return std::pair{be16(seg.data() + 3), be16(seg.data() + 1)};
            }
            in.seekg(length - 2, std::ios::cur);
        }
        return util::fail("no JPEG frame header");
    }
    return util::fail("unknown image format");
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> extract_image_dimensions(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        module_log.warn("[extract_image_dimensions] failed: {} err={}", path.string(), "cannot open file");
        return {0, 0};
    }
    auto size = header_size(in);
    if (!size) {
        module_log.warn("[extract_image_dimensions] failed: {} err={}", path.string(), size.error());
        return {0, 0};
    }
    return *size;
}

std::string sniff_media_type(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 16> h{};
    in.read(reinterpret_cast<char*>(h.data()), h.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    auto starts = [&](std::size_t at, std::string_view magic) {
        return got >= at + magic.size() && std::equal(magic.begin(), magic.end(), h.begin() + at,
                                                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
    };
    if (starts(0, "\xff\xd8\xff"))
        return "jpeg";
    if (starts(0, "\x89PNG\r\n\x1a\n"))
        return "png";
    if (starts(0, "GIF87a") || starts(0, "GIF89a"))
        return "gif";
    if (starts(0, "RIFF") && starts(8, "WEBP"))
        return "webp";
    if (starts(0, "RIFF") && starts(8, "AVI "))
        return "avi";
    if (starts(0, "BM"))
        return "bmp";
    if (starts(4, "ftyp") || starts(4, "moov") || starts(4, "mdat") || starts(4, "wide") || starts(4, "free"))
        return "mp4";
    if (starts(0, "\x1a\x45\xdf\xa3"))
        return "webm";
    return {};
}

util::Result<void> validate_video_format(std::string_view code, std::string_view ext) {
    if (code != "dy" && code != "tt")
        return {};
    if (ext == "mp4" || ext == "mov" || ext == "webm")
        return {};
    const auto label = platform_label(code);
    return util::fail(process_msg(fmt::format("{} 不支持 {} 格式视频，仅支持 mp4/mov/webm，请转换后重试", label, ext),
                                  fmt::format("{} does not support {} videos; only mp4/mov/webm are allowed. Convert "
                                              "the file and retry.",
                                              label, ext)));
}

util::Result<void> validate_video_limits(std::string_view code, std::uint64_t duration_ms, std::uint64_t size_bytes) {
    auto platform = known(code);
    if (!platform)
        return unsupported(code);
    const auto& l = limits(*platform);
    const auto label = platform_label(code);
    if (l.max_video_ms && duration_ms > *l.max_video_ms)
        return util::fail(process_msg(
            fmt::format("视频时长 {}秒 超过 {} {}秒 限制，请裁剪后重试", duration_ms / 1000, label, *l.max_video_ms / 1000),
            fmt::format("Video duration {}s exceeds the {} limit of {}s. Trim it and retry.", duration_ms / 1000, label,
                        *l.max_video_ms / 1000)));
    if (size_bytes > l.max_video_bytes)
        return util::fail(process_msg(
            fmt::format("视频 {:.1f}MB 超过 {} {:.0f}MB 限制，请手动上传发布", in_mb(size_bytes), label,
                        in_mb(l.max_video_bytes)),
            fmt::format("Video is {:.1f}MB, over the {} limit of {:.0f}MB. Upload and publish it manually.",
                        in_mb(size_bytes), label, in_mb(l.max_video_bytes))));
    return {};
}

util::Result<void> validate_ig_mixed_video_limits(std::uint64_t duration_ms, std::uint64_t size_bytes) {
    if (duration_ms > 60000)
        return util::fail(process_msg(
            fmt::format("视频时长 {}秒 超过 Instagram 混合轮播 {}秒 限制，请裁剪到 60 秒以内（单独发视频无此限制）",
                        duration_ms / 1000, 60),
            fmt::format("Video duration {}s exceeds the Instagram mixed carousel limit of {}s. Trim it to 60 seconds "
                        "or less (this limit does not apply to standalone videos).",
                        duration_ms / 1000, 60)));
    if (size_bytes > 100 * mib)
        return util::fail(process_msg(
            fmt::format("视频 {:.1f}MB 超过 Instagram {:.0f}MB 限制，请压缩后重试", in_mb(size_bytes), 100.0),
            fmt::format("Video is {:.1f}MB, over the Instagram limit of {:.0f}MB. Compress it and retry.",
                        in_mb(size_bytes), 100.0)));
    return {};
}

util::Result<void> check_ig_upload_limit(std::string_view bucket, std::string_view action, std::string_view label) {
    auto handle = services::local_bridge::bridge::current();
    if (!handle || !handle->rate_limiter)
        return {};
    auto admitted = handle->rate_limiter->check(bucket, action);
    if (admitted)
        return {};
    const auto minutes = std::max<std::uint64_t>(1, (admitted.error().retry_after_ms + 59000) / 60000);
    return util::fail(process_msg(
        fmt::format("{}上传过于频繁，请等待 {} 分钟后再试（本地安全阈值，避免触发 Instagram 服务器限流）", label, minutes),
        fmt::format("{} uploads are too frequent. Wait {} minute(s) and try again (local safety threshold to avoid "
                    "triggering Instagram server rate limits).",
                    label, minutes)));
}

}  // namespace rudevezivi::publish_to_platform
