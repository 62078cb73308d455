#pragma once

#include "util/result.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The system prompt of agent sessions: ordered sections from the global constraints document,
// the safety policy, the environment lines and the Python section.
namespace rudevezivi::chat {

struct SessionConstraints {
    std::vector<std::string> sections;
    std::vector<std::string> included;  // labels of the sources, for the log line
    // Blank sections dropped, the rest joined with one blank line.
    std::string into_system_prompt() &&;
};

// skill.md of the language folder with "~/" and "<workspace>" filled in, then the OS, language and
// Python lines. Errors are bilingual.
[[nodiscard]] util::Result<SessionConstraints> build_session_constraints(std::string_view workspace);

struct SafetyPolicy {
    std::string text;
    std::string source;  // the file's path, or "embedded:safety-policy-fallback"
};
SafetyPolicy load_safety_policy_with_source();
std::string load_safety_policy();

// What Python discovery reports.
struct PythonStatus {
    enum class Kind { Ready, NotInstalled, TooOld } kind = Kind::NotInstalled;
    std::string version;
    std::string required;
    std::string path;
};
// The application installs its Python discovery at start-up; without one Python counts as not
// installed.
void set_python_status_source(std::function<PythonStatus()> source);
std::string python_path_for_prompt();

}  // namespace rudevezivi::chat
