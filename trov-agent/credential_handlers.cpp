// File: trov-agent/credential_handlers.cpp
// The handlers that keep what the provisioning service tells an instance: the git credentials
// (written as a `.netrc`) and the artifact target (remembered on disk and announced on the watch
// channel); and the object-store key, which only an instance running the store hands out.
#include <utility>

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
                                                      v1::ObjectStoreQuery) {
  const Context& context = *rqctx.context;
  if (!context.object_store) {
    rqctx.log.warning("asked for an object store this instance does not run");
    co_return std::unexpected(HttpError::not_found(
        "this instance does not run an object store; the artifact instance does"));
  }
  co_return std::unexpected(
      HttpError::internal_error("get_object_store is not implemented yet: the object store's key "
                                "is not part of this agent yet"));
}

HttpResult<NoContent> Agent::put_artifact_target(Rq& rqctx, EnvironmentPathParam,
                                                 v1::S3Credentials target) {
  Context& context = *rqctx.context;
  const std::string endpoint = target.endpoint;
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
