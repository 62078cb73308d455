#include "support/scripted_extension.hpp"

#include "net/http_client.hpp"
#include "util/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace rudevezivi::test_support {

using util::Json;

util::Result<Reaction> Reaction::from_json(const Json& spec) {
    if (!spec.is_object())
        return util::fail("a reaction is an object");
    Reaction out;
    if (spec.contains("delayMs"))
        out.delay = std::chrono::milliseconds(spec["delayMs"].get<std::int64_t>());
    if (spec.contains("type"))
        out.reply_type = spec["type"].get<std::string>();
    if (spec.value("noAnswer", false)) {
        out.kind = Kind::NoAnswer;
    } else if (spec.value("disconnect", false)) {
        out.kind = Kind::Disconnect;
    } else if (spec.contains("error") && spec["error"].is_object()) {
        out.kind = Kind::Error;
        out.code = spec["error"].value("code", "");
        out.message = spec["error"].value("message", "");
    } else if (spec.contains("success") && spec["success"] == false) {
        out.kind = Kind::Business;
        out.payload = spec.value("payload", Json::object());
        out.message = spec.value("error", "");
    } else if (spec.contains("payload")) {
        out.payload = spec["payload"];
    } else {
        return util::fail("a reaction needs payload, error, success, noAnswer or disconnect");
    }
    return out;
}

util::Result<TaskScript> TaskScript::from_json(const Json& spec) {
    if (!spec.is_object())
        return util::fail("a task script is an object");
    TaskScript out;
    out.part_delay = std::chrono::milliseconds(spec.value("partDelayMs", 0));
    if (spec.contains("result")) {
        out.result = spec["result"];
    } else if (spec.contains("error") && spec["error"].is_object()) {
        out.error_code = spec["error"].value("code", out.error_code);
        out.error_message = spec["error"].value("message", out.error_message);
    } else {
        return util::fail("a task script needs result or error");
    }
    return out;
}

util::Result<InstanceScript> InstanceScript::from_json(const Json& spec) {
    if (!spec.is_object())
        return util::fail("an instance script is an object");
    InstanceScript out;
    out.instance_id = spec.value("instanceId", out.instance_id);
    out.instance_name = spec.value("instanceName", "");
    out.accounts = spec.value("accounts", Json::array());
    out.ping_interval = std::chrono::milliseconds(spec.value("pingIntervalMs", 0));
    if (spec.contains("answers"))
        for (auto it = spec["answers"].begin(); it != spec["answers"].end(); ++it) {
            auto reaction = Reaction::from_json(it.value());
            if (!reaction)
                return util::fail(fmt::format("answers.{}: {}", it.key(), reaction.error()));
            out.answers[it.key()] = std::move(*reaction);
        }
    if (spec.contains("tasks"))
        for (auto it = spec["tasks"].begin(); it != spec["tasks"].end(); ++it) {
            auto task = TaskScript::from_json(it.value());
            if (!task)
                return util::fail(fmt::format("tasks.{}: {}", it.key(), task.error()));
            out.tasks[it.key()] = std::move(*task);
        }
    return out;
}

util::Result<std::map<std::string, Reaction>> golden_answers(const std::string& folder) {
    std::map<std::string, Reaction> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".json")
            continue;
        auto text = util::read_file(entry.path());
        if (!text)
            return util::fail(text.error());
        auto payload = util::parse_json(*text);
        if (!payload)
            return util::fail(fmt::format("{}: {}", entry.path().string(), payload.error()));
        Reaction reaction;
        reaction.payload = std::move(*payload);
        out[entry.path().stem().string()] = std::move(reaction);
    }
    if (ec)
        return util::fail(ec.message());
    return out;
}

std::string golden_folder(const std::string& platform) {
    return std::string(RDZ_EXTENSION_FIXTURES) + "/" + platform;
}

util::Result<std::unique_ptr<ScriptedExtension>> ScriptedExtension::start(boost::asio::any_io_executor executor,
                                                                          std::uint16_t ws_port, InstanceScript script) {
    FakeExtensionOptions options;
    options.instance_id = script.instance_id;
    options.instance_name = script.instance_name;
    auto client = FakeExtensionClient::connect(std::move(executor), ws_port, options);
    if (!client)
        return util::fail(client.error());
    if (auto ack = (*client)->hello(); !ack)
        return util::fail(ack.error());
    std::unique_ptr<ScriptedExtension> self(new ScriptedExtension(std::move(script), std::move(*client)));
    auto* raw = self.get();
    self->client_->serve([raw](const Json& request) { return raw->answer(request); });
    if (self->script_.ping_interval.count() > 0) {
        self->pinger_ = std::thread([raw] {
            for (;;) {
                {
                    std::unique_lock lock(raw->mutex_);
                    if (raw->changed_.wait_for(lock, raw->script_.ping_interval, [raw] { return raw->stopping_; }))
                        return;
                }
                if (!raw->is_open())
                    return;
                (void)raw->ping_now();
            }
        });
    }
    return self;
}

ScriptedExtension::ScriptedExtension(InstanceScript script, std::unique_ptr<FakeExtensionClient> client)
    : script_(std::move(script)), client_(std::move(client)) {}

ScriptedExtension::~ScriptedExtension() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (pinger_.joinable())
        pinger_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.join();
    client_.reset();
}

void ScriptedExtension::set_answer(const std::string& message_type, Reaction reaction) {
    std::lock_guard lock(mutex_);
    script_.answers[message_type] = std::move(reaction);
}

void ScriptedExtension::set_answer_when(const std::string& message_type, Json payload_match, Reaction reaction) {
    std::lock_guard lock(mutex_);
    matched_answers_[message_type].emplace_back(std::move(payload_match), std::move(reaction));
}

void ScriptedExtension::set_accounts(Json accounts) {
    std::lock_guard lock(mutex_);
    script_.accounts = std::move(accounts);
}

util::Result<void> ScriptedExtension::ping_now() {
    static std::mutex ping_mutex;  // the client numbers its pings; one at a time
    Json accounts;
    {
        std::lock_guard lock(mutex_);
        accounts = script_.accounts;
    }
    std::lock_guard ping_lock(ping_mutex);
    auto pong = client_->ping(std::move(accounts));
    if (!pong)
        return util::fail(pong.error());
    // The bridge answers a ping before it hands the accounts on; it handles one session's frames
    // in order, so the pong of a second ping means the first one's accounts have been taken in.
    if (auto barrier = client_->ping(); !barrier)
        return util::fail(barrier.error());
    return {};
}

void ScriptedExtension::disconnect() { client_->disconnect(); }
bool ScriptedExtension::is_open() const { return client_->is_open(); }
std::vector<Json> ScriptedExtension::received() const { return client_->received(); }

std::vector<Json> ScriptedExtension::requests(const std::string& message_type) const {
    std::vector<Json> out;
    for (auto& message : client_->received()) {
        const auto type = message.value("type", "");
        if (type == "pong" || type == "server.hello_ack")
            continue;
        if (message_type.empty() || type == message_type)
            out.push_back(std::move(message));
    }
    return out;
}

bool ScriptedExtension::wait_for_requests(const std::string& message_type, std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (requests(message_type).size() < count) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<TaskRun> ScriptedExtension::task_runs(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return runs_.size() >= count; });
    return runs_;
}

void ScriptedExtension::later(std::chrono::milliseconds delay, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    workers_.emplace_back([this, delay, work = std::move(work)] {
        {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, delay, [this] { return stopping_; }))
                return;
        }
        work();
    });
}

std::optional<Json> ScriptedExtension::answer(const Json& request) {
    const auto type = request.value("type", "");
    if (type == "request.start_task") {
        later(std::chrono::milliseconds(0), [this, request] { run_task(request); });
        return std::nullopt;
    }
    if (type == "request.cancel_task") {
        std::lock_guard lock(mutex_);
        cancelled_.insert(request.value("payload", Json::object()).value("taskId", ""));
        changed_.notify_all();
        return std::nullopt;
    }
    Reaction reaction;
    {
        std::lock_guard lock(mutex_);
        const Json payload = request.value("payload", Json::object());
        bool matched = false;
        if (auto keyed = matched_answers_.find(type); keyed != matched_answers_.end())
            for (auto entry = keyed->second.rbegin(); entry != keyed->second.rend(); ++entry) {
                const auto& [match, candidate] = *entry;
                bool all = payload.is_object();
                for (auto it = match.begin(); all && it != match.end(); ++it)
                    all = payload.contains(it.key()) && payload[it.key()] == it.value();
                if (all) {
                    reaction = candidate;
                    matched = true;
                    break;
                }
            }
        if (!matched) {
            auto found = script_.answers.find(type);
            if (found == script_.answers.end())
                return std::nullopt;
            reaction = found->second;
        }
    }
    std::optional<Json> reply;
    switch (reaction.kind) {
    case Reaction::Kind::Reply: reply = FakeExtensionClient::reply_to(request, reaction.payload, reaction.reply_type); break;
    case Reaction::Kind::Error:
        reply = FakeExtensionClient::error_reply_to(request, reaction.code, reaction.message);
        break;
    case Reaction::Kind::Business: {
        Json payload = reaction.payload.is_object() ? reaction.payload : Json::object();
        payload["success"] = false;
        if (!reaction.message.empty())
            payload["error"] = reaction.message;
        reply = FakeExtensionClient::reply_to(request, std::move(payload), reaction.reply_type);
        break;
    }
    case Reaction::Kind::NoAnswer: return std::nullopt;
    case Reaction::Kind::Disconnect:
        later(reaction.delay, [this] { client_->disconnect(); });
        return std::nullopt;
    }
    if (reaction.delay.count() == 0)
        return reply;
    later(reaction.delay, [this, reply] { (void)client_->send_json(*reply); });
    return std::nullopt;
}

void ScriptedExtension::run_task(const Json& request) {
    const Json payload = request.value("payload", Json::object());
    TaskRun run;
    run.task_id = payload.value("taskId", "");
    run.task_kind = payload.value("taskKind", "");
    const auto params = payload.value("params", Json::object());
    const auto parts = params.value("totalParts", std::int64_t{0});
    auto event = [&](const char* type, Json body) {
        body["taskId"] = run.task_id;
        (void)client_->send_json(Json{{"id", fmt::format("evt-{}-{}", type, run.task_id)},
                                      {"type", type},
                                      {"source", "duduZivir"},
                                      {"target", "ZuvorEdarazAva"},
                                      {"timestamp", 0},
                                      {"payload", std::move(body)}});
    };
    const auto base = fmt::format("http://127.0.0.1:{}/api/v1/tasks/{}", script_.rest_port, run.task_id);
    const auto owner = fmt::format("clientName=duduZivir&instanceId={}", script_.instance_id);
    net::HttpClient http;
    auto finish = [&](std::string error) {
        run.error = std::move(error);
        if (!run.completed)
            event("event.task_failed",
                  Json{{"state", "failed"}, {"phase", "upload"}, {"errorCode", "TASK_FAILED"}, {"errorMessage", run.error}});
        std::lock_guard lock(mutex_);
        runs_.push_back(std::move(run));
        changed_.notify_all();
    };
    TaskScript script;
    {
        std::lock_guard lock(mutex_);
        auto found = script_.tasks.find(run.task_kind);
        if (found == script_.tasks.end())
            return finish("no script for task kind " + run.task_kind);
        script = found->second;
    }
    // Waits out the part delay; true when the bridge cancelled the task meanwhile.
    auto cancelled = [&] {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, script.part_delay, [&] { return stopping_ || cancelled_.contains(run.task_id); });
        return cancelled_.contains(run.task_id);
    };
    for (std::int64_t i = 0; i < parts; ++i) {
        if (cancelled()) {
            // The bridge marks the task cancelled itself when it sends the cancel; the instance
            // only stops (an event now would race the bridge's own transition).
            run.error = "cancelled";
            std::lock_guard lock(mutex_);
            runs_.push_back(std::move(run));
            changed_.notify_all();
            return;
        }
        net::HttpRequest get;
        get.url = fmt::format("{}/input/{}?{}", base, i, owner);
        get.proxy = "";
        auto got = http.send(get);
        if (!got || got->status != 200)
            return finish(fmt::format("reading part {} failed: {}", i, got ? got->body : got.error()));
        run.parts.push_back(got->body);
        event("event.task_progress", Json{{"state", "running"},
                                          {"phase", "upload"},
                                          {"progress", static_cast<double>(i + 1) / static_cast<double>(parts)}});
    }
    if (!script.result) {
        run.error = script.error_message;
        event("event.task_failed", Json{{"state", "failed"},
                                        {"phase", "upload"},
                                        {"errorCode", script.error_code},
                                        {"errorMessage", script.error_message}});
        std::lock_guard lock(mutex_);
        runs_.push_back(std::move(run));
        changed_.notify_all();
        return;
    }
    net::HttpRequest post;
    post.method = "POST";
    post.url = fmt::format("{}/result?{}", base, owner);
    post.proxy = "";
    post.headers.set("Content-Type", "application/json");
    post.body = script.result->dump();
    auto stored = http.send(post);
    if (!stored || stored->status != 200)
        return finish(fmt::format("storing the result failed: {}", stored ? stored->body : stored.error()));
    auto ref = Json::parse(stored->body, nullptr, false).value("resultRef", "");
    run.completed = true;
    event("event.task_completed", Json{{"state", "completed"}, {"phase", "done"}, {"resultRef", ref}});
    finish("");
}

}  // namespace rudevezivi::test_support
