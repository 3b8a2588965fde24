// File: trov-agent/serve.cpp
#include "trov-agent/serve.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/async/blocking.hpp"
#include "platform/async/memory.hpp"
#include "platform/base/error.hpp"
#include "platform/http/server.hpp"
#include "platform/http/websocket.hpp"
#include "platform/process/process.hpp"
#include "trov-agent/agent.hpp"
#include "trov-agent/artifacts.hpp"
#include "trov-agent/artifacts/loop.hpp"
#include "trov-agent/garage/launcher.hpp"
#include "trov-agent/identity.hpp"
#include "trov-core/error.hpp"
#include "trov-core/standard.hpp"
#include "trov-lib/sim/plot.hpp"
#include "trov-lib/testbench_run.hpp"
#include "trov-remote/channel.hpp"

namespace trov_agent {

namespace asio = boost::asio;
using platform::log::Logger;

void exit_after_log(const Logger& log, int status) {
  log.flush();
  std::fflush(stdout);
  // An agent that cannot go on ends what its run started and leaves nothing of the run on the
  // machine: no child, no control group, no record (the process is leaving: a wait here holds up
  // nobody).
  platform::process::end_run_children(std::chrono::milliseconds(0));
  // The worker threads are still running: leave without destructors that could race with them.
  std::_Exit(status);
}

void fail_expectation(std::string_view message, std::string_view cause) {
  std::fflush(stdout);
  std::fputs(fmt::format("{}: {}\n", message, cause).c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

asio::awaitable<std::expected<garage::Store, garage::GarageError>> start_object_store(
    const ServerArgs& args, const std::string& environment, const Logger& log,
    garage::Launcher& launcher) {
  garage::Settings settings{.root = args.garage_dir,
                            .capacity = args.garage_capacity,
                            .s3_port = args.s3_port,
                            .admin_port = args.garage_admin_port,
                            .rpc_port = args.garage_rpc_port};
  co_return co_await garage::start(std::move(settings), environment, log, launcher);
}

std::expected<ArtifactTarget, artifacts::ArtifactError> recall_artifact_target(
    const std::filesystem::path& file) {
  return artifacts::recall(file);
}

void start_artifact_uploads(asio::any_io_executor executor, std::filesystem::path root,
                            platform::async::WatchReceiver<ArtifactTarget> target, Logger log) {
  asio::co_spawn(executor,
                 artifacts::synchronize(std::move(root), std::move(target), std::move(log)),
                 asio::detached);
}

std::filesystem::path children_record(std::filesystem::path store) {
  // A trailing slash names the same directory.
  while (store.has_relative_path() && store.filename().empty()) store = store.parent_path();
  return store.parent_path() / (store.filename().string() + ".children");
}

/// Raises the soft limit on open descriptors to the hard limit. Every connection, open file and
/// child pipe takes one, and the common soft limit of 1,024 lets a thousand idle clients stop the
/// agent from serving anyone; the hard limit is what the machine's owner allows. Failing to raise
/// it is not fatal: the agent serves with what it has.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

/// How long the agent's children have to end what they started themselves once the agent stops
/// (cargo its build scripts, bench-one its simulation) before everything left is killed.
constexpr std::chrono::seconds kStopGrace{3};
/// How long a stopping agent waits for its sessions to close once their children have ended.
constexpr std::chrono::seconds kSessionsClose{5};

/// "SIGTERM" for SIGTERM.
std::string signal_name(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name != nullptr ? std::string("SIG") + name : std::to_string(sig);
}

/// A stop asked for by a signal: the signal, once one came, and the server to stop.
struct StopRequest {
  int signal = 0;
  std::weak_ptr<platform::http::Server> server;
};

/// On the first SIGTERM or SIGINT: logs why the agent stops, stops the server and tells the
/// sessions, after which `serve` ends everything. On a second: ends the run's children at once, and
/// the agent of that signal.
void watch_for_stop(asio::any_io_executor executor, std::shared_ptr<StopRequest> stop, Logger log) {
  auto signals = std::make_shared<asio::signal_set>(executor, SIGTERM, SIGINT);
  signals->async_wait([signals, stop, log](const boost::system::error_code& error, int sig) {
    if (error) return;
    // Before anything reacts to the stop (the server's connections, the sessions): a session that
    // ends now must leave its child's group to the stop's grace.
    platform::process::begin_ending_run_children();
    stop->signal = sig;
    log.info("stopping the agent", {{"signal", signal_name(sig)}});
    if (auto server = stop->server.lock()) server->stop();
    // Every session, idle or busy, tells its client that the agent stops and closes, while its
    // children are given their time to end.
    trov_remote::stop_sessions();
    signals->async_wait([signals, log](const boost::system::error_code& again, int second) {
      if (again) return;
      platform::process::end_run_children_at_once();
      log.info("agent stopped", {{"signal", signal_name(second)}});
      log.flush();
      platform::process::end_as_signalled(second);
    });
  });
}

/// Ends everything the run started, then gives the sessions, whose children have ended, a moment
/// to close with their clients as they do when a session ends.
asio::awaitable<void> stop_serving() {
  auto end_children = [] { return platform::process::end_run_children(kStopGrace); };
  co_await platform::async::run_blocking(end_children);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + kSessionsClose;
  while (platform::http::WebSocket::held() > 0 && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> serve(ServerArgs args, std::vector<asio::any_io_executor> workers) {
  raise_descriptor_limit();
  // Large manifests are parsed on every event loop's thread; what they took must go back to the
  // system once they are released, or a burst of them would leave the agent at its peak.
  platform::async::return_freed_memory_promptly();
  // The logger comes first, so that every later failure can be reported.
  auto drain = std::make_shared<platform::log::Drain>(
      platform::log::fd_sink(STDOUT_FILENO),
      platform::log::Format{.name = std::string(log_name),
                            .hostname = platform::log::current_hostname(),
                            .pid = static_cast<std::uint64_t>(::getpid()),
                            .clock = {},
                            .utc_offset = {}});
  const Logger root(drain);

  // Identity: the options win; the host name fills in what they leave open.
  const std::optional<Identity> identity = identity_from_hostname();
  std::string environment;
  if (args.environment) {
    environment = *args.environment;
  } else if (identity) {
    environment = identity->environment;
  } else {
    root.error("cannot tell which environment this is",
               {{"detail",
                 "this machine is not named `<kind>-<environment>`, which is how trov-svc names an "
                 "environment's instances. Pass --environment to run an agent somewhere else."}});
    exit_after_log(root, 1);
  }
  const std::string kind_name = args.kind ? *args.kind : identity ? identity->kind : "vivado";
  const InstanceKind kind = instance_kind(kind_name);

  // From here on every record says which instance of which environment wrote it.
  const Logger log = root.child({{"kind", kind_name}, {"environment", environment}});
  log.use_for_drop_reports();
  if (!args.environment && !args.kind) log.info("took this instance's identity from its hostname");

  // Directories; the store is not attempted when the root fails.
  for (const std::filesystem::path& directory : {args.root, args.store}) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (!error && !std::filesystem::is_directory(directory, error)) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
      log.error("cannot create a directory the agent needs",
                {{"error", platform::system_error_text(error)}, {"path", directory}});
      exit_after_log(log, 1);
    }
  }

  // From here on the root is compared with the paths cargo, the file searches and the children
  // report, which are absolute and free of links: it is kept in that form, once.
  args.root = canonical_root(args.root);
  // The root must be a directory to start; each request then opens what stands at this path when
  // it starts, following no link (Context::open_tree).
  if (const auto tree = trov_sync::scan::Root::open(args.root.string()); !tree) {
    log.error("cannot open a directory the agent needs",
              {{"error", platform::system_error_text(tree.error())}, {"path", args.root}});
    exit_after_log(log, 1);
  }

  // Children that must not outlive the agent are recorded beside the store, so that a start after
  // the agent was killed ends what they left running (a build script under cargo, a simulation
  // under a bench); before anything is started.
  // Another agent may share the store: only records no live agent holds are taken over.
  const std::filesystem::path children = children_record(args.store);
  if (auto record = platform::process::record_children_in(children.string()); !record) {
    log.warning("cannot keep a record of the agent's children",
                {{"error", platform::report(record.error())}});
  } else {
    if (record->refused) {
      // It is named, with where it went (when it could be moved) and where the record is kept.
      std::vector<platform::log::Pair> fields{{"path", *record->refused},
                                              {"reason", record->refused_because},
                                              {"record", record->directory}};
      if (record->set_aside) fields.push_back({"moved_to", *record->set_aside});
      log.log(platform::log::Level::warning,
              "the record of children's directory is not the agent's own; not read", fields);
    }
    if (record->ended > 0) {
      log.info("ended processes an earlier run of the agent left running",
               {{"count", record->ended}, {"path", record->directory}});
    }
    // Which proof holds for this run: the group every child entered before it ran its program
    // (and how it entered), or the token and the recorded process groups.
    if (record->cgroup) {
      log.info(
          "the agent's children are kept in a control group of this run's own",
          {{"cgroup", *record->cgroup}, {"entry", record->cgroup_entry}, {"record", record->file}});
    } else {
      log.info("no control group of this run's own; the agent's children are told by its token",
               {{"reason", record->cgroup_unavailable}, {"record", record->file}});
    }
  }
  // Stopped by SIGTERM (a service manager) or SIGINT (Ctrl-C), the agent stops serving and ends
  // everything it started before it ends; caught from here on, before anything is started.
  const auto stop = std::make_shared<StopRequest>();
  watch_for_stop(co_await asio::this_coro::executor, stop, log);

  // Where the credentials file goes.
  const std::optional<std::filesystem::path> netrc = netrc_path(args);
  if (!netrc) {
    log.error("cannot work out where to write credentials",
              {{"detail", "HOME is not set and --netrc was not given"}});
    exit_after_log(log, 1);
  }

  // The object store of an artifact instance, before anything listens.
  std::optional<garage::Store> object_store;
  if (kind == InstanceKind::Artifact) {
    auto started =
        co_await start_object_store(args, environment, log, *garage::process_launcher(log));
    if (!started) {
      log.error("cannot bring up the object store", {{"error", platform::report(started.error())}});
      exit_after_log(log, 1);
    }
    object_store = std::move(*started);
  }

  // The remembered artifact target, in a watch channel that always has a receiver.
  ArtifactTarget recalled;
  if (auto remembered = recall_artifact_target(args.artifact_target); !remembered) {
    log.warning("cannot read the remembered artifact target",
                {{"error", platform::report(remembered.error())}});
  } else {
    recalled = std::move(*remembered);
  }
  if (recalled)
    log.info("artifacts go to a store this instance was told about",
             {{"bucket", recalled->bucket}});
  auto [target, target_receiver] = platform::async::make_watch<ArtifactTarget>(std::move(recalled));

  // The body runs on the main thread's loop, which also accepts connections; the tasks it starts,
  // connections included, run on the worker loops.
  const auto executor = co_await asio::this_coro::executor;
  const auto task_executor = workers.empty() ? executor : workers.front();
  // The upload loop runs on a vivado instance; elsewhere the receiver stays here until the server
  // ends.
  std::optional<platform::async::WatchReceiver<ArtifactTarget>> kept_receiver;
  if (kind == InstanceKind::Vivado) {
    start_artifact_uploads(task_executor, args.root, std::move(target_receiver),
                           log.child({{"task", "artifacts"}}));
  } else {
    kept_receiver.emplace(std::move(target_receiver));
  }

  // Built in place: the context holds mutexes and cannot move.
  auto context = std::shared_ptr<Context>(new Context{
      .environment = environment,
      .kind = kind,
      .root = args.root,
      .store = trov_sync::store::Store(args.store.string()),
      .netrc = *netrc,
      .artifact_target = ArtifactTargetService(args.artifact_target, std::move(target)),
      .object_store = std::move(object_store),
      .lock = {},
  });

  log.info(
      "serving source synchronization",
      {{"netrc", netrc->string()}, {"store", args.store.string()}, {"root", args.root.string()}});

  auto api = agent_api_description();
  if (!api) {
    fail_expectation("the api description is built from a trait that compiles",
                     trov_sync_api::join_errors(api.error()));
  }

  platform::http::ServerConfig config;
  config.address = args.address;
  config.port = args.port;
  config.body_limit = request_body_limit;
  config.connection_executors = std::move(workers);
  auto server = platform::http::Server::start(executor, std::move(config), *api, context, log);
  if (!server) {
    log.error("cannot start the agent", {{"error", platform::report(server.error())}});
    // Garage is killed and reaped before the agent leaves, not left to the parent-death signal.
    context->object_store.reset();
    exit_after_log(log, 1);
  }

  log.info(fmt::format("listening on http://{}", (*server)->local_address()));
  stop->server = *server;
  if (stop->signal != 0) (*server)->stop();

  // Serve until the server ends; it is released before its end is reported.
  const auto ended = co_await (*server)->run();
  server->reset();
  if (stop->signal != 0) {
    co_await stop_serving();
    // Garage is killed and reaped before the agent leaves, not left to the parent-death signal.
    context->object_store.reset();
    log.info("agent stopped", {{"signal", signal_name(stop->signal)}});
    log.flush();
    platform::process::end_as_signalled(stop->signal);
  }
  if (!ended) {
    log.error("agent stopped", {{"error", platform::report(ended.error())}});
    context->object_store.reset();
    exit_after_log(log, 1);
  }
  kept_receiver.reset();
  log.flush();
}

asio::awaitable<void> bench_one(BenchOneArgs args) {
  // The standard is checked before anything in the workspace is touched.
  const auto standard = trov_core::VhdlStandard::from_str(args.std);
  if (!standard) {
    std::fputs((standard.error() + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Paths found in the workspace are compared with the root in their canonical form.
  args.root = canonical_root(args.root);
  // The command's loop serves nothing else: its file work runs inline rather than being handed to
  // a pool thread and back.
  const auto ran = co_await trov_lib::run_testbench(
      args.root, args.name, args.build_dir, {}, *standard,
      trov_lib::TestbenchOptions{.file_work = trov_core::FileWork::Inline});
  if (!ran) {
    std::fputs((ran.error().message() + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  // A mixed-signal bench's plots leave the drawing libraries' caches behind; the process ends
  // with them given back, as with everything else it allocated.
  trov_lib::sim::plot::release_drawing_libraries();
}

std::filesystem::path canonical_root(const std::filesystem::path& root) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(root, error);
  if (!error) return canonical;
  auto absolute = std::filesystem::absolute(root, error);
  return (error ? root : absolute).lexically_normal();
}

void emit_spec() {
  const auto text = openapi_spec_text();
  if (!text)
    fail_expectation("the api description is built from a trait that compiles",
                     platform::report(text.error()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_expectation("write spec to stdout", platform::system_error_text(std::error_code(
                                                   errno, std::generic_category())));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace trov_agent
