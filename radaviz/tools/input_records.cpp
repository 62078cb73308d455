#include "radaviz/tools/input_records.hpp"

#include "radaviz/core/json_reader.hpp"

#include <array>
#include <span>

namespace radaviz::tools {

namespace json = core::json;
using json::assign;
using json::assign_optional;
using json::Field;
using json::Node;
using json::Read;
using json::RecordShape;

namespace {

Read<std::uint64_t> read_usize(const Node& node) {
    if (node.kind == json::Kind::Unsigned)
        return node.unsigned_value;
    if (node.kind == json::Kind::Signed)
        return std::unexpected(json::invalid_value(node, "usize"));
    return std::unexpected(json::invalid_type(node, "usize"));
}

Read<std::vector<std::string>> read_strings(const Node& node) {
    return json::read_list<std::string>(node, [](const Node& item) { return json::read_string(item); });
}

template <class T>
std::expected<T, InputError> read_input(const nlohmann::json& input, std::span<const Field<T>> fields,
                                        RecordShape shape) {
    const Node node = json::from_value(input);
    auto record = json::read_record_as<T>(node, fields, shape);
    if (!record)
        return std::unexpected(std::move(record).error().message);
    return std::move(*record);
}

template <auto Member, class R>
Read<void> bool_or_null(const Node& value, R& record) {
    if (value.is_null())
        return {};
    auto read = json::read_bool(value);
    if (!read)
        return std::unexpected(std::move(read).error());
    record.*Member = *read;
    return {};
}

Read<SingleEdit> read_single_edit(const Node& node);

constexpr std::array<Field<SingleEdit>, 3> single_edit_fields = {{
    {"file_path", "", true, assign<&SingleEdit::file_path, SingleEdit, json::read_string>},
    {"old_string", "", true, assign<&SingleEdit::old_string, SingleEdit, json::read_string>},
    {"new_string", "", true, assign<&SingleEdit::new_string, SingleEdit, json::read_string>},
}};

Read<SingleEdit> read_single_edit(const Node& node) {
    return json::read_record_as<SingleEdit>(node, single_edit_fields, RecordShape{"struct SingleEdit", 3});
}

Read<std::vector<SingleEdit>> read_edits(const Node& node) { return json::read_list<SingleEdit>(node, read_single_edit); }

}  // namespace

std::expected<FileReadInput, InputError> read_file_read_input(const nlohmann::json& input) {
    static constexpr std::array<Field<FileReadInput>, 3> fields = {{
        {"file_path", "", true, assign<&FileReadInput::file_path, FileReadInput, json::read_string>},
        {"offset", "", false, assign_optional<&FileReadInput::offset, FileReadInput, read_usize>},
        {"limit", "", false, assign_optional<&FileReadInput::limit, FileReadInput, read_usize>},
    }};
    return read_input<FileReadInput>(input, fields, RecordShape{"struct FileReadInput", 1});
}

std::expected<FileWriteInput, InputError> read_file_write_input(const nlohmann::json& input) {
    static constexpr std::array<Field<FileWriteInput>, 2> fields = {{
        {"file_path", "", true, assign<&FileWriteInput::file_path, FileWriteInput, json::read_string>},
        {"content", "", true, assign<&FileWriteInput::content, FileWriteInput, json::read_string>},
    }};
    return read_input<FileWriteInput>(input, fields, RecordShape{"struct FileWriteInput", 2});
}

std::expected<BatchEditInput, InputError> read_batch_edit_input(const nlohmann::json& input) {
    static constexpr std::array<Field<BatchEditInput>, 2> fields = {{
        {"edits", "", true, assign<&BatchEditInput::edits, BatchEditInput, read_edits>},
        {"description", "", false, assign_optional<&BatchEditInput::description, BatchEditInput, json::read_string>},
    }};
    return read_input<BatchEditInput>(input, fields, RecordShape{"struct BatchEditInput", 1});
}

std::expected<NotebookEditInput, InputError> read_notebook_edit_input(const nlohmann::json& input) {
    using N = NotebookEditInput;
    static constexpr std::array<Field<N>, 5> fields = {{
        {"notebook_path", "", true, assign<&N::notebook_path, N, json::read_string>},
        {"cell_id", "", false, assign_optional<&N::cell_id, N, json::read_string>},
        {"new_source", "", false, assign_optional<&N::new_source, N, json::read_string>},
        {"cell_type", "", false, assign<&N::cell_type, N, json::read_string>},
        {"edit_mode", "", false, assign<&N::edit_mode, N, json::read_string>},
    }};
    return read_input<N>(input, fields, RecordShape{"struct NotebookEditInput", 1});
}

std::expected<FileEditInput, InputError> read_file_edit_input(const nlohmann::json& input) {
    using E = FileEditInput;
    static constexpr std::array<Field<E>, 4> fields = {{
        {"file_path", "", true, assign<&E::file_path, E, json::read_string>},
        {"old_string", "", true, assign<&E::old_string, E, json::read_string>},
        {"new_string", "", true, assign<&E::new_string, E, json::read_string>},
        {"replace_all", "", false, assign<&E::replace_all, E, json::read_bool>},
    }};
    return read_input<E>(input, fields, RecordShape{"struct FileEditInput", 3});
}

std::expected<GlobInput, InputError> read_glob_input(const nlohmann::json& input) {
    static constexpr std::array<Field<GlobInput>, 2> fields = {{
        {"pattern", "", true, assign<&GlobInput::pattern, GlobInput, json::read_string>},
        {"path", "", false, assign_optional<&GlobInput::path, GlobInput, json::read_string>},
    }};
    return read_input<GlobInput>(input, fields, RecordShape{"struct GlobInput", 1});
}

std::expected<GrepInput, InputError> read_grep_input(const nlohmann::json& input) {
    using G = GrepInput;
    static constexpr std::array<Field<G>, 10> fields = {{
        {"pattern", "", true, assign<&G::pattern, G, json::read_string>},
        {"path", "", false, assign_optional<&G::path, G, json::read_string>},
        {"type", "", false, assign_optional<&G::type, G, json::read_string>},
        {"glob", "", false, assign_optional<&G::glob, G, json::read_string>},
        {"output_mode", "", false, assign<&G::output_mode, G, json::read_string>},
        {"context", "", false, assign_optional<&G::context, G, read_usize>},
        {"-i", "", false, assign<&G::case_insensitive, G, json::read_bool>},
        {"-n", "", false, assign_optional<&G::line_numbers, G, json::read_bool>},
        {"head_limit", "", false, assign_optional<&G::head_limit, G, read_usize>},
        {"multiline", "", false, assign<&G::multiline, G, json::read_bool>},
    }};
    return read_input<G>(input, fields, RecordShape{"struct GrepInput", 1});
}

std::expected<AskUserInput, InputError> read_ask_user_input(const nlohmann::json& input) {
    static constexpr std::array<Field<AskUserInput>, 2> fields = {{
        {"question", "", true, assign<&AskUserInput::question, AskUserInput, json::read_string>},
        {"options", "", false, assign_optional<&AskUserInput::options, AskUserInput, read_strings>},
    }};
    return read_input<AskUserInput>(input, fields, RecordShape{"struct AskUserInput", 1});
}

std::expected<BashInput, InputError> read_bash_input(const nlohmann::json& input) {
    static constexpr std::array<Field<BashInput>, 4> fields = {{
        {"command", "", true, assign<&BashInput::command, BashInput, json::read_string>},
        {"timeout", "", false, assign_optional<&BashInput::timeout, BashInput, read_usize>},
        {"description", "", false, assign_optional<&BashInput::description, BashInput, json::read_string>},
        {"run_in_background", "", false, bool_or_null<&BashInput::run_in_background, BashInput>},
    }};
    return read_input<BashInput>(input, fields, RecordShape{"struct BashInput", 1});
}

}  // namespace radaviz::tools
