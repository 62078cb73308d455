// Plays a scenario file as browser-extension instances connected to a running Rudevezivi, for
// UI runs without a browser. Usage:
//   fake_extension_player SCENARIO.json [--ws-port N] [--rest-port N]
// The scenario: {"wsPort", "restPort", "durationMs", "instances": [{"instanceId", "instanceName",
// "accounts", "pingIntervalMs", "answers", "tasks", "timeline": [{"atMs", "accounts"} |
// {"atMs", "ping": true} | {"atMs", "disconnect": true}]}]}. Every envelope an instance receives
// is printed as one JSON line {"instanceId", "envelope"} when the run ends.
#include "support/scripted_extension.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

using rudevezivi::util::Json;
namespace support = rudevezivi::test_support;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fake_extension_player SCENARIO.json [--ws-port N] [--rest-port N]\n");
        return 2;
    }
    auto text = rudevezivi::util::read_file(argv[1]);
    if (!text) {
        std::fprintf(stderr, "cannot read %s: %s\n", argv[1], text.error().c_str());
        return 2;
    }
    auto scenario = rudevezivi::util::parse_json(*text);
    if (!scenario || !scenario->is_object()) {
        std::fprintf(stderr, "invalid scenario: %s\n", scenario ? "not an object" : scenario.error().c_str());
        return 2;
    }
    auto ws_port = scenario->value("wsPort", 20086);
    auto rest_port = scenario->value("restPort", 20088);
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--ws-port")
            ws_port = std::stoi(argv[i + 1]);
        else if (flag == "--rest-port")
            rest_port = std::stoi(argv[i + 1]);
    }

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });

    struct Step {
        std::int64_t at_ms;
        std::size_t instance;
        Json action;
    };
    std::vector<std::unique_ptr<support::ScriptedExtension>> instances;
    std::vector<Step> steps;
    int status = 0;
    for (const auto& spec : scenario->value("instances", Json::array())) {
        auto script = support::InstanceScript::from_json(spec);
        if (!script) {
            std::fprintf(stderr, "invalid instance: %s\n", script.error().c_str());
            status = 2;
            break;
        }
        script->rest_port = static_cast<std::uint16_t>(rest_port);
        auto started = support::ScriptedExtension::start(io.get_executor(), static_cast<std::uint16_t>(ws_port),
                                                         std::move(*script));
        if (!started) {
            std::fprintf(stderr, "instance %s did not connect: %s\n", spec.value("instanceId", "").c_str(),
                         started.error().c_str());
            status = 1;
            break;
        }
        (void)(*started)->ping_now();
        for (const auto& step : spec.value("timeline", Json::array()))
            steps.push_back(Step{step.value("atMs", std::int64_t{0}), instances.size(), step});
        instances.push_back(std::move(*started));
    }
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at_ms < b.at_ms; });
    const auto begin = std::chrono::steady_clock::now();
    for (const auto& step : steps) {
        if (status != 0)
            break;
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(step.at_ms));
        auto& instance = *instances[step.instance];
        if (step.action.contains("accounts")) {
            instance.set_accounts(step.action["accounts"]);
            (void)instance.ping_now();
        } else if (step.action.value("ping", false)) {
            (void)instance.ping_now();
        } else if (step.action.value("disconnect", false)) {
            instance.disconnect();
        }
    }
    if (status == 0)
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(scenario->value("durationMs", 60000)));
    for (const auto& instance : instances)
        for (const auto& envelope : instance->received())
            std::puts(Json{{"instanceId", instance->instance_id()}, {"envelope", envelope}}.dump().c_str());
    instances.clear();
    guard.reset();
    io.stop();
    io_thread.join();
    return status;
}
