#pragma once

#include "radaviz/core/config.hpp"
#include "radaviz/core/prompt_style.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radaviz::core::rurevomd {
// One standing instruction file.
struct InstructionFile {
    std::filesystem::path path;
    std::string content;
};
}  // namespace radaviz::core::rurevomd

// The engine's system prompt: a static part that depends only on the tool set, the host's own
// instructions and the platform (cacheable across turns), the boundary marker, and a dynamic part of
// per-turn facts.
namespace radaviz::core::system_prompt {

inline constexpr std::string_view dynamic_boundary = "__SYSTEM_PROMPT_DYNAMIC_BOUNDARY__";

struct SkillListing {
    std::string name;
    std::string description;
};

struct SystemPromptOptions {
    std::optional<std::vector<std::string>> tool_names;
    std::optional<std::string> custom_system_prompt;
    std::vector<rurevomd::InstructionFile> instruction_files;
    std::vector<SkillListing> skills;
    std::optional<std::string> working_directory;
    std::vector<std::string> workspace_roots;
    std::optional<config::PermissionMode> permission_mode;
    std::optional<std::string> sandbox_section;
    std::optional<std::string> extra_instructions;
    OutputStyle output_style;
    std::optional<std::string> output_style_prompt;
    std::string memory_content;
    std::optional<std::string> appended_sections;
};

std::string build_system_prompt(const SystemPromptOptions& options);
// (static part without trailing white space, dynamic part without leading white space); the whole
// text and an empty view when there is no marker.
std::pair<std::string_view, std::string_view> split_at_dynamic_boundary(std::string_view prompt);
std::optional<std::string> render_available_skills(const std::vector<SkillListing>& skills,
                                                   const std::optional<std::vector<std::string>>& tool_names);
std::optional<std::string> render_instruction_files(const std::vector<rurevomd::InstructionFile>& files);
std::string escape_skill_text(std::string_view text);

}  // namespace radaviz::core::system_prompt
