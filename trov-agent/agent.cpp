#include "trov-agent/agent.hpp"

namespace trov_agent {

static_assert(trov_sync_api::TrovSyncApi<Agent>);

using platform::http::HttpError;

namespace {

/// The answer of an operation whose work is not in this agent yet: an internal error, so the
/// client sees only "Internal Server Error" and the log says what is missing.
HttpError not_implemented(std::string_view operation, std::string_view missing) {
  return HttpError::internal_error(std::string(operation) + " is not implemented yet: " +
                                   std::string(missing) + " is not part of this agent yet");
}

/// The frame of every REST operation not yet implemented: the environment check, then the
/// not-implemented answer.
template <class T>
HttpResult<T> checked_not_implemented(Agent::Rq& rqctx, std::string environment,
                                      std::string_view operation, std::string_view missing) {
  auto checked = rqctx.context->check_environment(environment, rqctx.log);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return std::unexpected(not_implemented(operation, missing));
}

/// A WebSocket operation whose session is not in this agent yet. A request for another
/// environment is dropped without any frame; otherwise the client gets a close frame (1011)
/// saying the session is not available.
SessionResult session_not_available(Agent::Rq rqctx, std::string environment, std::string operation,
                                    std::string session, platform::http::WebSocket ws) {
  auto checked = rqctx.context->check_environment(environment, rqctx.log);
  if (!checked) {
    ws.drop();
    co_return std::unexpected(std::move(checked).error());
  }
  // 1011: the server cannot fulfil the request. The reason stays within the 123 bytes a close
  // frame allows.
  co_await ws.close(1011, "the " + session + " session is not available on this agent yet");
  co_return std::unexpected(not_implemented(operation, "the " + session + " session"));
}

}  // namespace

HttpResult<v1::TreeManifest> Agent::generated_manifest(Rq& rqctx, EnvironmentPathParam path) {
  return checked_not_implemented<v1::TreeManifest>(rqctx, path.environment, "generated_manifest",
                                                   "the generated-file manifest");
}

HttpResult<Bytes> Agent::generated_file(Rq& rqctx, EnvironmentPathParam path,
                                        v1::GeneratedFileQuery) {
  return checked_not_implemented<Bytes>(rqctx, path.environment, "generated_file",
                                        "the generated-file reader");
}

SessionResult Agent::driver_build(Rq rqctx, EnvironmentPathParam path, v1::DriverBuildQuery,
                                  platform::http::WebSocket ws) {
  return session_not_available(std::move(rqctx), path.environment, "driver_build", "driver build",
                               std::move(ws));
}

SessionResult Agent::bench_session(Rq rqctx, EnvironmentPathParam path, v1::BenchQuery,
                                   platform::http::WebSocket ws) {
  return session_not_available(std::move(rqctx), path.environment, "bench_session", "testbench",
                               std::move(ws));
}

SessionResult Agent::vivado_session(Rq rqctx, EnvironmentPathParam path, v1::VivadoSessionQuery,
                                    platform::http::WebSocket ws) {
  return session_not_available(std::move(rqctx), path.environment, "vivado_session", "vivado",
                               std::move(ws));
}

std::expected<platform::http::ApiDescription<Context>, std::vector<platform::http::ApiError>>
agent_api_description() {
  return trov_sync_api::trov_sync_api_mod::api_description<Agent>();
}

std::expected<std::string, platform::http::ApiError> openapi_spec_text() {
  return trov_sync_api::openapi_spec_text<Agent>();
}

}  // namespace trov_agent
