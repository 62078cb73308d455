#include "commands/command_registry.hpp"

namespace rudevezivi::commands {

const Json& CommandArgs::raw() const {
    static const Json null_value;
    return object_ ? *object_ : null_value;
}

util::Result<const Json*> CommandArgs::find(std::string_view key) const {
    if (!object_ || !object_->is_object())
        return util::fail(invalid(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
    auto it = object_->find(key);
    if (it == object_->end())
        return static_cast<const Json*>(nullptr);
    return &*it;
}

void CommandRegistry::add_sync(std::string name, SyncHandler handler) {
    entries_[std::move(name)] = CommandEntry{std::move(handler), {}};
}

void CommandRegistry::add_async(std::string name, AsyncHandler handler) {
    entries_[std::move(name)] = CommandEntry{{}, std::move(handler)};
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_)
        out.push_back(name);
    return out;
}

}  // namespace rudevezivi::commands
