// File: trov-agent/garage/launcher.hpp
// The launcher the agent uses: `garage` through PATH, started by the child-process layer.
#pragma once

#include <memory>

#include "platform/log/logger.hpp"
#include "trov-agent/garage/store.hpp"

namespace trov_agent::garage {

/// Starts the server in a process group that is killed when its handle is released or the agent
/// dies, its output passed on line by line to the agent's own streams (standard output through
/// `log`'s writer); runs the tool with its output captured and lets it finish when the caller stops
/// waiting.
std::unique_ptr<Launcher> process_launcher(platform::log::Logger log);

}  // namespace trov_agent::garage
