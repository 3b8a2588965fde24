// File: trov-agent/sync_handlers.cpp
// The five handlers of source synchronization: plan, blob upload, commit, clear and build-output
// removal. Each calls the synchronization engine, writes one record for the outcome and answers
// (the environment was checked before they run). Work on the whole tree (the scan of a plan,
// commit, clear, build-output removal) runs on the blocking pool, so that the event loop goes on
// serving its other connections meanwhile; a blob is hashed and stored piece by piece on the loop,
// as it arrives. Commit, clear and build-output removal hold the context's lock, so they never
// overlap one another; plan and blob upload never wait for it.
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/async/memory.hpp"
#include "tree-sync/tree.hpp"
#include "trov-agent/agent.hpp"
#include "trov-agent/error.hpp"

namespace trov_agent {

// The work handed to the blocking pool captures by reference: the handler's frame outlives it,
// and g++ 12 destroys twice a lambda in a co_await's operand that captures a record by value.
using platform::async::run_blocking;

namespace {

// A manifest of this many entries (about a megabyte of JSON) leaves enough freed memory behind to
// be worth handing back to the system once it has been used.
constexpr std::size_t kLargeManifest = 8192;

// Each entry a commit removed to make room although the scan leaves it out (an ignored file, a
// link) is logged, since no later scan would show it was ever there. Made outside the coroutine:
// g++ 12 mishandles lambdas with captures built inside one.
trov_sync::tree::MadeRoom log_made_room(const platform::log::Logger& log) {
  return [log](const std::string& path) {
    log.warning("removed to make room for the manifest", {{"path", path}});
  };
}

}  // namespace

HttpResult<v1::SyncPlan> Agent::sync_plan(Rq& rqctx, EnvironmentPathParam,
                                          v1::TreeManifest manifest) {
  const Context& context = *rqctx.context;
  const std::size_t wanted = manifest.entries.size();
  auto tree = context.open_tree(rqctx.log);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  auto missing = co_await run_blocking([&] {
    auto lacking = trov_sync::tree::missing(*tree, context.store, manifest);
    // The manifest is released as soon as it has been used, and a large one's memory handed back,
    // so that a burst of large plans does not leave the agent at their peak.
    std::vector<v1::FileEntry>().swap(manifest.entries);
    if (wanted >= kLargeManifest) platform::async::release_freed_memory();
    return lacking;
  });
  if (!missing) {
    rqctx.log.error("cannot work out what is missing",
                    {{"error", platform::report(missing.error())}});
    co_return std::unexpected(error::apply_error(std::move(missing).error()));
  }
  rqctx.log.info("planned a sync", {{"missing", missing->size()}, {"wanted", wanted}});
  co_return v1::SyncPlan{std::move(*missing)};
}

HttpResult<NoContent> Agent::sync_blob(Rq& rqctx, BlobPathParam path, BodyStream body) {
  const Context& context = *rqctx.context;
  // Each piece is hashed and written as it arrives, so a blob is never held in memory whole. The
  // upload answers as a store of the whole body would: a digest mismatch before any write failure.
  auto upload = context.store.deliver(path.digest);
  while (true) {
    auto piece = co_await body.next();
    // A body the framework refuses (or a client that went away) is the framework's to answer;
    // dropping the upload leaves nothing behind.
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (piece->empty()) break;
    // A write failure is answered once the whole body has been hashed.
    (void)upload.append(*piece);
  }
  auto stored = upload.finish();
  if (!stored) {
    rqctx.log.error("rejected delivered content",
                    {{"error", platform::report(stored.error())}, {"digest", path.digest.text()}});
    co_return std::unexpected(error::store_error(std::move(stored).error()));
  }
  co_return NoContent{};
}

HttpResult<v1::CommitResult> Agent::sync_commit(Rq& rqctx, EnvironmentPathParam,
                                                v1::TreeManifest manifest) {
  Context& context = *rqctx.context;
  auto guard = co_await context.lock.lock();
  if (!guard) co_return std::unexpected(error::lock_error(guard.error()));
  auto tree = context.open_tree(rqctx.log);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  const trov_sync::tree::MadeRoom made_room = log_made_room(rqctx.log);
  auto result = co_await run_blocking([&] {
    // The commit takes the manifest and releases it when done; a large one's memory (and the
    // commit's own) is then handed back to the system.
    const bool large = manifest.entries.size() >= kLargeManifest;
    auto applied = trov_sync::tree::apply(*tree, context.store, std::move(manifest), made_room);
    if (large) platform::async::release_freed_memory();
    return applied;
  });
  if (!result) {
    rqctx.log.error("cannot make the tree match",
                    {{"error", platform::report(result.error())}, {"root", context.root}});
    co_return std::unexpected(error::apply_error(std::move(result).error()));
  }
  rqctx.log.info("tree synchronized", {{"created", result->created},
                                       {"updated", result->updated},
                                       {"deleted", result->deleted},
                                       {"unchanged", result->unchanged}});
  co_return *result;
}

HttpResult<v1::CommitResult> Agent::sync_clear(Rq& rqctx, EnvironmentPathParam) {
  Context& context = *rqctx.context;
  auto guard = co_await context.lock.lock();
  if (!guard) co_return std::unexpected(error::lock_error(guard.error()));
  auto tree = context.open_tree(rqctx.log);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  auto result = co_await run_blocking([&] { return trov_sync::tree::clear(*tree, context.store); });
  if (!result) {
    rqctx.log.error("cannot clear the tree",
                    {{"error", platform::report(result.error())}, {"root", context.root}});
    co_return std::unexpected(error::apply_error(std::move(result).error()));
  }
  rqctx.log.info("tree cleared", {{"deleted", result->deleted}});
  co_return *result;
}

HttpResult<v1::CleanResult> Agent::clean_build_output(Rq& rqctx, EnvironmentPathParam) {
  Context& context = *rqctx.context;
  auto guard = co_await context.lock.lock();
  if (!guard) co_return std::unexpected(error::lock_error(guard.error()));
  auto tree = context.open_tree(rqctx.log);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  auto result = co_await run_blocking([&] { return trov_sync::tree::clean(*tree); });
  if (!result) {
    rqctx.log.error("cannot remove the build output",
                    {{"error", platform::report(result.error())}, {"root", context.root}});
    co_return std::unexpected(error::apply_error(std::move(result).error()));
  }
  rqctx.log.info("build output removed", {{"bytes", result->bytes}, {"existed", result->existed}});
  co_return *result;
}

}  // namespace trov_agent
