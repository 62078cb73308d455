#include "app/media_dependencies.hpp"

#include "app/process_run.hpp"
#include "services/session_constraints.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace rudevezivi::app::media_dependencies {
namespace {

using commands::DependencyStatus;
using services::session_constraints::process_msg;

struct Probe {
    bool ok = false;
    std::string text;  // the version on success, else the error
};

bool mentions(const std::string& text, std::string_view zh, std::string_view en) {
    return text.find(zh) != std::string::npos || text.find(en) != std::string::npos;
}

DependencyStatus row(std::string key, const Probe& probe, bool installable) {
    return DependencyStatus{std::move(key), probe.ok, probe.ok ? probe.text : std::string(),
                            probe.ok ? std::string() : probe.text, !probe.ok && installable};
}

std::optional<std::string> find_on_path(const std::string& program, const std::optional<std::string>& path_variable) {
    if (!path_variable)
        return std::nullopt;
    std::string_view rest = *path_variable;
    while (true) {
        auto cut = rest.find(':');
        std::string_view folder = rest.substr(0, cut);
        if (!folder.empty()) {
            auto candidate = std::filesystem::path(folder) / program;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
        if (cut == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(cut + 1);
    }
}

Probe probe_tool(const std::string& tool, const std::optional<std::string>& path_variable) {
    spdlog::debug("[ffmpeg] check_{}_available: probing '{} -version'", tool, tool);
    auto program = find_on_path(tool, path_variable);
    util::Result<ProcessOutput> output = program ? run_process(*program, {"-version"})
                                                 : util::Result<ProcessOutput>(util::fail(std::string("No such file or directory")));
    if (!output) {
        spdlog::warn("[ffmpeg] {} not found on PATH: {}", tool, output.error());
        return {false, process_msg(fmt::format("未找到 {}：{}。请安装 ffmpeg 或将其加入 PATH。", tool, output.error()),
                                   fmt::format("{} not found: {}. Install ffmpeg or add it to PATH.", tool, output.error()))};
    }
    if (output->exit_code != 0) {
        spdlog::warn("[ffmpeg] {} -version exited with status {}", tool, output->exit_code.value_or(-1));
        return {false, process_msg(fmt::format("{} -version 执行失败", tool), fmt::format("{} -version failed", tool))};
    }
    std::string text = util::to_valid_utf8(output->stdout_text);
    std::string first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r')
        first.pop_back();
    if (first.empty())
        first = tool;
    spdlog::debug("[ffmpeg] {} available: {}", tool, first);
    return {true, first};
}

// Runs `python -c code` with the scripting home in front of PYTHONPATH.
util::Result<ProcessOutput> run_python(const std::string& python, const std::string& code,
                                       const std::optional<std::string>& home) {
    std::vector<std::string> args;
    if (home) {
        std::string value = (std::filesystem::path(*home) / ".rudevezivi" / "hesprin").string();
        if (const char* existing = std::getenv("PYTHONPATH"); existing && *existing)
            value += std::string(":") + existing;
        args = {"PYTHONPATH=" + value, python, "-c", code};
        return run_process("/usr/bin/env", args);
    }
    return run_process(python, {"-c", code});
}

Probe probe_module(const std::optional<std::string>& python, const std::optional<std::string>& home, const std::string& code,
                   const std::function<std::string(const ProcessOutput&)>& missing) {
    auto output = run_python(*python, code, home);
    if (!output)
        return {false, process_msg(fmt::format("启动 Python 进程失败：{}", output.error()),
                                   fmt::format("Failed to start the Python process: {}", output.error()))};
    if (output->exit_code != 0)
        return {false, missing(*output)};
    return {true, std::string(util::trim(util::to_valid_utf8(output->stdout_text)))};
}

}  // namespace

Probes default_probes() {
    Probes probes;
    probes.python = [] { return environment::get_python_status(); };
    if (const char* path = std::getenv("PATH"))
        probes.path_variable = path;
    if (const char* home = std::getenv("HOME"); home && *home)
        probes.home = home;
    return probes;
}

std::vector<DependencyStatus> check(const Probes& probes) {
    spdlog::info("[media] check_media_dependencies: starting");
    std::vector<DependencyStatus> rows;
    auto python = probes.python();
    std::optional<std::string> interpreter;
    switch (python.kind) {
    case environment::PythonStatus::Kind::Ready:
        interpreter = python.path;
        rows.push_back({"python", true, fmt::format("{} ({})", python.version, python.path.value_or("")), "", false});
        break;
    case environment::PythonStatus::Kind::NotInstalled:
        rows.push_back({"python", false, "", process_msg("未安装 Python，可让 AI 帮你安装", "Python is not installed. Ask AI to help install it"), true});
        break;
    case environment::PythonStatus::Kind::VersionTooOld:
        rows.push_back({"python", false, python.version,
                        process_msg(fmt::format("Python 版本过低（当前 {}），需要 {} 或更高版本", python.version, "3.9"),
                                    fmt::format("Python version is too old (current {}); version {} or later is required",
                                                python.version, "3.9")),
                        true});
        break;
    }
    rows.push_back(row("ffmpeg", probe_tool("ffmpeg", probes.path_variable), true));
    rows.back().installable = !rows.back().ready && mentions(rows.back().install_hint, "未找到", "not found");
    rows.push_back(row("ffprobe", probe_tool("ffprobe", probes.path_variable), true));
    rows.back().installable = !rows.back().ready && mentions(rows.back().install_hint, "未找到", "not found");

    const Probe no_python{false, process_msg("Python 未就绪", "Python is not ready")};
    Probe pillow = no_python;
    if (interpreter) {
        auto again = probes.python();
        if (again.kind != environment::PythonStatus::Kind::Ready || !again.path)
            pillow = {false, process_msg("Python 环境未就绪", "Python is not ready")};
        else
            pillow = probe_module(again.path, probes.home, "import PIL; print(PIL.__version__)", [](const ProcessOutput&) {
                return process_msg("Pillow 未安装，点击安装按钮自动安装",
                                   "Pillow is not installed; click the install button to install it automatically");
            });
    }
    rows.push_back(row("pillow", pillow, true));
    rows.back().installable = !pillow.ok && mentions(pillow.text, "未安装", "not installed");

    Probe funasr = no_python;
    if (interpreter)
        funasr = probe_module(interpreter, probes.home, "import torch, funasr; print(funasr.__version__)",
                              [](const ProcessOutput& output) {
                                  if (output.stderr_text.find("No module named 'torch'") != std::string::npos)
                                      return process_msg("PyTorch 未安装", "PyTorch is not installed");
                                  return process_msg("FunASR 未安装", "FunASR is not installed");
                              });
    rows.push_back(row("funasr", funasr, true));
    rows.back().installable = !funasr.ok && mentions(funasr.text, "未安装", "not installed");

    bool all_ready = true;
    std::string keys;
    for (const auto& r : rows) {
        all_ready = all_ready && r.ready;
        keys += (keys.empty() ? "" : ", ") + r.key;
    }
    spdlog::info("[media] check_media_dependencies: done, {} items [{}], all_ready={}", rows.size(), keys, all_ready);
    return rows;
}

}  // namespace rudevezivi::app::media_dependencies
