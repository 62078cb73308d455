#include "radaviz/core/hooks.hpp"

#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/json_writer.hpp"
#include "radaviz/core/record_json.hpp"

#include "util/text.hpp"

#include <spdlog/spdlog.h>


namespace radaviz::core::hooks {
namespace {

void write_key(std::string& out, std::string_view key) {
    out.push_back(',');
    json::write_string(out, key);
    out.push_back(':');
}

void write_text_field(std::string& out, std::string_view key, std::string_view value) {
    write_key(out, key);
    json::write_string(out, value);
}

void write_bool_field(std::string& out, std::string_view key, bool value) {
    write_key(out, key);
    out += value ? "true" : "false";
}

void write_value_field(std::string& out, std::string_view key, const nlohmann::json& value) {
    write_key(out, key);
    json::StringSink sink(out);
    json::write_value(sink, value);
}

struct KindWriter {
    std::string& out;
    void operator()(const payload::PreToolUse& p) const {
        write_text_field(out, "tool_name", p.tool_name);
        write_value_field(out, "tool_input", p.tool_input);
    }
    void operator()(const payload::PostToolUse& p) const {
        write_text_field(out, "tool_name", p.tool_name);
        write_value_field(out, "tool_input", p.tool_input);
        write_key(out, "tool_response");
        out += "{\"content\":";
        json::write_string(out, p.tool_response.content);
        out += p.tool_response.is_error ? ",\"is_error\":true}" : ",\"is_error\":false}";
    }
    void operator()(const payload::UserPromptSubmit& p) const { write_text_field(out, "prompt", p.prompt); }
    void operator()(const payload::Stop& p) const {
        write_bool_field(out, "stop_hook_active", p.stop_hook_active);
        write_text_field(out, "last_assistant_message", p.last_assistant_message);
    }
    void operator()(const payload::SubagentStop& p) const {
        write_bool_field(out, "stop_hook_active", p.stop_hook_active);
        write_text_field(out, "last_assistant_message", p.last_assistant_message);
    }
    void operator()(const payload::SessionStart& p) const { write_text_field(out, "source", to_string(p.source)); }
    void operator()(const payload::SessionEnd& p) const { write_text_field(out, "reason", to_string(p.reason)); }
    void operator()(const payload::Notification& p) const { write_text_field(out, "message", p.message); }
    void operator()(const payload::PreCompact& p) const {
        write_text_field(out, "trigger", to_string(p.trigger));
        write_text_field(out, "custom_instructions", p.custom_instructions);
    }
    void operator()(const payload::PostModelTurn& p) const {
        write_text_field(out, "last_assistant_message", p.last_assistant_message);
    }
};

Read<HookDecision> read_decision(const Node& node) {
    static constexpr std::string_view names[] = {"allow", "approve", "ask", "deny", "block"};
    static constexpr HookDecision decisions[] = {HookDecision::Allow, HookDecision::Allow, HookDecision::Ask,
                                                 HookDecision::Deny, HookDecision::Deny};
    auto index = json::read_variant_index(node, names, json::VariantForm::NameOrUnitObject, "enum HookDecision");
    if (!index)
        return std::unexpected(std::move(index).error());
    return decisions[*index];
}

template <class R>
Read<void> read_keyed_only(const Node& node, R& record, std::span<const json::Field<R>> fields,
                           std::string_view struct_name) {
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, struct_name));
    return json::read_record_keyed<R>(node, record, fields);
}

Read<HookSpecificOutput> read_specific(const Node& node) {
    using S = HookSpecificOutput;
    static constexpr json::Field<S> fields[] = {
        {"permissionDecision", "", false, &json::assign_optional<&S::permission_decision, S, read_decision>},
        {"permissionDecisionReason", "", false,
         &json::assign_optional<&S::permission_decision_reason, S, json::read_string>},
        {"updatedInput", "", false, &json::assign_optional<&S::updated_input, S, json::read_any>},
        {"additionalContext", "", false, &json::assign_optional<&S::additional_context, S, json::read_string>},
    };
    S out;
    if (auto done = read_keyed_only<S>(node, out, fields, "struct HookSpecificOutput"); !done)
        return std::unexpected(std::move(done).error());
    return out;
}

bool is_blank(std::string_view text) { return rudevezivi::util::trim(text).empty(); }

}  // namespace

std::string_view to_string(SessionStartSource value) {
    return value == SessionStartSource::Startup ? "startup" : "resume";
}
std::string_view to_string(CompactTrigger value) { return value == CompactTrigger::Manual ? "manual" : "auto"; }
std::string_view to_string(SessionEndReason value) {
    return value == SessionEndReason::PromptInputExit ? "prompt_input_exit" : "other";
}

std::string_view to_string(HookDecision decision) {
    switch (decision) {
    case HookDecision::Allow: return "allow";
    case HookDecision::Ask: return "ask";
    case HookDecision::Deny: return "deny";
    }
    return "deny";
}

std::optional<std::string> HookPayload::match_subject() const {
    if (const auto* p = std::get_if<payload::PreToolUse>(&kind))
        return p->tool_name;
    if (const auto* p = std::get_if<payload::PostToolUse>(&kind))
        return p->tool_name;
    if (const auto* p = std::get_if<payload::SessionStart>(&kind))
        return std::string(to_string(p->source));
    if (const auto* p = std::get_if<payload::SessionEnd>(&kind))
        return std::string(to_string(p->reason));
    if (const auto* p = std::get_if<payload::PreCompact>(&kind))
        return std::string(to_string(p->trigger));
    return std::nullopt;
}

rudevezivi::util::Result<std::string> HookPayload::to_json_text() const {
    const std::string cwd_text = cwd.string();
    if (!json::is_valid_utf8(cwd_text))
        return rudevezivi::util::fail("path contains invalid UTF-8 characters");
    std::string out = "{\"session_id\":";
    json::write_string(out, session_id);
    write_text_field(out, "cwd", cwd_text);
    write_text_field(out, "hook_event_name", hook_event_name.name());
    std::visit(KindWriter{out}, kind);
    out.push_back('}');
    return out;
}

rudevezivi::util::Result<HookOutput> parse_hook_output(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree)
        return rudevezivi::util::fail(tree.error());
    using O = HookOutput;
    static constexpr json::Field<O> fields[] = {
        {"decision", "", false, &json::assign_optional<&O::decision, O, read_decision>},
        {"reason", "", false, &json::assign_optional<&O::reason, O, json::read_string>},
        {"updatedInput", "", false, &json::assign_optional<&O::updated_input, O, json::read_any>},
        {"additionalContext", "", false, &json::assign_optional<&O::additional_context, O, json::read_string>},
        {"hookSpecificOutput", "", false, &json::assign_optional<&O::hook_specific_output, O, read_specific>},
    };
    O out;
    if (auto done = read_keyed_only<O>(*tree, out, fields, "struct HookOutput"); !done)
        return rudevezivi::util::fail(json::with_position(done.error(), text));
    return out;
}

HookVerdict HookVerdict::from(HookOutput output) {
    HookVerdict verdict{std::move(output.reason), std::move(output.additional_context),
                        std::move(output.updated_input), output.decision};
    if (!output.hook_specific_output)
        return verdict;
    auto& specific = *output.hook_specific_output;
    if (specific.permission_decision)
        verdict.decision = specific.permission_decision;
    if (specific.permission_decision_reason)
        verdict.reason = std::move(specific.permission_decision_reason);
    if (specific.updated_input)
        verdict.updated_input = std::move(specific.updated_input);
    if (specific.additional_context)
        verdict.additional_context = std::move(specific.additional_context);
    return verdict;
}

void append_line(std::optional<std::string>& target, std::optional<std::string> addition) {
    if (!addition)
        return;
    if (!target) {
        target = std::move(addition);
        return;
    }
    *target += '\n';
    *target += *addition;
}

void HookResult::absorb(HookVerdict verdict) {
    if (verdict.decision) {
        if (!decision || *verdict.decision > *decision) {
            decision = verdict.decision;
            reason = std::move(verdict.reason);
        } else if (*verdict.decision == *decision) {
            append_line(reason, std::move(verdict.reason));
        }
    }
    if (verdict.updated_input)
        updated_input = std::move(verdict.updated_input);
    if (verdict.additional_context && !is_blank(*verdict.additional_context))
        append_line(additional_context, std::move(verdict.additional_context));
}

HookVerdict parse_stdout(HookEvent event, std::string_view command, std::string_view stdout_text) {
    const std::string_view trimmed = rudevezivi::util::trim(stdout_text);
    if (trimmed.empty())
        return {};
    if (trimmed.starts_with('{')) {
        auto output = parse_hook_output(trimmed);
        if (output)
            return HookVerdict::from(std::move(*output));
        spdlog::debug("Hook stdout is not valid hook JSON; treating it as text command={:?} error={:?}", command,
                      output.error());
    }
    if (event == HookEvent::UserPromptSubmit || event == HookEvent::SessionStart)
        return HookVerdict{std::nullopt, std::string(trimmed), std::nullopt, std::nullopt};
    spdlog::debug("Hook output ignored command={:?} stdout={:?}", command, trimmed);
    return {};
}

}  // namespace radaviz::core::hooks
