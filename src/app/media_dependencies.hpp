#pragma once

#include "app/environment.hpp"
#include "commands/media_settings_commands.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The local tools media jobs need, probed one after another: Python, ffmpeg, ffprobe, Pillow and
// FunASR. Blocking (child processes).
namespace rudevezivi::app::media_dependencies {

struct Probes {
    std::function<environment::PythonStatus()> python;
    std::optional<std::string> path_variable;  // where ffmpeg and ffprobe are looked for
    std::optional<std::string> home;           // for the scripting home on PYTHONPATH
};
Probes default_probes();

std::vector<commands::DependencyStatus> check(const Probes& probes = default_probes());

}  // namespace rudevezivi::app::media_dependencies
