#pragma once

#include "app/dispatcher.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

#include <memory>

namespace rudevezivi::app {

// The application as the shell sees it: set-up steps, command dispatch, close handling, menus
// and run events.
class Application final : public shell::ShellHost {
public:
    Application(shell::AppHandle& app, std::unique_ptr<Dispatcher> dispatcher)
        : app_(app), dispatcher_(std::move(dispatcher)) {}

    util::Result<void> on_setup() override;
    bool on_command(shell::InvokeCall& call) override { return dispatcher_->dispatch(call); }
    bool on_close_requested(std::string_view label) override;
    void on_menu_event(std::string_view id) override;
    void on_run_event(shell::RunEvent event) override;

    Dispatcher& dispatcher() { return *dispatcher_; }

private:
    // Starts the local bridge from the saved settings and installs the settings page's bridge hooks.
    void start_local_bridge();
    void stop_local_bridge();
    shell::AppHandle& app_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

// Every handler the application has: the shell commands and each feature's commands.
commands::CommandRegistry build_command_registry();
// The features' register functions found at build time (generated).
void register_feature_commands(commands::CommandRegistry& registry);

// Starts the prompt-template sync: first after `first_delay`, then `period` after each run ends.
void start_prompt_template_sync(shell::AppHandle& app, std::chrono::seconds first_delay, std::chrono::seconds period);

// The process entry: command line, logging, lock, states, context, shell. Returns the exit code.
int run_application(int argc, char** argv);

}  // namespace rudevezivi::app
