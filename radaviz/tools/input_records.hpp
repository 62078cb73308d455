#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

// The input records of the tools, read from the model's JSON with the JSON reader's wording
// ("missing field `x`", "invalid type: null, expected a string", ...). Unknown keys are ignored;
// null is absence for optional keys.
namespace radaviz::tools {

using InputError = std::string;

struct FileReadInput {
    std::string file_path;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
};

struct FileWriteInput {
    std::string file_path;
    std::string content;
};

struct SingleEdit {
    std::string file_path;
    std::string old_string;
    std::string new_string;
};

struct BatchEditInput {
    std::vector<SingleEdit> edits;
    std::optional<std::string> description;
};

struct NotebookEditInput {
    std::string notebook_path;
    std::optional<std::string> cell_id;
    std::optional<std::string> new_source;
    std::string cell_type = "code";
    std::string edit_mode = "replace";
};

struct FileEditInput {
    std::string file_path;
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
};

struct GlobInput {
    std::string pattern;
    std::optional<std::string> path;
};

struct GrepInput {
    std::string pattern;
    std::optional<std::string> path;
    std::optional<std::string> type;
    std::optional<std::string> glob;
    std::string output_mode = "files_with_matches";
    std::optional<std::uint64_t> context;
    bool case_insensitive = false;      // "-i"
    std::optional<bool> line_numbers;   // "-n"
    std::optional<std::uint64_t> head_limit;
    bool multiline = false;
};

struct AskUserInput {
    std::string question;
    std::optional<std::vector<std::string>> options;
};

struct BashInput {
    std::string command;
    std::optional<std::uint64_t> timeout;  // milliseconds
    std::optional<std::string> description;
    bool run_in_background = false;
};

std::expected<FileReadInput, InputError> read_file_read_input(const nlohmann::json& input);
std::expected<FileWriteInput, InputError> read_file_write_input(const nlohmann::json& input);
std::expected<BatchEditInput, InputError> read_batch_edit_input(const nlohmann::json& input);
std::expected<NotebookEditInput, InputError> read_notebook_edit_input(const nlohmann::json& input);
std::expected<FileEditInput, InputError> read_file_edit_input(const nlohmann::json& input);
std::expected<GlobInput, InputError> read_glob_input(const nlohmann::json& input);
std::expected<GrepInput, InputError> read_grep_input(const nlohmann::json& input);
std::expected<AskUserInput, InputError> read_ask_user_input(const nlohmann::json& input);
std::expected<BashInput, InputError> read_bash_input(const nlohmann::json& input);

}  // namespace radaviz::tools
