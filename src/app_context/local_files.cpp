#include "app_context/local_files.hpp"

#include "net/http_headers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace rudevezivi::app_context {
namespace {

std::mutex g_mutex;
LocalFileGuard g_guard;

// Only media and PDF: nothing the origin would run (HTML, SVG, scripts) is ever served.
const std::map<std::string, std::string, std::less<>>& preview_types() {
    static const std::map<std::string, std::string, std::less<>> types = {
        {"mp4", "video/mp4"},   {"m4v", "video/mp4"},   {"webm", "video/webm"}, {"mov", "video/quicktime"},
        {"ogv", "video/ogg"},   {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
        {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},   {"m4a", "audio/mp4"},   {"aac", "audio/aac"},
        {"flac", "audio/flac"}, {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},   {"opus", "audio/ogg"},
        {"pdf", "application/pdf"}};
    return types;
}

std::string lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool openable_extension(std::string_view extension) {
    static const std::set<std::string, std::less<>> extra = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "txt", "md", "markdown"};
    return preview_types().contains(extension) || extra.contains(extension);
}

LocalFileResponse plain(int status, std::string text) {
    LocalFileResponse out;
    out.asset.status = status;
    out.asset.content_type = "text/plain; charset=utf-8";
    out.asset.body = std::move(text);
    return out;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against `size`; nothing for other forms.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view header, std::size_t size) {
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix) || size == 0)
        return std::nullopt;
    header.remove_prefix(prefix.size());
    auto dash = header.find('-');
    if (dash == std::string_view::npos || header.find(',') != std::string_view::npos)
        return std::nullopt;
    auto number = [](std::string_view text) -> std::optional<std::size_t> {
        std::size_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || text.empty())
            return std::nullopt;
        return value;
    };
    auto first = header.substr(0, dash);
    auto last = header.substr(dash + 1);
    if (first.empty()) {
        auto suffix = number(last);
        if (!suffix || *suffix == 0)
            return std::nullopt;
        return std::pair{size - std::min(*suffix, size), size - 1};
    }
    auto from = number(first);
    if (!from || *from >= size)
        return std::nullopt;
    std::size_t to = size - 1;
    if (!last.empty()) {
        auto parsed = number(last);
        if (!parsed || *parsed < *from)
            return std::nullopt;
        to = std::min(*parsed, size - 1);
    }
    return std::pair{*from, to};
}

}  // namespace

std::optional<std::filesystem::path> openable_local_file(std::string_view path) {
    const std::filesystem::path requested{std::string(path)};
    if (path.empty() || !requested.is_absolute())
        return std::nullopt;
    std::error_code ec;
    auto file = std::filesystem::canonical(requested, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    LocalFileGuard guard;
    {
        std::lock_guard lock(g_mutex);
        guard = g_guard;
    }
    const auto extension = file.extension().string();
    if (!guard || !guard(file) || extension.size() < 2 || !openable_extension(lower(extension.substr(1))))
        return std::nullopt;
    return file;
}

void set_local_file_guard(LocalFileGuard guard) {
    std::lock_guard lock(g_mutex);
    g_guard = std::move(guard);
}

std::optional<LocalFileResponse> serve_local_file(std::string_view target, std::optional<std::string_view> range) {
    if (!target.starts_with(local_file_route))
        return std::nullopt;
    auto rest = target.substr(local_file_route.size());
    if (!rest.empty() && rest.front() != '?')
        return std::nullopt;
    std::string raw;
    if (auto at = rest.find("path="); at != std::string_view::npos) {
        auto value = rest.substr(at + 5);
        raw = net::percent_decode(value.substr(0, value.find('&')));
    }
    const std::filesystem::path requested(raw);
    if (raw.empty() || !requested.is_absolute())
        return plain(400, "Bad Request");
    std::error_code ec;
    auto file = std::filesystem::canonical(requested, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec))
        return plain(404, "Not Found");
    LocalFileGuard guard;
    {
        std::lock_guard lock(g_mutex);
        guard = g_guard;
    }
    if (!guard || !guard(file))
        return plain(403, "Forbidden");
    auto type = preview_types().find(lower(file.extension().string().substr(file.extension().empty() ? 0 : 1)));
    if (type == preview_types().end())
        return plain(404, "Not Found");

    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file, ec));
    if (ec)
        return plain(404, "Not Found");
    std::size_t from = 0;
    std::size_t to = size == 0 ? 0 : size - 1;
    LocalFileResponse out;
    out.total_size = size;
    if (range) {
        auto parsed = parse_range(*range, size);
        if (!parsed) {
            auto refused = plain(416, "Range Not Satisfiable");
            refused.content_range = fmt::format("bytes */{}", size);
            return refused;
        }
        std::tie(from, to) = *parsed;
        out.content_range = fmt::format("bytes {}-{}/{}", from, to, size);
        out.asset.status = 206;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return plain(404, "Not Found");
    const std::size_t length = size == 0 ? 0 : to - from + 1;
    out.asset.body.resize(length);
    in.seekg(static_cast<std::streamoff>(from));
    in.read(out.asset.body.data(), static_cast<std::streamsize>(length));
    out.asset.body.resize(static_cast<std::size_t>(in.gcount()));
    out.asset.content_type = type->second;
    return out;
}

}  // namespace rudevezivi::app_context
