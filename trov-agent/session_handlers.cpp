// File: trov-agent/session_handlers.cpp
// The WebSocket sessions' operations: each logs its start and end on the request's logger and
// runs its session from trov-remote on the upgraded connection.
#include <boost/algorithm/string/join.hpp>
#include <thread>

#include "platform/process/processors.hpp"
#include "platform/text/unicode.hpp"
#include "trov-agent/agent.hpp"
#include "trov-agent/artifacts/upload.hpp"
#include "trov-remote/bench.hpp"
#include "trov-remote/driver.hpp"

namespace trov_agent {

namespace {

boost::asio::awaitable<std::uint64_t> nothing_stored() { co_return 0; }

/// Where the driver's products go: the artifact target read when the session started, or nowhere
/// (with a warning) when this instance has none.
trov_remote::driver::Deliver delivery(platform::log::Logger log, std::filesystem::path root,
                                      ArtifactTarget target) {
  return [log = std::move(log), root = std::move(root), target = std::move(target)](
             std::vector<std::filesystem::path> paths) -> boost::asio::awaitable<std::uint64_t> {
    if (!target) {
      log.warning(
          "nowhere to put the driver's artifacts; this instance has not been told where its "
          "store is");
      return nothing_stored();
    }
    return artifacts::upload_all(log, *target, root, std::move(paths));
  };
}

// A close frame's reason holds at most 123 bytes; a longer text is cut at a character's start.
std::string close_reason(std::string text) {
  text.resize(platform::text::utf8_prefix_length(text, 123));
  return text;
}

}  // namespace

boost::asio::awaitable<std::expected<std::filesystem::path, platform::http::HttpError>>
session_root(const Agent::Rq& rqctx, platform::http::WebSocket& ws,
             std::function<std::string(std::string)> fatal_event) {
  auto tree = rqctx.context->open_tree(rqctx.log);
  if (!tree) {
    // The client hears why as every session's failure is told, in the session's `fatal` event;
    // then 1011 (the server cannot do what was asked), with the reason as far as it fits.
    const std::string& reason = tree.error().external_message;
    (void)co_await ws.send_text(fatal_event(reason));
    (void)co_await ws.close(1011, close_reason(reason));
    co_return std::unexpected(std::move(tree).error());
  }
  co_return rqctx.context->root;
}

SessionResult Agent::driver_build(Rq rqctx, EnvironmentPathParam, v1::DriverBuildQuery query,
                                  platform::http::WebSocket ws) {
  trov_remote::driver::BuildParams params{query.arguments(), query.release};
  std::function<std::string(std::string)> fatal = [](std::string reason) {
    return trov_remote::event_text(trov_remote::driver::DriverEvent::fatal(std::move(reason)));
  };
  auto opened = co_await session_root(rqctx, ws, std::move(fatal));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const std::filesystem::path root = std::move(*opened);
  rqctx.log.info("building the driver", {{"args", boost::algorithm::join(params.args, " ")},
                                         {"release", params.release},
                                         {"root", root}});
  // Read once: a target set while the build runs is for the next session.
  auto deliver = delivery(rqctx.log, root, rqctx.context->artifact_target.current());
  auto produced = co_await trov_remote::driver::serve(std::move(ws), root, std::move(params),
                                                      std::move(deliver));
  rqctx.log.info("driver build finished", {{"artifacts", produced.size()}});
  co_return std::expected<void, platform::http::HttpError>{};
}

SessionResult Agent::bench_session(Rq rqctx, EnvironmentPathParam, v1::BenchQuery query,
                                   platform::http::WebSocket ws) {
  trov_bench::Request request;
  // More benches at once than the processors this agent may use only makes each slower (and a
  // huge request would start every bench at once): a requested concurrency is capped there.
  const unsigned processors = platform::process::usable_processors();
  request.concurrency =
      query.concurrency ? std::min<std::uint32_t>(*query.concurrency, processors) : processors;
  request.standard = query.standard.value_or("2019");
  request.filter = query.filter;
  request.ignore = query.ignored();
  std::function<std::string(std::string)> fatal = [](std::string reason) {
    return trov_remote::event_text(trov_remote::bench::fatal_event(std::move(reason)));
  };
  auto opened = co_await session_root(rqctx, ws, std::move(fatal));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const std::filesystem::path root = std::move(*opened);
  rqctx.log.info("running testbenches", {{"concurrency", request.concurrency},
                                         {"filter", query.filter.value_or("-")},
                                         {"root", root}});
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    co_return std::unexpected(platform::http::HttpError::internal_error(
        "finding the agent's own executable: " + platform::system_error_text(error)));
  }
  // The children run in the root, which serve made absolute and canonical at start-up.
  auto factory = trov_bench::bench_one_factory(executable, root, request.standard);
  co_await trov_remote::bench::serve(std::move(ws), root, std::move(request), std::move(factory));
  rqctx.log.info("testbenches finished");
  co_return std::expected<void, platform::http::HttpError>{};
}

}  // namespace trov_agent
