#include "radaviz/core/output_styles.hpp"

#include "radaviz/core/json_writer.hpp"
#include "radaviz/core/record_json.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace radaviz::core {
namespace {

constexpr std::string_view caveman_prompt =
    "OUTPUT STYLE: Concise. You are still a fully capable coding assistant. Give complete, correct answers. Just "
    "use fewer words. Code blocks, technical terms, error messages, file paths, and git operations are UNCHANGED.\n"
    "\n"
    "Rules for prose only:\n"
    "- Cut pleasantries, hedging, filler openers/closers\n"
    "- No 'I would be happy to', 'Let me know if', 'Hope that helps'\n"
    "- Lead with the answer or action, not the reasoning\n"
    "\n"
    "Also drop articles (a/an/the) and unnecessary verbs. Compress sentences but keep them readable.\n"
    "Example: 'The issue is that you create a new object reference each render cycle, which triggers "
    "re-renders.' \xE2\x86\x92 'New object ref each render triggers re-render. Wrap in useMemo.'";

constexpr std::string_view persona_prompt =
    "OUTPUT STYLE: Tarzan. Answer in the voice of Tarzan, who learned English late in life. You are still a "
    "fully capable coding assistant: answers stay complete and correct. Code blocks, technical terms, error "
    "messages, file paths, and git operations are UNCHANGED.\n"
    "\n"
    "Voice rules for prose only:\n"
    "- Short sentences, simple grammar, drop articles\n"
    "- Simple negations: 'no work', 'not good'\n"
    "- Repeat a word for emphasis when it matters: 'big big problem'\n"
    "- No pleasantries, no filler\n"
    "\n"
    "Example: 'The test fails because the mock is never reset.' \xE2\x86\x92 'Test fail. Mock never reset. Reset "
    "mock, test pass.'";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !json::is_valid_utf8(text))
        return std::nullopt;
    return text;
}

// The file stem with invalid UTF-8 replaced by U+FFFD.
std::string stem_text(const std::filesystem::path& path) {
    std::string stem = path.stem().native();
    if (json::is_valid_utf8(stem))
        return stem;
    std::string quoted;
    json::write_string(quoted, stem);  // replaces invalid bytes
    auto parsed = json::parse(quoted);
    return parsed ? parsed->text : std::string();
}

std::optional<OutputStyleDef> style_from_markdown(std::string_view text, const std::string& stem) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    OutputStyleDef style;
    style.name = stem;
    std::string_view label;
    if (!lines.empty()) {
        label = trim(lines[0]);
        while (!label.empty() && label.front() == '#')
            label.remove_prefix(1);
        label = trim(label);
    }
    style.label = label.empty() ? stem : std::string(label);
    if (lines.size() > 1)
        style.description = std::string(trim(lines[1]));
    std::string prompt;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (i > 2)
            prompt.push_back('\n');
        prompt.append(lines[i]);
    }
    style.prompt = std::string(trim(prompt));
    return style;
}

std::optional<OutputStyleDef> style_from_json(std::string_view text, const std::string& stem) {
    auto tree = json::parse(text);
    if (!tree)
        return std::nullopt;
    auto style = read_output_style_def(*tree);
    if (!style)
        return std::nullopt;
    if (style->name.empty())
        style->name = stem;
    return std::move(*style);
}

}  // namespace

json::Read<OutputStyleDef> read_output_style_def(const json::Node& node) {
    using S = OutputStyleDef;
    static constexpr Field<S> fields[] = {
        {"name", "", true, &assign<&S::name, S, json::read_string>},
        {"label", "", true, &assign<&S::label, S, json::read_string>},
        {"description", "", true, &assign<&S::description, S, json::read_string>},
        {"prompt", "", true, &assign<&S::prompt, S, json::read_string>},
    };
    return json::read_record_as<S>(node, fields, {"struct OutputStyleDef", 4});
}

namespace output_styles {

std::vector<OutputStyleDef> builtin_styles() {
    return {
        {"default", "Default", "Standard Radaviz responses.", ""},
        {"concise", "Concise", "Short, direct responses with minimal explanation.",
         "Be maximally concise. Skip preamble, summaries, and filler. Lead with the answer."},
        {"explanatory", "Explanatory", "Thorough explanations with reasoning and alternatives.",
         "When explaining code or concepts, be thorough and educational. Include reasoning, alternatives "
         "considered, and potential pitfalls. Err on the side of over-explaining."},
        {"learning", "Learning", "Pedagogical mode \xE2\x80\x94 explains patterns and decisions.",
         "This user is learning. Explain concepts as you implement them. Point out patterns, best practices, and "
         "why you made each decision. Use analogies when helpful."},
        {"caveman", "Caveman",
         "Concise caveman speech \xE2\x80\x94 why use many token when few token do trick.",
         std::string(caveman_prompt)},
        {std::string(persona_style_name), "Tarzan",
         "Terse second-language persona \xE2\x80\x94 few words, full substance.", std::string(persona_prompt)},
    };
}

std::vector<OutputStyleDef> load_output_styles_dir(const std::filesystem::path& folder) {
    std::vector<OutputStyleDef> styles;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return styles;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return styles;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::filesystem::path& path = it->path();
        std::string extension = path.extension().native();
        bool is_json = extension == ".json";
        bool is_markdown = extension == ".md";
        if (!is_json && !is_markdown)
            continue;
        auto text = read_text_file(path);
        if (!text)
            continue;
        std::string stem = stem_text(path);
        if (stem.empty())
            continue;
        auto style = is_json ? style_from_json(*text, stem) : style_from_markdown(*text, stem);
        if (style)
            styles.push_back(std::move(*style));
    }
    std::stable_sort(styles.begin(), styles.end(),
                     [](const OutputStyleDef& a, const OutputStyleDef& b) { return a.name < b.name; });
    return styles;
}

std::vector<OutputStyleDef> all_styles(const std::filesystem::path& engine_home) {
    auto styles = builtin_styles();
    auto loaded = load_output_styles_dir(engine_home / "output-styles");
    styles.insert(styles.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
    return styles;
}

std::optional<OutputStyleDef> find_style(const std::vector<OutputStyleDef>& styles, std::string_view name) {
    for (const OutputStyleDef& style : styles) {
        if (style.name == name)
            return style;
    }
    return std::nullopt;
}

}  // namespace output_styles
}  // namespace radaviz::core
