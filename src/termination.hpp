// SIGINT, SIGTERM and SIGHUP end the process at once, silently, with exit status 255.
#pragma once

#include <expected>
#include <system_error>

namespace dalvane {

// Installs the handlers and starts the watcher thread. Fails when already installed or when the
// system refuses.
std::expected<void, std::error_code> install_termination_handler();

// Runs on the watcher thread after a signal, right before the process ends; it must be bounded.
// None by default.
void set_termination_hook(void (*hook)() noexcept);

}  // namespace dalvane
