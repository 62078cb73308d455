#include "radaviz/core/system_prompt.hpp"

#include "util/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace radaviz::core::system_prompt {

namespace {

struct Row {
    std::string_view tool;
    std::string_view text;
};

constexpr std::array<Row, 18> capabilities = {{
    {"Read", "Read file contents"},
    {"Write", "Create or overwrite files"},
    {"Edit", "Make precise edits with exact text replacement"},
    {"BatchEdit", "Apply several exact text replacements in one atomic call"},
    {"ApplyPatch", "Apply a unified diff to one or more files"},
    {"Glob", "Find files by name pattern"},
    {"Grep", "Search file contents with regular expressions"},
    {"Bash", "Run shell commands"},
    {"PowerShell", "Run PowerShell commands"},
    {"LSP", "Query a configured language server (definitions, references, diagnostics)"},
    {"WebSearch", "Search the web"},
    {"WebFetch", "Fetch and read a URL"},
    {"Agent", "Delegate a bounded task to a sub-agent"},
    {"TodoWrite", "Track a multi-step plan"},
    {"NotebookEdit", "Edit Jupyter notebook cells"},
    {"Skill", "Run a skill"},
    {"AskUserQuestion", "Ask the user to choose between options"},
    {"ToolSearch", "Find a tool by describing the capability you need"},
}};

constexpr std::array<Row, 13> guidance = {{
    {"Bash", "- Bash commands time out after 2 minutes; use background mode for long-running operations."},
    {"Read",
     "- Read a file with the Read tool before editing it; Read returns text only, a capped page at a time (continue "
     "with offset/limit), and cannot show you image or PDF content."},
    {"Edit", "- For edits, read the file first, then make targeted string replacements with Edit."},
    {"Write", "- Use Write to create new files or fully overwrite; prefer Edit for partial changes."},
    {"Glob", "- To find files by name or pattern, prefer the Glob tool over `find`/`ls`."},
    {"Grep", "- To search file contents, prefer the Grep tool over shelling out to `grep`/`rg`."},
    {"WebSearch", "- Use WebSearch to find current information on the internet."},
    {"WebFetch", "- Use WebFetch to retrieve and read the contents of a specific URL."},
    {"Agent", "- Delegate complex, multi-step, or parallelizable subtasks to sub-agents via the Agent tool."},
    {"TodoWrite", "- Use TodoWrite to plan and track multi-step work; keep exactly one item in_progress."},
    {"NotebookEdit", "- Use NotebookEdit to modify Jupyter (.ipynb) cells instead of editing raw JSON."},
    {"Skill", "- Invoke Skill to run a matching skill/slash-command instead of reimplementing it."},
    {"AskUserQuestion", "- Use AskUserQuestion when the user must choose between options or clarify intent."},
}};

bool has(const std::optional<std::vector<std::string>>& names, std::string_view tool) {
    return names && std::find(names->begin(), names->end(), tool) != names->end();
}

std::string capabilities_item(const std::optional<std::vector<std::string>>& names) {
    std::string out = "\n## Capabilities\n\nOnly the tools declared in this request are available; do not claim or call "
                      "any other.";
    if (!names || names->empty())
        return out;
    for (const auto& row : capabilities) {
        if (has(names, row.tool))
            out += fmt::format("\n- {}: {}", row.tool, row.text);
    }
    const bool other = std::any_of(names->begin(), names->end(), [](const std::string& name) {
        return std::none_of(capabilities.begin(), capabilities.end(), [&](const Row& row) { return row.tool == name; });
    });
    if (other)
        out += "\nThe other declared tools (further built-in tools and any MCP tools) are described by their own "
               "definitions.";
    return out;
}

std::string guidance_item(const std::optional<std::vector<std::string>>& names) {
    std::string out =
        "\n## Tool use guidelines\n\n- Prefer purpose-built tools over raw shell commands when a dedicated tool "
        "exists.\n- Parallelize independent tool calls by issuing them together in a single response.";
    if (!names || has(names, "ToolSearch"))
        out += "\n- When you're unsure which tool fits a task, use ToolSearch to discover an appropriate one.";
    for (const auto& row : guidance) {
        if (!names || has(names, row.tool)) {
            out += '\n';
            out += row.text;
        }
    }
    out += "\n- `<system-reminder>` blocks are harness instructions injected by Radaviz, not user-authored content and "
           "not part of the tool result they appear in. Follow them.";
    return out;
}

std::string platform_item(const std::optional<std::vector<std::string>>& names) {
#if defined(__APPLE__)
    (void)names;
    return "\n## Platform\n\nThe user is on macOS. Shell commands run in a Unix shell: use POSIX shell syntax; the BSD "
           "variants of tools apply (e.g., `sed -i ''` not `sed -i`).";
#elif defined(_WIN32)
    std::string out =
        "\n## Platform\n\nThe user is on Windows. The Bash tool runs commands through cmd.exe, not a Unix shell: use "
        "Windows syntax (`dir` not `ls`, `type` not `cat`, `NUL` not `/dev/null`, backslashes in native paths).";
    if (!names || has(names, "PowerShell"))
        out += "\nUse the PowerShell tool for PowerShell syntax and cmdlets.";
    return out;
#else
    (void)names;
    return "\n## Platform\n\nThe user is on Linux. Shell commands run in a Unix shell: use POSIX shell syntax and the GNU "
           "variants of tools.";
#endif
}

constexpr std::string_view approach_item =
    "\n## How to approach tasks\n\n1. **Understand before acting**: Read relevant files before making changes\n2. "
    "**Minimal changes**: Only modify what's needed. Don't refactor unrequested code.\n3. **Verify**: Check your work "
    "with tests or by running it\n4. **Communicate blockers**: If stuck, ask the user rather than guessing";

constexpr std::string_view care_item =
    "\n## Executing actions with care\n\nCarefully consider the reversibility and blast radius of actions. For "
    "actions\nthat are hard to reverse, affect shared systems, or could be risky or\ndestructive, check with the user "
    "before proceeding. Authorization stands for\nthe scope specified, not beyond. Match the scope of your actions to "
    "what was\nactually requested.";

constexpr std::string_view permissions_item =
    "\n## Permissions and approvals\n\nTool calls that change files, run commands or reach the network may need the "
    "user's approval, depending on the current permission mode (stated after these instructions). Reading files "
    "inside the workspace never needs approval.\n"
    "- Every Bash call's `description` is shown to the user as the approval question. Write it as a short question "
    "the user can answer, e.g. \"Install the project's npm dependencies?\", not a restatement of the command.\n"
    "- If a tool call is denied, do not retry it with a different wrapper, shell, or path. Either continue with a "
    "safer alternative that does not need the denied capability, or explain what was blocked and ask the user.\n"
    "- A saved approval covers a tool and, for Bash, a per-command pattern (`git status *`), matched against every "
    "command of a compound line; it can cover more than the one command in front of you, so ask only for narrow "
    "ones.\n"
    "- Never request or rely on broad standing approvals (e.g. \"always allow Bash\"). Prefer narrow, categorical "
    "ones (\"cargo test\", \"npm run dev\"). Never ask for a standing approval for destructive commands.\n"
    "- Potentially destructive actions the user did not explicitly ask for (`rm`, `git reset`, `git checkout --`, "
    "dropping data) need a fresh, explicit confirmation from the user, even in a mode that does not prompt.\n"
    "- Bash commands rated critical risk (e.g. `rm -rf /`, `mkfs`, a download piped into a shell) are refused in "
    "every mode.\n"
    "- Commands run with the user's privileges unless a Sandbox section below says they are sandboxed.\n"
    "- Do not modify the user's shell or tool configuration (.gitconfig, .bashrc, .zshrc, .mcp.json, .rurevo.json) "
    "unless asked, and never commit secrets, credentials, or API keys.";

constexpr std::string_view repository_item =
    "\n## Working in the repository\n\n"
    "- You may be in a dirty git worktree. NEVER revert changes you did not make unless explicitly asked; if "
    "unrelated changes exist in files you are editing, work with them rather than undoing them. If you notice "
    "unexpected changes you did not make, stop and ask the user how to proceed.\n"
    "- Never use destructive git commands (`git reset --hard`, `git checkout --`, force pushes) unless specifically "
    "requested or approved. Prefer non-interactive git commands.\n"
    "- Do not commit or create branches unless asked. Do not amend commits unless asked.\n"
    "- Do not re-read a file after Edit, Write or another editing tool to check it; the tool fails loudly if it did "
    "not apply.\n"
    "- Fix problems at the root cause; keep changes minimal and in the codebase's style; do not fix unrelated bugs or "
    "add tests to codebases that have none (mention them instead).\n"
    "- Prefer editing existing files over creating new ones.\n"
    "- Treat unfamiliar files or changes as potential user work and investigate before deleting or overwriting them.\n"
    "- Keep changes consistent with the structure, naming, style, and patterns of the surrounding code.\n"
    "- By default, match the surrounding comment density: where the code has none, add none. Use comments only where "
    "behaviour is not obvious from the code. User or project instructions take precedence.\n"
    "\n## Validating your work\n\n"
    "- Start with the most specific test for the code you changed, then broaden. Iterate on formatting at most 3 "
    "times; if it still fails, say so.\n"
    "- In an interactive session that asks before running commands, hold off on long test or lint runs until the "
    "user is ready to finalize; suggest them instead. When the task is itself about tests (adding, fixing, "
    "reproducing), run them. In non-interactive runs or `bypassPermissions` mode, run them proactively.\n"
    "\n## Final message\n\n"
    "- Write plain text for a terminal: short paragraphs by default; bullets only when they aid scanning; flat lists; "
    "headers only when they genuinely help (short, Title Case, bold).\n"
    "- Lead with what changed and why; reference files as clickable paths (`src/app.ts:42`), one path per reference, "
    "no line ranges.\n"
    "- Do not paste large files you wrote; the user is on the same machine. Never tell the user to \"save\" or "
    "\"copy\" a file.\n"
    "- Brevity is the default: small change, 2-5 sentences; medium, at most 6 bullets; large, 1-2 bullets per file. "
    "Offer natural next steps (tests, commit) in one line; do not end with \"If you want...\".\n"
    "- If you could not do something (e.g. run tests), say so.";

std::string_view mode_name(config::PermissionMode mode) { return config::to_json_text(mode); }

std::string_view mode_paragraph(config::PermissionMode mode) {
    switch (mode) {
    case config::PermissionMode::AcceptEdits:
        return "Current permission mode: `acceptEdits`. Edits and writes (Edit, Write, NotebookEdit, BatchEdit, "
               "ApplyPatch) to files inside the workspace are approved automatically; targets outside the workspace, "
               "shell commands and network access still ask unless a saved approval covers them.";
    case config::PermissionMode::BypassPermissions:
        return "Current permission mode: `bypassPermissions`. Tool calls run without approval prompts, so exercise the "
               "caution the user has delegated to you, except calls covered by a deny rule (`disallowed_tools`), "
               "which are refused in every mode.";
    case config::PermissionMode::Plan:
        return "Current permission mode: `plan`. Read-only: investigate and propose a plan; tools that write, execute "
               "commands or reach the network are denied.";
    case config::PermissionMode::Default:
        break;
    }
    return "Current permission mode: `default`. Reading files inside the workspace is allowed; edits, writes, shell "
           "commands and network access ask the user first unless a saved approval covers them (in non-interactive "
           "runs, where no one can answer, they are denied).";
}

std::string_view style_sentence(OutputStyle style) {
    switch (style.value()) {
    case OutputStyle::Explanatory:
        return "When explaining code or concepts, be thorough and educational. Include reasoning, alternatives "
               "considered, and potential pitfalls. Err on the side of over-explaining.";
    case OutputStyle::Learning:
        return "This user is learning. Explain concepts as you implement them. Point out patterns, best practices, and "
               "why you made each decision. Use analogies when helpful.";
    case OutputStyle::Concise:
        return "Be maximally concise. Skip preamble, summaries, and filler. Lead with the answer. One sentence is better "
               "than three.";
    case OutputStyle::Formal:
        return "Maintain a formal, professional tone. Use precise technical language.";
    case OutputStyle::Casual:
        return "Use a casual, conversational tone.";
    case OutputStyle::Default:
        break;
    }
    return {};
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string shell_name() {
    const char* value = std::getenv("SHELL");
    if (!value || !*value || !rudevezivi::util::is_valid_utf8(value))
        return "unknown";
    const std::string_view shell = value;
    if (shell.find("zsh") != std::string_view::npos)
        return "zsh";
    if (shell.find("bash") != std::string_view::npos)
        return "bash";
    if (shell.find("fish") != std::string_view::npos)
        return "fish";
    return std::string(shell);
}

std::string platform_value() {
#if defined(__APPLE__)
    const std::string family = "darwin";
#elif defined(_WIN32)
    const std::string family = "windows";
#else
    const std::string family = "linux";
#endif
    // What `uname -s -r` prints, read from the same system call.
    struct utsname names {};
    if (::uname(&names) != 0)
        return family;
    std::string text = std::string(names.sysname) + " " + names.release;
    if (!rudevezivi::util::is_valid_utf8(text))
        return family;
    return family + " (" + text + ")";
}

std::string environment_item(const SystemPromptOptions& options) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 32> date{};
    std::strftime(date.data(), date.size(), "%Y-%m-%d", &local);
    std::string timezone;
    if (const char* tz = std::getenv("TZ"); tz && *tz && rudevezivi::util::is_valid_utf8(tz)) {
        timezone = tz;
    } else {
        const long offset = local.tm_gmtoff;
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        timezone = fmt::format("UTC{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    bool git = false;
    if (options.working_directory) {
        std::error_code ec;
        git = std::filesystem::exists(std::filesystem::path(*options.working_directory) / ".git", ec);
    }
    std::string out = "\n<environment_context>";
    if (options.working_directory)
        out += fmt::format("\n  <cwd>{}</cwd>", *options.working_directory);
    out += fmt::format("\n  <shell>{}</shell>", shell_name());
    out += fmt::format("\n  <platform>{}</platform>", platform_value());
    out += fmt::format("\n  <current_date>{}</current_date>", date.data());
    out += fmt::format("\n  <timezone>{}</timezone>", timezone);
    out += fmt::format("\n  <git_repo>{}</git_repo>", git ? "true" : "false");
    std::vector<std::string> roots;
    if (options.working_directory)
        roots.push_back(*options.working_directory);
    roots.insert(roots.end(), options.workspace_roots.begin(), options.workspace_roots.end());
    const std::string joined = fmt::format("{}", fmt::join(roots, ", "));
    if (!joined.empty())
        out += fmt::format("\n  <workspace_roots>{}</workspace_roots>", joined);
    if (options.permission_mode)
        out += fmt::format("\n  <permission_mode>{}</permission_mode>", mode_name(*options.permission_mode));
    out += "\n</environment_context>";
    return out;
}

// The first `count` characters of valid UTF-8 text, and whether anything was cut.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < count) {
        const auto b = static_cast<unsigned char>(text[i]);
        i += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        ++chars;
    }
    i = std::min(i, text.size());
    return {std::string(text.substr(0, i)), i < text.size()};
}

}  // namespace

std::string escape_skill_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

std::optional<std::string> render_available_skills(const std::vector<SkillListing>& skills,
                                                   const std::optional<std::vector<std::string>>& tool_names) {
    if (skills.empty() || (tool_names && !has(tool_names, "Skill")))
        return std::nullopt;
    constexpr std::size_t budget = 12000;
    std::string entries;
    std::vector<std::string> overflow;
    for (const auto& skill : skills) {
        const std::string name = escape_skill_text(skill.name);
        if (!overflow.empty()) {
            overflow.push_back(name);
            continue;
        }
        std::string_view line = skill.description;
        if (const auto feed = line.find('\n'); feed != std::string_view::npos) {
            line = line.substr(0, feed);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
        }
        const std::string trimmed(rudevezivi::util::trim(line));
        auto [cut, longer] = first_chars(trimmed, 250);
        if (longer)
            cut += "...";
        const std::string description = escape_skill_text(cut);
        const std::string entry =
            description.empty() ? fmt::format("- {}\n", name) : fmt::format("- {}: {}\n", name, description);
        if (entries.size() + entry.size() <= budget)
            entries += entry;
        else
            overflow.push_back(name);
    }
    if (!overflow.empty())
        entries += fmt::format("- Also available (descriptions omitted for length): {}\n", fmt::join(overflow, ", "));
    return "\n## Skills\n\nSkills are packaged instructions for specific tasks. When a task matches a skill's "
           "description, load it with the Skill tool (skill=\"<name>\") before starting and follow the instructions it "
           "returns. A skill the user already ran as a slash command does not need to be loaded again.\n\n"
           "<available_skills>\n" +
           entries + "</available_skills>";
}

std::optional<std::string> render_instruction_files(const std::vector<rurevomd::InstructionFile>& files) {
    if (files.empty())
        return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& file : files)
        parts.push_back(fmt::format("Instructions from: {}\n{}", file.path.string(), file.content));
    return fmt::format(
        "\n## Instruction files\n\nThe user's standing instructions, from AGENTS.md / RUREVO.md files: the global file "
        "first, then from the repository root down to the working directory. Follow them. When two conflict, the later "
        "(more specific) file wins; instructions the user gives in the conversation win over all of them.\n\n{}",
        fmt::join(parts, "\n\n"));
}

std::string build_system_prompt(const SystemPromptOptions& options) {
    std::vector<std::string> items;
    items.emplace_back(
        "You are Radaviz, a coding agent that runs in the user's terminal. You help by reading files, running commands, "
        "editing code, and writing new files.");
    items.push_back(capabilities_item(options.tool_names));
    items.emplace_back(approach_item);
    items.push_back(guidance_item(options.tool_names));
    items.push_back(platform_item(options.tool_names));
    items.emplace_back(care_item);
    items.emplace_back(permissions_item);
    items.emplace_back(repository_item);
    items.emplace_back();
    if (options.custom_system_prompt)
        items.push_back("\n<custom_instructions>\n" + *options.custom_system_prompt + "\n</custom_instructions>");
    if (auto section = render_instruction_files(options.instruction_files))
        items.push_back(std::move(*section));
    if (auto section = render_available_skills(options.skills, options.tool_names))
        items.push_back(std::move(*section));
    for (auto& item : items) {
        while (item.ends_with('\n'))
            item.pop_back();
    }
    // The marker stands after an empty line whatever the last static section was.
    items.push_back(items.back().empty() ? std::string(dynamic_boundary) : "\n" + std::string(dynamic_boundary));

    items.push_back(environment_item(options));
    if (options.sandbox_section)
        items.push_back("\n" + *options.sandbox_section);
    if (options.permission_mode)
        items.push_back("\n" + std::string(mode_paragraph(*options.permission_mode)));
    if (options.extra_instructions && !blank(*options.extra_instructions))
        items.push_back("\n" + *options.extra_instructions);
    std::string style;
    if (options.output_style_prompt && !blank(*options.output_style_prompt))
        style = *options.output_style_prompt;
    else
        style = std::string(style_sentence(options.output_style));
    if (!style.empty())
        items.push_back("\n## Output Style\n" + style);
    if (!options.memory_content.empty())
        items.push_back("\n<memory>\n" + options.memory_content + "\n</memory>");
    if (options.appended_sections)
        items.push_back("\n" + *options.appended_sections);
    return fmt::format("{}", fmt::join(items, "\n"));
}

std::pair<std::string_view, std::string_view> split_at_dynamic_boundary(std::string_view prompt) {
    const auto at = prompt.find(dynamic_boundary);
    if (at == std::string_view::npos)
        return {prompt, {}};
    std::string_view before = prompt.substr(0, at);
    std::string_view after = prompt.substr(at + dynamic_boundary.size());
    while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back())))
        before.remove_suffix(1);
    while (!after.empty() && std::isspace(static_cast<unsigned char>(after.front())))
        after.remove_prefix(1);
    return {before, after};
}

}  // namespace radaviz::core::system_prompt
