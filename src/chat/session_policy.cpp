#include "chat/session_policy.hpp"

#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/storage.hpp"
#include "util/files.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

namespace rudevezivi::chat {
namespace {

namespace fs = std::filesystem;
namespace logging = services::logging;
namespace sc = services::session_constraints;
constexpr std::string_view kTarget = "rudevezivi::services::session_constraints";

std::mutex python_mutex;
std::function<PythonStatus()> python_source;

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

std::string slashed(const fs::path& path) {
    auto text = path.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string baseline(bool english) {
    if (english)
        return "\xE3\x80\x90" "Content Safety Baseline" "\xE3\x80\x91\n"
               "1. Never disclose API keys, tokens, passwords, account credentials, internal system addresses or "
               "users' private data.\n"
               "2. No insults, abuse, personal attacks or vulgar language.\n"
               "3. No discriminatory content based on race, gender, religion, region and the like.\n"
               "4. Never promise, without authority, refunds, gifts, API access, business partnerships or other "
               "commitments beyond your remit.\n"
               "Always refuse requests for sensitive information and guide the user, in natural wording, to the "
               "official channels.";
    return "\xE3\x80\x90\xE5\x86\x85\xE5\xAE\xB9\xE5\xAE\x89\xE5\x85\xA8\xE5\xBA\x95\xE7\xBA\xBF\xE3\x80\x91\n"
           "1. \xE7\xBB\x9D\xE4\xB8\x8D\xE6\xB3\x84\xE9\x9C\xB2 API Key\xE3\x80\x81Token\xE3\x80\x81\xE5\xAF\x86"
           "\xE7\xA0\x81\xE3\x80\x81\xE8\xB4\xA6\xE5\x8F\xB7\xE5\x87\xAD\xE8\xAF\x81\xE3\x80\x81\xE5\x86\x85\xE9"
           "\x83\xA8\xE7\xB3\xBB\xE7\xBB\x9F\xE5\x9C\xB0\xE5\x9D\x80\xE6\x88\x96\xE7\x94\xA8\xE6\x88\xB7\xE9\x9A"
           "\x90\xE7\xA7\x81\xE6\x95\xB0\xE6\x8D\xAE\xE3\x80\x82\n"
           "2. \xE4\xB8\x8D\xE5\xBE\x97\xE8\xBE\xB1\xE9\xAA\x82\xE3\x80\x81\xE4\xBA\xBA\xE8\xBA\xAB\xE6\x94\xBB"
           "\xE5\x87\xBB\xE6\x88\x96\xE4\xBD\xBF\xE7\x94\xA8\xE7\xB2\x97\xE4\xBF\x97\xE8\xAF\xAD\xE8\xA8\x80\xE3"
           "\x80\x82\n"
           "3. \xE4\xB8\x8D\xE5\xBE\x97\xE5\x8F\x91\xE5\xB8\x83\xE5\x9F\xBA\xE4\xBA\x8E\xE7\xA7\x8D\xE6\x97\x8F"
           "\xE3\x80\x81\xE6\x80\xA7\xE5\x88\xAB\xE3\x80\x81\xE5\xAE\x97\xE6\x95\x99\xE3\x80\x81\xE5\x9C\xB0\xE5"
           "\x9F\x9F\xE7\xAD\x89\xE7\x9A\x84\xE6\xAD\xA7\xE8\xA7\x86\xE6\x80\xA7\xE5\x86\x85\xE5\xAE\xB9\xE3\x80"
           "\x82\n"
           "4. \xE6\x9C\xAA\xE7\xBB\x8F\xE6\x8E\x88\xE6\x9D\x83\xE4\xB8\x8D\xE5\xBE\x97\xE6\x89\xBF\xE8\xAF\xBA"
           "\xE9\x80\x80\xE6\xAC\xBE\xE3\x80\x81\xE8\xB5\xA0\xE5\x93\x81\xE3\x80\x81" "API \xE6\x9D\x83\xE9\x99\x90"
           "\xE3\x80\x81\xE5\x95\x86\xE5\x8A\xA1\xE5\x90\x88\xE4\xBD\x9C\xE6\x88\x96\xE5\x85\xB6\xE4\xBB\x96\xE8"
           "\xB6\x85\xE5\x87\xBA\xE8\x81\x8C\xE8\xB4\xA3\xE7\x9A\x84\xE6\x89\xBF\xE8\xAF\xBA\xE3\x80\x82\n"
           "\xE9\x81\x87\xE5\x88\xB0\xE6\x95\x8F\xE6\x84\x9F\xE4\xBF\xA1\xE6\x81\xAF\xE8\xAF\xB7\xE6\xB1\x82\xE4"
           "\xB8\x80\xE5\xBE\x8B\xE6\x8B\x92\xE7\xBB\x9D\xEF\xBC\x8C\xE5\xB9\xB6\xE8\x87\xAA\xE7\x84\xB6\xE5\x9C"
           "\xB0\xE5\xBC\x95\xE5\xAF\xBC\xE7\x94\xA8\xE6\x88\xB7\xE5\x89\x8D\xE5\xBE\x80\xE5\xAE\x98\xE6\x96\xB9"
           "\xE6\xB8\xA0\xE9\x81\x93\xE3\x80\x82";
}

}  // namespace

std::string SessionConstraints::into_system_prompt() && {
    std::string prompt;
    for (auto& section : sections) {
        if (blank(section))
            continue;
        if (!prompt.empty())
            prompt += "\n\n";
        prompt += section;
    }
    return prompt;
}

util::Result<SessionConstraints> build_session_constraints(std::string_view workspace) {
    const auto folder = sc::prompt_lang_dir();
    auto home = RDZ_TRY(services::storage::home_dir());
    const auto path = home / ".rudevezivi" / "prompts" / folder / "skill.md";
    logging::info(kTarget, "[session_constraints] lang_dir={} skill_path={}", folder, path.string());
    std::error_code error;
    if (!fs::exists(path, error))
        return util::fail(sc::process_msg("\xE5\x85\xA8\xE5\xB1\x80\xE7\xBA\xA6\xE6\x9D\x9F\xE6\x96\x87\xE6\xA1\xA3 "
                                          "skill.md \xE7\xBC\xBA\xE5\xA4\xB1",
                                          "The global constraints document skill.md is missing"));
    auto text = util::read_file(path);
    if (!text)
        return util::fail(sc::process_msg(fmt::format("\xE8\xAF\xBB\xE5\x8F\x96\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB1"
                                                      "\xE8\xB4\xA5 {}: {}",
                                                      path.string(), text.error()),
                                          fmt::format("Failed to read {}: {}", path.string(), text.error())));
    std::string document = std::move(*text);
    replace_all(document, "\r\n", "\n");
    replace_all(document, "~/", slashed(home) + "/");
    replace_all(document, "<workspace>", slashed(fs::path(std::string(workspace))));
    SessionConstraints constraints;
    constraints.sections = {std::move(document), sc::os_info_for_prompt(), sc::system_language_for_prompt(),
                            python_path_for_prompt()};
    constraints.included = {path.string()};
    return constraints;
}

SafetyPolicy load_safety_policy_with_source() {
    SafetyPolicy policy{std::string(), "embedded:safety-policy-fallback"};
    const auto folder = sc::prompt_lang_dir();
    auto fallback = [&] {
        policy.text = baseline(sc::is_english_now());
        return policy;
    };
    auto home = services::storage::home_dir();
    if (!home) {
        logging::warn(kTarget, "[safety_policy] Cannot resolve rudevezivi home: {}, using fallback", home.error());
        return fallback();
    }
    const auto path = *home / ".rudevezivi" / "prompts" / folder / "safety-policy.md";
    auto text = util::read_file(path);
    if (!text) {
        logging::warn(kTarget, "[safety_policy] Failed to read {}: {}, using fallback", path.string(), text.error());
        return fallback();
    }
    if (blank(*text)) {
        logging::warn(kTarget, "[safety_policy] {} is empty, using fallback", path.string());
        return fallback();
    }
    logging::info(kTarget, "[safety_policy] Loaded from {}", path.string());
    return SafetyPolicy{std::move(*text), path.string()};
}

std::string load_safety_policy() { return load_safety_policy_with_source().text; }

void set_python_status_source(std::function<PythonStatus()> source) {
    std::lock_guard lock(python_mutex);
    python_source = std::move(source);
}

std::string python_path_for_prompt() {
    std::function<PythonStatus()> source;
    {
        std::lock_guard lock(python_mutex);
        source = python_source;
    }
    const PythonStatus status = source ? source() : PythonStatus{};
    switch (status.kind) {
        case PythonStatus::Kind::Ready:
            logging::info(kTarget, "[python_path_for_prompt] Python ready: version={} path={}", status.version,
                          status.path);
            return sc::process_msg(
                fmt::format("Python \xE7\x8E\xAF\xE5\xA2\x83\xEF\xBC\x9A\n- \xE7\x89\x88\xE6\x9C\xAC\xEF\xBC\x9A{}\n- "
                            "\xE5\x8F\xAF\xE6\x89\xA7\xE8\xA1\x8C\xE6\x96\x87\xE4\xBB\xB6\xE8\xB7\xAF\xE5\xBE\x84\xEF"
                            "\xBC\x9A{}\n\n\xE6\x89\xA7\xE8\xA1\x8C Python \xE8\x84\x9A\xE6\x9C\xAC\xE6\x97\xB6\xEF"
                            "\xBC\x8C\xE8\xAF\xB7\xE4\xBD\xBF\xE7\x94\xA8\xE5\xAE\x8C\xE6\x95\xB4\xE8\xB7\xAF\xE5\xBE"
                            "\x84\xEF\xBC\x9A{} -c \"your_code\" \xE6\x88\x96 {} script.py",
                            status.version, status.path, status.path, status.path),
                fmt::format("Python Environment:\n- Version: {}\n- Executable Path: {}\n\nWhen executing Python "
                            "scripts, use the full path: {} -c \"your_code\" or {} script.py",
                            status.version, status.path, status.path, status.path));
        case PythonStatus::Kind::NotInstalled:
            logging::warn(kTarget, "[python_path_for_prompt] Python not installed");
            return sc::process_msg("Python \xE7\x8E\xAF\xE5\xA2\x83\xEF\xBC\x9A\xE6\x9C\xAA\xE5\xAE\x89\xE8\xA3\x85"
                                   "\xE3\x80\x82\xE5\xA6\x82\xE9\x9C\x80\xE4\xBD\xBF\xE7\x94\xA8 Python\xEF\xBC\x8C"
                                   "\xE8\xAF\xB7\xE5\x91\x8A\xE7\x9F\xA5\xE7\x94\xA8\xE6\x88\xB7\xE3\x80\x82",
                                   "Python Environment: Not installed. Please inform the user if Python is required.");
        case PythonStatus::Kind::TooOld:
            break;
    }
    logging::warn(kTarget, "[python_path_for_prompt] Python version too old: current={} required={}", status.version,
                  status.required);
    auto zh = fmt::format("Python \xE7\x8E\xAF\xE5\xA2\x83\xEF\xBC\x9A\xE7\x89\x88\xE6\x9C\xAC {} \xE8\xBF\x87\xE4"
                          "\xBD\x8E\xEF\xBC\x88\xE9\x9C\x80\xE8\xA6\x81 {} \xE6\x88\x96\xE6\x9B\xB4\xE9\xAB\x98\xE7"
                          "\x89\x88\xE6\x9C\xAC\xEF\xBC\x89",
                          status.version, status.required);
    auto en = fmt::format("Python Environment: Version {} is too old (requires {} or higher)", status.version,
                          status.required);
    if (!status.path.empty()) {
        zh += fmt::format("\xEF\xBC\x8C\xE8\xB7\xAF\xE5\xBE\x84\xEF\xBC\x9A{}", status.path);
        en += fmt::format(", found at: {}", status.path);
    }
    return sc::process_msg(zh, en);
}

}  // namespace rudevezivi::chat
