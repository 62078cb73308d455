#include "media/sanitize.hpp"

#include "services/logging.hpp"
#include "util/text.hpp"

namespace rudevezivi::media::sanitize {
namespace {

constexpr std::string_view kTarget = "rudevezivi::media::sanitize";
constexpr std::string_view kMark = "[path]";

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// End of a path token: the first white-space character (or comma when `comma_ends`).
std::size_t token_end(std::string_view line, std::size_t from, bool comma_ends) {
    std::size_t pos = from;
    while (pos < line.size()) {
        if (comma_ends && line[pos] == ',')
            break;
        if (util::white_space_length_at(line, pos) > 0)
            break;
        auto decoded = util::decode_utf8_at(line, pos);
        pos += decoded.length ? decoded.length : 1;
    }
    return pos;
}

std::string clean_line(std::string line) {
    for (std::size_t at; (at = line.find("file://")) != std::string::npos;)
        line.replace(at, token_end(line, at, false) - at, kMark);
    std::string out;
    for (std::size_t pos = 0; pos < line.size();) {
        bool opens = pos == 0 || ascii_space(line[pos - 1]);
        bool slash = line[pos] == '/' || (line[pos] == '~' && pos + 1 < line.size() && line[pos + 1] == '/');
        if (opens && slash) {
            out += kMark;
            pos = token_end(line, pos, true);
            continue;
        }
        out += line[pos++];
    }
    line = std::move(out);
    out.clear();
    if (line.size() > 2) {
        for (std::size_t pos = 0; pos < line.size();) {
            bool opens = pos == 0 || ascii_space(line[pos - 1]);
            unsigned char c = static_cast<unsigned char>(line[pos]);
            bool drive = pos + 2 < line.size() && std::isalpha(c) && c < 0x80 && line[pos + 1] == ':' &&
                         (line[pos + 2] == '/' || line[pos + 2] == '\\');
            if (opens && drive) {
                out += kMark;
                pos = token_end(line, pos, true);
                continue;
            }
            out += line[pos++];
        }
        line = std::move(out);
    }
    return line;
}

}  // namespace

std::string sanitize_user_input(std::string_view input, std::size_t max_chars) {
    const auto length = util::count_chars(input);
    std::string joined;
    std::size_t start = 0;
    bool first = true;
    while (start < input.size()) {
        auto end = input.find('\n', start);
        std::string_view line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (!first)
            joined += '\n';
        first = false;
        joined += clean_line(std::string(line));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (joined != input)
        services::logging::warn(kTarget, "[sanitize] stripped file paths from user input (original_len={})", length);
    auto count = util::count_chars(joined);
    if (count > max_chars) {
        services::logging::warn(kTarget, "[sanitize] truncated user input ({} -> {} chars)", count, max_chars);
        return util::truncate_chars(joined, max_chars) + "\u2026";
    }
    return joined;
}

}  // namespace rudevezivi::media::sanitize
