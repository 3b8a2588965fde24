// File: trov-agent/garage/launcher.hpp
// The launcher the agent uses: `garage` through PATH, started by the child-process layer.
#pragma once

#include <memory>

#include "trov-agent/garage/store.hpp"

namespace trov_agent::garage {

/// Starts the server with the agent's standard streams in a process group that is killed when its
/// handle is released or the agent dies; runs the tool with its output captured and lets it finish
/// when the caller stops waiting.
std::unique_ptr<Launcher> process_launcher();

}  // namespace trov_agent::garage
