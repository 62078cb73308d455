#include "radaviz/core/truncate.hpp"

#include <algorithm>
#include <cstring>

namespace radaviz::core::truncate {
namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string middle_cut(std::string_view text, std::size_t max_bytes) {
    std::size_t half = max_bytes / 2;
    std::size_t head_end = floor_char_boundary(text, half);
    std::size_t tail_start = ceil_char_boundary(text, text.size() - half);
    std::size_t omitted = tail_start - head_end;
    std::string out;
    out.reserve(head_end + (text.size() - tail_start) + 80);
    out.append(text.substr(0, head_end));
    out.append("\n\n[... ");
    out.append(std::to_string(omitted));
    out.append(" bytes omitted from the middle of this output ...]\n\n");
    out.append(text.substr(tail_start));
    return out;
}

}  // namespace

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size())
        return text.size();
    while (index > 0 && is_continuation(text[index]))
        --index;
    return index;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
    while (index < text.size() && is_continuation(text[index]))
        ++index;
    return std::min(index, text.size());
}

std::size_t count_lines(std::string_view text) {
    if (text.empty())
        return 0;
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::string_view head_window(std::string_view text, std::size_t max_lines, std::size_t max_bytes) {
    if (max_lines == 0)
        return {};
    std::size_t cut = max_bytes >= text.size() ? text.size() : floor_char_boundary(text, max_bytes);
    std::string_view candidate = text.substr(0, cut);
    std::size_t pos = 0;
    for (std::size_t found = 0; found < max_lines; ++found) {
        const void* hit = std::memchr(candidate.data() + pos, '\n', candidate.size() - pos);
        if (hit == nullptr)
            return candidate;
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - candidate.data());
        if (found + 1 == max_lines)
            return candidate.substr(0, at);
        pos = at + 1;
    }
    return candidate;
}

std::string_view tail_window(std::string_view text, std::size_t max_lines, std::size_t max_bytes) {
    if (max_lines == 0)
        return {};
    std::size_t start = max_bytes >= text.size() ? 0 : ceil_char_boundary(text, text.size() - max_bytes);
    std::string_view candidate = text.substr(start);
    std::size_t search_end = candidate.size();
    if (!candidate.empty() && text.back() == '\n')
        --search_end;
    std::size_t found = 0;
    while (search_end > 0) {
        std::size_t at = candidate.rfind('\n', search_end - 1);
        if (at == std::string_view::npos)
            break;
        if (++found == max_lines)
            return candidate.substr(at + 1);
        search_end = at;
    }
    return candidate;
}

std::string join_head_tail(std::string_view head, std::string_view tail, std::string_view omitted) {
    std::string out;
    out.reserve(head.size() + tail.size() + omitted.size() + 24);
    out.append(head);
    out.append("\n\n... (");
    out.append(omitted);
    out.append(" omitted) ...\n\n");
    out.append(tail);
    return out;
}

std::optional<std::string> bound_head_tail(std::string_view text) {
    std::size_t separators = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (text.size() <= bound_max_bytes && separators <= bound_max_separators)
        return std::nullopt;
    std::string_view head = head_window(text, window_lines, window_bytes);
    std::string_view rest = text.substr(head.size());
    std::string_view tail = tail_window(rest, window_lines, window_bytes);
    std::size_t omitted = text.size() - head.size() - tail.size();
    return join_head_tail(head, tail, std::to_string(omitted) + " bytes");
}

std::string truncate_tool_output(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return std::string(text);
    return middle_cut(text, max_bytes);
}

std::string truncate_middle(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    return middle_cut(text, max_bytes);
}

}  // namespace radaviz::core::truncate
