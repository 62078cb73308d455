#pragma once

#include "support/fake_extension_client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A scriptable stand-in for the browser extension: one connected instance that answers requests
// by message type from a table, reports accounts in its pings, runs upload tasks against the
// bridge's task routes and records every envelope it receives.
namespace rudevezivi::test_support {

// How the instance answers one message type.
struct Reaction {
    enum class Kind {
        Reply,     // "response.success" (or `reply_type`) carrying `payload`
        Error,     // "response.error" carrying {"code", "message"}
        Business,  // `payload` with "success": false and, when `message` is set, "error"
        NoAnswer,  // the request is left waiting
        Disconnect // the connection closes while the request waits
    };
    Kind kind = Kind::Reply;
    util::Json payload = util::Json::object();
    std::string code;
    std::string message;
    std::string reply_type = "response.success";
    std::chrono::milliseconds delay{0};

    // Scenario form: {"payload": …} | {"error": {"code", "message"}} | {"success": false, "error": "…"} |
    // {"noAnswer": true} | {"disconnect": true}, each with an optional "delayMs" and "type".
    static util::Result<Reaction> from_json(const util::Json& spec);
};

// What an upload task of one kind does: a result document, or a failure.
struct TaskScript {
    std::optional<util::Json> result;  // none: fail with code/message
    std::string error_code = "TASK_FAILED";
    std::string error_message = "scripted failure";
    // Waited before reading each part, so a cancel can arrive while the task runs.
    std::chrono::milliseconds part_delay{0};
    // {"result": …} | {"error": {"code", "message"}}, with an optional "partDelayMs".
    static util::Result<TaskScript> from_json(const util::Json& spec);
};

struct InstanceScript {
    std::string instance_id = "instance-1";
    std::string instance_name;
    // The `accounts` of each ping: [{"platform", "status", "account": {"userId", "username", …}}].
    util::Json accounts = util::Json::array();
    std::chrono::milliseconds ping_interval{0};  // zero: pings only on ping_now()
    std::map<std::string, Reaction> answers;      // by message type; unlisted types get no answer
    std::map<std::string, TaskScript> tasks;      // by task kind
    std::uint16_t rest_port = 0;                  // the bridge's REST port, for upload tasks

    // {"instanceId", "instanceName", "accounts", "pingIntervalMs", "answers": {type: reaction},
    //  "tasks": {kind: {"result": …} | {"error": {"code", "message"}}}}
    static util::Result<InstanceScript> from_json(const util::Json& spec);
};

// The golden reply payloads of one platform folder (tests/fixtures/extension/<platform>), as
// answers by message type (the file name without ".json").
util::Result<std::map<std::string, Reaction>> golden_answers(const std::string& folder);
// The folder of the golden fixtures in the source tree.
std::string golden_folder(const std::string& platform);

// One finished upload task as the instance saw it.
struct TaskRun {
    std::string task_id;
    std::string task_kind;
    std::vector<std::string> parts;  // bytes of each input part read back
    bool completed = false;
    std::string error;  // why it failed ("cancelled" when the bridge cancelled it)
};

class ScriptedExtension {
public:
    // Connects, says hello and starts answering (and pinging, with an interval).
    [[nodiscard]] static util::Result<std::unique_ptr<ScriptedExtension>> start(boost::asio::any_io_executor executor,
                                                                                std::uint16_t ws_port,
                                                                                InstanceScript script);
    ~ScriptedExtension();
    ScriptedExtension(const ScriptedExtension&) = delete;
    ScriptedExtension& operator=(const ScriptedExtension&) = delete;

    const std::string& instance_id() const { return script_.instance_id; }
    void set_answer(const std::string& message_type, Reaction reaction);
    // Answers requests of `message_type` whose payload holds every member of `payload_match`
    // with this reaction; such answers win over the plain one, the last added first.
    void set_answer_when(const std::string& message_type, util::Json payload_match, Reaction reaction);
    // Replaces what later pings report (a switch of account, a sign-out).
    void set_accounts(util::Json accounts);
    // Sends one ping with the current accounts and returns once the bridge has taken them in.
    [[nodiscard]] util::Result<void> ping_now();
    void disconnect();
    bool is_open() const;

    // Every envelope the bridge sent, in order; and the requests only (no pongs/acks).
    std::vector<util::Json> received() const;
    std::vector<util::Json> requests(const std::string& message_type = {}) const;
    // Waits until `count` requests of `message_type` arrived.
    bool wait_for_requests(const std::string& message_type, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Upload tasks run so far; waits for `count` to finish.
    std::vector<TaskRun> task_runs(std::size_t count = 0,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    ScriptedExtension(InstanceScript script, std::unique_ptr<FakeExtensionClient> client);
    std::optional<util::Json> answer(const util::Json& request);
    void later(std::chrono::milliseconds delay, std::function<void()> work);
    void run_task(const util::Json& request);

    InstanceScript script_;
    std::map<std::string, std::vector<std::pair<util::Json, Reaction>>> matched_answers_;
    std::unique_ptr<FakeExtensionClient> client_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<TaskRun> runs_;
    std::set<std::string> cancelled_;  // task ids the bridge cancelled
    std::vector<std::thread> workers_;
    std::thread pinger_;
};

}  // namespace rudevezivi::test_support
