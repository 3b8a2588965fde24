// File: trov-agent/agent.hpp
// `Agent`, the implementor of the API interface. Its operations run only for requests addressed to
// the environment this agent serves: the interface checks that before each REST operation, and
// after the upgrade of each WebSocket operation (dropping the connection without a frame on a
// mismatch), because the context serves one environment.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "trov-agent/context.hpp"
#include "trov-sync-api/api.hpp"

namespace trov_agent {

namespace v1 = trov_api_types_versions::v1;
using trov_sync_api::BlobPathParam;
using trov_sync_api::BodyStream;
using trov_sync_api::Bytes;
using trov_sync_api::EnvironmentPathParam;
using trov_sync_api::FileBody;
using trov_sync_api::HttpResult;
using trov_sync_api::NoContent;
using trov_sync_api::SessionResult;

/// The agent's implementation of `trov_sync_api::TrovSyncApi`.
struct Agent {
  using Context = trov_agent::Context;
  using Rq = platform::http::RequestContext<Context>;

  static HttpResult<v1::SyncPlan> sync_plan(Rq& rqctx, EnvironmentPathParam path,
                                            v1::TreeManifest manifest);
  /// Takes the body as it arrives, hashing and storing each piece: a blob is never held whole.
  static HttpResult<NoContent> sync_blob(Rq& rqctx, BlobPathParam path, BodyStream body);
  static HttpResult<v1::CommitResult> sync_commit(Rq& rqctx, EnvironmentPathParam path,
                                                  v1::TreeManifest manifest);
  static HttpResult<v1::CommitResult> sync_clear(Rq& rqctx, EnvironmentPathParam path);
  static HttpResult<NoContent> put_credentials(Rq& rqctx, EnvironmentPathParam path,
                                               v1::Credentials credentials);
  static HttpResult<v1::CleanResult> clean_build_output(Rq& rqctx, EnvironmentPathParam path);
  static HttpResult<v1::S3Credentials> get_artifact_target(Rq& rqctx, EnvironmentPathParam path);
  static HttpResult<v1::TreeManifest> generated_manifest(Rq& rqctx, EnvironmentPathParam path);
  /// Sends the file from its descriptor as the client takes it: a file is never held whole.
  static HttpResult<FileBody> generated_file(Rq& rqctx, EnvironmentPathParam path,
                                             v1::GeneratedFileQuery query);
  static HttpResult<v1::S3Credentials> get_object_store(Rq& rqctx, EnvironmentPathParam path,
                                                        v1::ObjectStoreQuery query);
  static HttpResult<NoContent> put_artifact_target(Rq& rqctx, EnvironmentPathParam path,
                                                   v1::S3Credentials target);
  static SessionResult driver_build(Rq rqctx, EnvironmentPathParam path, v1::DriverBuildQuery query,
                                    platform::http::WebSocket ws);
  static SessionResult bench_session(Rq rqctx, EnvironmentPathParam path, v1::BenchQuery query,
                                     platform::http::WebSocket ws);
  static SessionResult vivado_session(Rq rqctx, EnvironmentPathParam path,
                                      v1::VivadoSessionQuery query, platform::http::WebSocket ws);
};

/// The root a session works in and hands its children, once `Context::open_tree` has found the
/// directory standing at it without following a link. A refusal sends the client the session's
/// `fatal` event with the refusal's text (`fatal_event` writes it), closes the connection with the
/// status 1011 and that text (cut to what a close frame holds) as its reason, and is answered.
boost::asio::awaitable<std::expected<std::filesystem::path, platform::http::HttpError>>
session_root(const Agent::Rq& rqctx, platform::http::WebSocket& ws,
             std::function<std::string(std::string)> fatal_event);

/// The API description the server routes by, or every registration error met.
std::expected<platform::http::ApiDescription<Context>, std::vector<platform::http::ApiError>>
agent_api_description();

/// The OpenAPI document `emit-spec` prints: pretty JSON, two-space indent, one trailing newline;
/// or the registration errors joined by "; ".
std::expected<std::string, platform::http::ApiError> openapi_spec_text();

}  // namespace trov_agent
