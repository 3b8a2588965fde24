// File: trov-agent/credential_handlers.cpp
// The handlers that keep what the provisioning service tells an instance: the git credentials
// (written as a `.netrc`) and the artifact target (remembered on disk and announced on the watch
// channel); and the object-store key, which only an instance running the store hands out.
#include <utility>

#include "platform/fs/url.hpp"
#include "trov-agent/agent.hpp"
#include "trov-agent/artifacts.hpp"
#include "trov-agent/error.hpp"
#include "trov-agent/netrc.hpp"

namespace trov_agent {

using platform::http::HttpError;

HttpResult<NoContent> Agent::put_credentials(Rq& rqctx, EnvironmentPathParam,
                                             v1::Credentials credentials) {
  const Context& context = *rqctx.context;
  auto written = netrc::write(context.netrc, credentials);
  if (!written) {
    rqctx.log.error("cannot write the credentials file",
                    {{"error", platform::report(written.error())}, {"path", context.netrc}});
    co_return std::unexpected(error::netrc_error(std::move(written).error()));
  }
  // The user only: the token is a secret and never logged.
  rqctx.log.info("credentials in place", {{"path", context.netrc}, {"user", credentials.user}});
  co_return NoContent{};
}

HttpResult<v1::S3Credentials> Agent::get_artifact_target(Rq& rqctx, EnvironmentPathParam) {
  const Context& context = *rqctx.context;
  ArtifactTarget target = context.artifact_target.current();
  if (!target) {
    co_return std::unexpected(
        HttpError::not_found("this instance has not been told where its artifacts go"));
  }
  co_return std::move(*target);
}

HttpResult<v1::S3Credentials> Agent::get_object_store(Rq& rqctx, EnvironmentPathParam,
                                                      v1::ObjectStoreQuery query) {
  const Context& context = *rqctx.context;
  if (!context.object_store) {
    rqctx.log.warning("asked for an object store this instance does not run");
    co_return std::unexpected(HttpError::not_found(
        "this instance does not run an object store; the artifact instance does"));
  }
  const std::string kind(v1::to_string(query.kind.value_or(v1::TargetKind::Vivado)));
  const auto bucket = context.object_store->buckets.find(kind);
  if (bucket == context.object_store->buckets.end()) {
    rqctx.log.warning("asked for a bucket that does not exist", {{"kind", kind}});
    co_return std::unexpected(HttpError::not_found("this store has no bucket for '" + kind + "'"));
  }
  rqctx.log.info("handing out the object store key", {{"bucket", bucket->second}});
  // Every other member as minted, `endpoint` empty included: the receiver composes it from `port`
  // and the address it reaches this instance at.
  v1::S3Credentials credentials = context.object_store->credentials;
  credentials.bucket = bucket->second;
  co_return credentials;
}

HttpResult<NoContent> Agent::put_artifact_target(Rq& rqctx, EnvironmentPathParam,
                                                 v1::S3Credentials target) {
  Context& context = *rqctx.context;
  // Its members reach the signed requests of every upload: a target that could change what those
  // requests say, or where they go, is refused before anything is kept.
  if (auto refusal = artifacts::target_refusal(target)) {
    rqctx.log.warning("refusing an artifact target", {{"error", *refusal}});
    co_return std::unexpected(HttpError::bad_request(std::move(*refusal)));
  }
  // An endpoint may carry user information (a password); the log shows it without.
  const std::string endpoint = platform::fs::url_without_userinfo(target.endpoint);
  const std::string bucket = target.bucket;
  auto remembered = co_await context.artifact_target.put(std::move(target));
  if (!remembered) {
    rqctx.log.error("cannot remember the artifact target",
                    {{"error", platform::report(remembered.error())},
                     {"path", context.artifact_target.file()}});
    co_return std::unexpected(HttpError::internal_error(remembered.error().message()));
  }
  rqctx.log.info("artifacts now go to a store", {{"endpoint", endpoint}, {"bucket", bucket}});
  co_return NoContent{};
}

}  // namespace trov_agent
