#include "radaviz/tools/line_endings.hpp"

#include "util/text.hpp"

#include <vector>

namespace radaviz::tools::line_endings {

LineEnding detect(std::string_view content) {
    std::size_t pairs = 0;
    std::size_t feeds = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '\n')
            continue;
        ++feeds;
        if (i > 0 && content[i - 1] == '\r')
            ++pairs;
    }
    return pairs > 0 && pairs >= feeds - pairs ? LineEnding::CrLf : LineEnding::Lf;
}

std::string apply(LineEnding ending, std::string_view text) {
    if (ending == LineEnding::Lf)
        return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

namespace {

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string bytes) {
    if (rudevezivi::util::is_valid_utf8(bytes))
        return bytes;
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t j = i + 1;
        while (j <= bytes.size() && j - i <= 4 && !rudevezivi::util::is_valid_utf8(std::string_view(bytes).substr(i, j - i)))
            ++j;
        if (j <= bytes.size() && j - i <= 4) {
            out.append(bytes, i, j - i);
            i = j;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

std::pair<std::string, std::size_t> replace_preserving_eol(std::string_view content, std::string_view search,
                                                           std::string_view replacement, LineEnding ending,
                                                           bool replace_all) {
    std::string view;
    std::vector<std::size_t> origin;
    view.reserve(content.size());
    origin.reserve(content.size() + 1);
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
            view += '\n';
            origin.push_back(i);
            ++i;
            continue;
        }
        view += content[i];
        origin.push_back(i);
    }
    origin.push_back(content.size());
    const std::string converted = apply(ending, replacement);
    std::string out;
    out.reserve(content.size() + converted.size());
    std::size_t copied = 0;  // content offset copied so far
    std::size_t count = 0;
    std::size_t at = 0;
    while (!search.empty() && at + search.size() <= view.size()) {
        const std::size_t found = view.find(search, at);
        if (found == std::string::npos)
            break;
        out.append(content.substr(copied, origin[found] - copied));
        out += converted;
        ++count;
        copied = origin[found + search.size()];
        at = found + search.size();
        if (!replace_all)
            break;
    }
    out.append(content.substr(copied));
    return {lossy_utf8(std::move(out)), count};
}

}  // namespace radaviz::tools::line_endings
