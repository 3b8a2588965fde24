// File: trov-agent/agent.cpp
// The generated-file operations, the Vivado session's operation, and the agent's API description.
#include "trov-agent/agent.hpp"

#include <functional>

#include "platform/async/blocking.hpp"
#include "trov-agent/error.hpp"
#include "trov-agent/generated/generated.hpp"
#include "trov-remote/channel.hpp"
#include "trov-remote/vivado.hpp"

namespace trov_agent {

static_assert(trov_sync_api::TrovSyncApi<Agent>);
// Every operation runs behind the interface's environment check.
static_assert(trov_sync_api::ServesOneEnvironment<Context>);

using platform::http::HttpError;

namespace {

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

std::function<std::expected<generated::OpenedFile, generated::GeneratedError>()> open_job(
    std::filesystem::path root, std::string path) {
  return [root = std::move(root), path = std::move(path)] { return generated::open(root, path); };
}

}  // namespace

HttpResult<v1::TreeManifest> Agent::generated_manifest(Rq& rqctx, EnvironmentPathParam) {
  // Writing the stubs and hashing every generated file is long work: it runs on the blocking pool,
  // never on the connection's loop.
  // The stubs are written, and the files read, in the directory standing at the root now.
  if (auto tree = rqctx.context->open_tree(rqctx.log); !tree)
    co_return std::unexpected(std::move(tree).error());
  auto listed = co_await platform::async::run_blocking(manifest_job(rqctx.context->root));
  rqctx.log.info("reporting generated ip",
                 {{"files", listed.second.size()}, {"stubs_written", listed.first}});
  co_return v1::TreeManifest{.entries = std::move(listed.second)};
}

HttpResult<FileBody> Agent::generated_file(Rq& rqctx, EnvironmentPathParam,
                                           v1::GeneratedFileQuery query) {
  // Opening walks the path below the root: the pool's work. The bytes are then read piece by piece
  // as the answer goes out.
  if (auto tree = rqctx.context->open_tree(rqctx.log); !tree)
    co_return std::unexpected(std::move(tree).error());
  auto opened = co_await platform::async::run_blocking(open_job(rqctx.context->root, query.path));
  if (!opened) {
    rqctx.log.warning("refusing a generated file",
                      {{"error", platform::report(opened.error())}, {"path", query.path}});
    co_return std::unexpected(error::generated_error(std::move(opened).error()));
  }
  co_return FileBody{.fd = std::make_shared<platform::fs::Fd>(std::move(opened->fd)),
                     .size = opened->size};
}

SessionResult Agent::vivado_session(Rq rqctx, EnvironmentPathParam, v1::VivadoSessionQuery query,
                                    platform::http::WebSocket ws) {
  std::function<std::string(std::string)> fatal = [](std::string reason) {
    return trov_remote::event_text(trov_remote::protocol::SessionEvent::fatal(std::move(reason)));
  };
  auto opened = co_await session_root(rqctx, ws, std::move(fatal));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const std::filesystem::path root = std::move(*opened);
  rqctx.log.info("starting a vivado session", {{"variant", query.variant.value_or("-")},
                                               {"part", query.part.value_or("-")},
                                               {"root", root}});
  trov_remote::protocol::SessionParams params{query.variant, query.part, query.verbose,
                                              query.info_with_stack};
  std::function<void(std::string_view)> warn = [log = rqctx.log](std::string_view text) {
    log.warning(text);
  };
  auto ended =
      co_await trov_remote::session::serve(std::move(ws), root, std::move(params), std::move(warn));
  if (!ended) {
    const std::string error = platform::report(ended.error());
    rqctx.log.error("vivado session failed", {{"error", error}});
    co_return std::unexpected(HttpError::internal_error(error));
  }
  rqctx.log.info("vivado session finished");
  co_return std::expected<void, HttpError>{};
}

std::expected<platform::http::ApiDescription<Context>, std::vector<platform::http::ApiError>>
agent_api_description() {
  return trov_sync_api::trov_sync_api_mod::api_description<Agent>();
}

std::expected<std::string, platform::http::ApiError> openapi_spec_text() {
  return trov_sync_api::openapi_spec_text<Agent>();
}

}  // namespace trov_agent
