#include "radaviz/core/history.hpp"

#include "radaviz/core/record_json.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace radaviz::core::history {
namespace {

constexpr std::array<std::string_view, 3> trigger_names = {"threshold", "overflow", "manual"};

template <class T>
std::expected<T, std::string> parse_with(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    auto read = T::read(*tree);
    if (!read)
        return std::unexpected(json::with_position(read.error(), text));
    return std::move(*read);
}

template <class T>
std::expected<std::string, WriteError> text_of(const T& record) {
    std::string out;
    json::StringSink sink(out);
    if (auto done = record.serialize(sink); !done)
        return std::unexpected(std::move(done).error());
    return out;
}

Read<Instant> read_instant(const Node& node) {
    auto text = json::read_string(node);
    if (!text)
        return std::unexpected(std::move(text).error());
    auto parsed = rudevezivi::util::parse_rfc3339(*text);
    if (!parsed)
        return std::unexpected(json::invalid_value(node, "an RFC 3339 and ISO 8601 date and time string"));
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(*parsed);
}

Read<CompactionTrigger> read_trigger(const Node& node) {
    return json::read_unit_variant<CompactionTrigger>(node, trigger_names);
}

Read<std::vector<Message>> read_messages(const Node& node) { return json::read_list<Message>(node, &Message::read); }

Read<std::vector<SessionCheckpoint>> read_checkpoints(const Node& node) {
    return json::read_list<SessionCheckpoint>(node, &SessionCheckpoint::read);
}

Read<std::vector<CompactionRecord>> read_compactions(const Node& node) {
    return json::read_list<CompactionRecord>(node, &CompactionRecord::read);
}

void key(json::ByteSink& sink, std::string_view name, bool first = false) {
    if (!first)
        sink.write(",");
    json::write_string(sink, name);
    sink.write(":");
}

void write_optional_text(json::ByteSink& sink, const std::optional<std::string>& text) {
    if (text)
        json::write_string(sink, *text);
    else
        sink.write("null");
}

std::expected<void, WriteError> write_messages(json::ByteSink& sink, const std::vector<Message>& messages) {
    sink.write("[");
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i != 0)
            sink.write(",");
        if (auto done = messages[i].serialize(sink); !done)
            return done;
    }
    sink.write("]");
    return {};
}

template <class T>
std::expected<void, WriteError> write_records(json::ByteSink& sink, const std::vector<T>& records) {
    sink.write("[");
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i != 0)
            sink.write(",");
        if (auto done = records[i].serialize(sink); !done)
            return done;
    }
    sink.write("]");
    return {};
}

}  // namespace

std::string format_instant(Instant at) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    const auto nanos = (at - seconds).count();
    std::string out = rudevezivi::util::format_rfc3339_utc(std::chrono::time_point_cast<rudevezivi::util::Clock::duration>(seconds),
                                                          rudevezivi::util::Fraction::None);
    if (nanos == 0)
        return out;
    out.pop_back();  // "Z"
    if (nanos % 1000000 == 0)
        out += fmt::format(".{:03}Z", nanos / 1000000);
    else if (nanos % 1000 == 0)
        out += fmt::format(".{:06}Z", nanos / 1000);
    else
        out += fmt::format(".{:09}Z", nanos);
    return out;
}

std::string_view trigger_name(CompactionTrigger trigger) { return trigger_names[static_cast<std::size_t>(trigger)]; }

// ---- CompactionRecord ----

std::expected<void, WriteError> CompactionRecord::serialize(json::ByteSink& sink) const {
    sink.write("{");
    key(sink, "at", true);
    json::write_string(sink, format_instant(at));
    key(sink, "trigger");
    json::write_string(sink, trigger_name(trigger));
    key(sink, "summary_uuid");
    json::write_string(sink, summary_uuid);
    const std::pair<std::string_view, std::uint64_t> counts[] = {{"messages_before", messages_before},
                                                                 {"messages_after", messages_after},
                                                                 {"tokens_before", tokens_before},
                                                                 {"tokens_after", tokens_after}};
    for (const auto& [name, value] : counts) {
        key(sink, name);
        json::write_unsigned(sink, value);
    }
    key(sink, "summarised");
    sink.write(summarised ? "true" : "false");
    if (!replaced.empty()) {
        key(sink, "replaced");
        if (auto done = write_messages(sink, replaced); !done)
            return done;
    }
    sink.write("}");
    return {};
}

std::expected<std::string, WriteError> CompactionRecord::to_json_string() const { return text_of(*this); }

Read<CompactionRecord> CompactionRecord::read(const Node& node) {
    using R = CompactionRecord;
    static constexpr Field<R> fields[] = {
        {"at", "", true, &assign<&R::at, R, read_instant>},
        {"trigger", "", true, &assign<&R::trigger, R, read_trigger>},
        {"summary_uuid", "", true, &assign<&R::summary_uuid, R, json::read_string>},
        {"messages_before", "", true, &assign<&R::messages_before, R, json::read_u64>},
        {"messages_after", "", true, &assign<&R::messages_after, R, json::read_u64>},
        {"tokens_before", "", true, &assign<&R::tokens_before, R, json::read_u64>},
        {"tokens_after", "", true, &assign<&R::tokens_after, R, json::read_u64>},
        {"summarised", "", true, &assign<&R::summarised, R, json::read_bool>},
        {"replaced", "", false, &assign<&R::replaced, R, read_messages>},
    };
    return json::read_record_as<R>(node, fields, {"struct CompactionRecord", 8});
}

std::expected<CompactionRecord, std::string> CompactionRecord::parse(std::string_view text) {
    return parse_with<CompactionRecord>(text);
}

// ---- SessionCheckpoint ----

std::expected<void, WriteError> SessionCheckpoint::serialize(json::ByteSink& sink) const {
    sink.write("{");
    key(sink, "message_idx", true);
    json::write_unsigned(sink, message_idx);
    key(sink, "label");
    write_optional_text(sink, label);
    key(sink, "created_at");
    json::write_string(sink, format_instant(created_at));
    key(sink, "snapshot");
    if (auto done = write_messages(sink, snapshot); !done)
        return done;
    sink.write("}");
    return {};
}

std::expected<std::string, WriteError> SessionCheckpoint::to_json_string() const { return text_of(*this); }

Read<SessionCheckpoint> SessionCheckpoint::read(const Node& node) {
    using C = SessionCheckpoint;
    static constexpr Field<C> fields[] = {
        {"message_idx", "", true, &assign<&C::message_idx, C, json::read_u64>},
        {"label", "", false, &assign_optional<&C::label, C, json::read_string>},
        {"created_at", "", true, &assign<&C::created_at, C, read_instant>},
        {"snapshot", "", true, &assign<&C::snapshot, C, read_messages>},
    };
    return json::read_record_as<C>(node, fields, {"struct SessionCheckpoint", 4});
}

std::expected<SessionCheckpoint, std::string> SessionCheckpoint::parse(std::string_view text) {
    return parse_with<SessionCheckpoint>(text);
}

// ---- ConversationSession ----

ConversationSession ConversationSession::create(std::string model) {
    ConversationSession session;
    session.id = rudevezivi::util::uuid_v4();
    session.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    session.updated_at = session.created_at;
    session.model = std::move(model);
    return session;
}

std::expected<void, WriteError> ConversationSession::serialize(json::ByteSink& sink) const {
    sink.write("{");
    key(sink, "id", true);
    json::write_string(sink, id);
    key(sink, "created_at");
    json::write_string(sink, format_instant(created_at));
    key(sink, "updated_at");
    json::write_string(sink, format_instant(updated_at));
    key(sink, "messages");
    if (auto done = write_messages(sink, messages); !done)
        return done;
    key(sink, "model");
    json::write_string(sink, model);
    key(sink, "title");
    write_optional_text(sink, title);
    key(sink, "working_dir");
    write_optional_text(sink, working_dir);
    key(sink, "tags");
    sink.write("[");
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i != 0)
            sink.write(",");
        json::write_string(sink, tags[i]);
    }
    sink.write("]");
    if (branch_from) {
        key(sink, "branch_from");
        json::write_string(sink, *branch_from);
    }
    if (branch_at_message) {
        key(sink, "branch_at_message");
        json::write_unsigned(sink, *branch_at_message);
    }
    if (remote_session_url) {
        key(sink, "remote_session_url");
        json::write_string(sink, *remote_session_url);
    }
    key(sink, "total_cost");
    json::write_double(sink, total_cost);
    key(sink, "total_tokens");
    json::write_unsigned(sink, total_tokens);
    key(sink, "checkpoints");
    if (auto done = write_records(sink, checkpoints); !done)
        return done;
    if (parent_session_id) {
        key(sink, "parent_session_id");
        json::write_string(sink, *parent_session_id);
    }
    if (fork_point_message_index) {
        key(sink, "fork_point_message_index");
        json::write_unsigned(sink, *fork_point_message_index);
    }
    if (!compactions.empty()) {
        key(sink, "compactions");
        if (auto done = write_records(sink, compactions); !done)
            return done;
    }
    key(sink, "journal_seq");
    json::write_unsigned(sink, journal_seq);
    sink.write("}");
    return {};
}

std::expected<std::string, WriteError> ConversationSession::to_json_string() const { return text_of(*this); }

Read<ConversationSession> ConversationSession::read(const Node& node) {
    using S = ConversationSession;
    static constexpr Field<S> fields[] = {
        {"id", "", true, &assign<&S::id, S, json::read_string>},
        {"created_at", "", true, &assign<&S::created_at, S, read_instant>},
        {"updated_at", "", true, &assign<&S::updated_at, S, read_instant>},
        {"messages", "", true, &assign<&S::messages, S, read_messages>},
        {"model", "", true, &assign<&S::model, S, json::read_string>},
        {"title", "", false, &assign_optional<&S::title, S, json::read_string>},
        {"working_dir", "", false, &assign_optional<&S::working_dir, S, json::read_string>},
        {"tags", "", false, &assign<&S::tags, S, json::read_string_list>},
        {"branch_from", "", false, &assign_optional<&S::branch_from, S, json::read_string>},
        {"branch_at_message", "", false, &assign_optional<&S::branch_at_message, S, json::read_u64>},
        {"remote_session_url", "", false, &assign_optional<&S::remote_session_url, S, json::read_string>},
        {"total_cost", "", false, &assign<&S::total_cost, S, json::read_f64>},
        {"total_tokens", "", false, &assign<&S::total_tokens, S, json::read_u64>},
        {"checkpoints", "", false, &assign<&S::checkpoints, S, read_checkpoints>},
        {"parent_session_id", "", false, &assign_optional<&S::parent_session_id, S, json::read_string>},
        {"fork_point_message_index", "", false, &assign_optional<&S::fork_point_message_index, S, json::read_u64>},
        {"compactions", "", false, &assign<&S::compactions, S, read_compactions>},
        {"journal_seq", "", false, &assign<&S::journal_seq, S, json::read_u64>},
    };
    return json::read_record_as<S>(node, fields, {"struct ConversationSession", 5});
}

std::expected<ConversationSession, std::string> ConversationSession::parse(std::string_view text) {
    return parse_with<ConversationSession>(text);
}

// ---- compaction ----

void apply_compaction(std::vector<Message>& messages, std::vector<Message> compacted, CompactionRecord& record) {
    std::vector<Message> old = std::exchange(messages, std::move(compacted));
    // k = before + 1 - after, 0 when after exceeds before + 1 (kept free of overflow).
    std::uint64_t k = 0;
    if (record.messages_after <= record.messages_before) {
        k = record.messages_before - record.messages_after;
        if (k != UINT64_MAX)
            ++k;
    }
    if (old.size() > k)
        old.erase(old.begin() + static_cast<std::ptrdiff_t>(k), old.end());
    record.replaced = std::move(old);
}

}  // namespace radaviz::core::history
