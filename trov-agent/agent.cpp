// File: trov-agent/agent.cpp
// The operations whose work is not in this agent yet, and the agent's API description.
#include "trov-agent/agent.hpp"

#include <functional>

#include "platform/async/blocking.hpp"
#include "trov-agent/error.hpp"
#include "trov-agent/generated/generated.hpp"

namespace trov_agent {

static_assert(trov_sync_api::TrovSyncApi<Agent>);
// Every operation runs behind the interface's environment check.
static_assert(trov_sync_api::ServesOneEnvironment<Context>);

using platform::http::HttpError;

namespace {

/// The answer of an operation whose work is not in this agent yet: an internal error, so the
/// client sees only "Internal Server Error" and the log says what is missing.
HttpError not_implemented(std::string_view operation, std::string_view missing) {
  return HttpError::internal_error(std::string(operation) + " is not implemented yet: " +
                                   std::string(missing) + " is not part of this agent yet");
}

/// A WebSocket operation whose session is not in this agent yet: the client gets a close frame
/// (1011) saying the session is not available.
SessionResult session_not_available(std::string operation, std::string session,
                                    platform::http::WebSocket ws) {
  // 1011: the server cannot fulfil the request. The reason stays within the 123 bytes a close
  // frame allows.
  co_await ws.close(1011, "the " + session + " session is not available on this agent yet");
  co_return std::unexpected(not_implemented(operation, "the " + session + " session"));
}

// The blocking jobs are made outside the coroutines: g++ 12 mishandles lambdas with captures
// built inside them.

/// The stubs written and the listing, for the blocking pool.
std::function<std::pair<std::uint64_t, std::vector<v1::FileEntry>>()> manifest_job(
    std::filesystem::path root) {
  return [root = std::move(root)] {
    const std::uint64_t stubs = generated::prepare(root);
    return std::pair(stubs, generated::manifest(root));
  };
}

std::function<std::expected<std::string, generated::GeneratedError>()> read_job(
    std::filesystem::path root, std::string path) {
  return [root = std::move(root), path = std::move(path)] { return generated::read(root, path); };
}

}  // namespace

HttpResult<v1::TreeManifest> Agent::generated_manifest(Rq& rqctx, EnvironmentPathParam) {
  // Writing the stubs and hashing every generated file is long work: it runs on the blocking pool,
  // never on the connection's loop.
  auto listed = co_await platform::async::run_blocking(manifest_job(rqctx.context->root));
  rqctx.log.info("reporting generated ip",
                 {{"files", listed.second.size()}, {"stubs_written", listed.first}});
  co_return v1::TreeManifest{.entries = std::move(listed.second)};
}

HttpResult<Bytes> Agent::generated_file(Rq& rqctx, EnvironmentPathParam,
                                        v1::GeneratedFileQuery query) {
  auto content = co_await platform::async::run_blocking(read_job(rqctx.context->root, query.path));
  if (!content) {
    rqctx.log.warning("refusing a generated file",
                      {{"error", platform::report(content.error())}, {"path", query.path}});
    co_return std::unexpected(error::generated_error(std::move(content).error()));
  }
  co_return std::move(*content);
}

SessionResult Agent::vivado_session(Rq, EnvironmentPathParam, v1::VivadoSessionQuery,
                                    platform::http::WebSocket ws) {
  return session_not_available("vivado_session", "vivado", std::move(ws));
}

std::expected<platform::http::ApiDescription<Context>, std::vector<platform::http::ApiError>>
agent_api_description() {
  return trov_sync_api::trov_sync_api_mod::api_description<Agent>();
}

std::expected<std::string, platform::http::ApiError> openapi_spec_text() {
  return trov_sync_api::openapi_spec_text<Agent>();
}

}  // namespace trov_agent
