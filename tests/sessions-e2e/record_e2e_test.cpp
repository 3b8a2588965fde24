// The record of the agent's children against the real `trov-agent serve` and the real cargo
// (offline): what a restarted agent ends is what its killed predecessor left, and nothing else: not
// a second agent's build on the same store, not a process that took a recorded child's pid, not
// what a record planted by another user names.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <iterator>
#include <thread>

#include "tests/sessions-e2e/session_client.hpp"

namespace sessions_e2e {
namespace {

/// A workspace of one member `app` whose build script runs `build_rs`.
class RecordOfChildren : public SessionTest {
 protected:
  void workspace(const std::string& root, const std::string& build_rs) {
    tmp_.write(root + "/Cargo.toml", "[workspace]\nresolver = \"2\"\nmembers = [\"app\"]\n");
    tmp_.write(root + "/app/Cargo.toml",
               "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    tmp_.write(root + "/app/src/main.rs", "fn main() {}\n");
    tmp_.write(root + "/app/build.rs", build_rs);
  }
};

/// A build script that starts `setsid sleep 600` (a session of its own, outside every group and
/// session the agent's children lead), writes "<its pid> <the sleep's pid>" to the FIFO
/// TROV_TEST_FIFO names, then sleeps long.
constexpr char kEscapingScript[] =
    "fn main() {\n"
    "    let helper = std::process::Command::new(\"setsid\").args([\"sleep\", \"600\"])\n"
    "        .spawn().unwrap();\n"
    "    let fifo = std::env::var(\"TROV_TEST_FIFO\").unwrap();\n"
    "    std::fs::write(fifo, format!(\"{} {}\\n\", std::process::id(), helper.id())).unwrap();\n"
    "    std::thread::sleep(std::time::Duration::from_secs(600));\n"
    "}\n";

/// A build script that writes its pid to the FIFO TROV_TEST_FIFO names, then waits until a line
/// can be read from the FIFO TROV_TEST_HOLD names, and ends.
constexpr char kHeldScript[] =
    "fn main() {\n"
    "    let fifo = std::env::var(\"TROV_TEST_FIFO\").unwrap();\n"
    "    std::fs::write(fifo, format!(\"{}\\n\", std::process::id())).unwrap();\n"
    "    std::fs::read(std::env::var(\"TROV_TEST_HOLD\").unwrap()).unwrap();\n"
    "}\n";

/// Two pids from one line.
std::pair<pid_t, pid_t> two_pids(const std::string& line) {
  std::istringstream said(line);
  pid_t a = 0, b = 0;
  said >> a >> b;
  return {a, b};
}

/// Whether the agent has logged `msg` so far (without waiting: start-up is logged before the agent
/// listens, which `start` waits for).
bool logged(const AgentProcess& agent, const std::string& msg) {
  for (const auto& record : agent.records())
    if (record["msg"] == msg) return true;
  return false;
}

constexpr char kEnded[] = "ended processes an earlier run of the agent left running";

/// The fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, [2] pgrp,
/// [3] session, ... [19] start time.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream fields(stat.substr(paren + 1));
  return {std::istream_iterator<std::string>(fields), {}};
}

TEST_F(RecordOfChildren, TwoAgentsOnOneStoreAKilledOnesRestartEndsOnlyItsOwnLeftovers) {
  // The first agent's build waits in its build script while the second is killed and restarted.
  workspace("root", kHeldScript);
  const auto first_fifo = tmp_ / "first-script";
  const auto hold = tmp_ / "first-hold";
  make_fifo(first_fifo);
  make_fifo(hold);
  start({{"TROV_TEST_FIFO", first_fifo}, {"TROV_TEST_HOLD", hold}});
  auto first_session = open_at("driver/build", "");
  const auto first_said = fifo_lines(first_fifo);
  ASSERT_TRUE(first_said) << first_said.error();
  const Pinned first_script(std::stoi(*first_said));
  std::unique_ptr<AgentProcess> first = std::move(agent_);

  // The second agent: another root and port, the same store.
  workspace("second", kEscapingScript);
  const auto second_fifo = tmp_ / "second-script";
  make_fifo(second_fifo);
  root_as_ = tmp_ / "second";
  start({{"TROV_TEST_FIFO", second_fifo}});
  EXPECT_FALSE(logged(*agent_, kEnded));
  auto second_session = open_at("driver/build", "");
  const auto second_said = fifo_lines(second_fifo);
  ASSERT_TRUE(second_said) << second_said.error();
  const auto [script_pid, sleep_pid] = two_pids(*second_said);
  const Pinned script(script_pid);
  const Pinned setsid_sleep(sleep_pid);
  ASSERT_TRUE(setsid_sleep.valid());
  // The second's start left the first's build alone.
  EXPECT_TRUE(first_script.running());

  agent_->kill_hard();
  second_session.reset();
  // cargo died with the agent; what it started did not.
  EXPECT_TRUE(script.running());
  EXPECT_TRUE(setsid_sleep.running());
  start({{"TROV_TEST_FIFO", second_fifo}});
  EXPECT_TRUE(script.ends_within_10s());
  EXPECT_TRUE(setsid_sleep.ends_within_10s());
  const auto ended = agent_->wait_for(kEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(ended[0]["count"], 2);

  // The first agent's build runs on, and ends as it would have.
  EXPECT_TRUE(first_script.running());
  release(hold);
  const Seen seen = read_session(*first_session);
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.back(),
            nlohmann::json::parse(R"({"kind":"done","success":true,"code":0})"));
  EXPECT_FALSE(logged(*first, kEnded));
}

TEST_F(RecordOfChildren, AnAgentStoppedBySignalDuringABuildLeavesNothingOfItRunning) {
  // The build script leaves a sleep in a session of its own, then sleeps: cargo may end its build
  // scripts when asked, but the escaped sleep only the agent can end.
  workspace("root", kEscapingScript);
  const auto fifo = tmp_ / "build-script";
  make_fifo(fifo);
  for (const int sig : {SIGINT, SIGTERM}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    start({{"TROV_TEST_FIFO", fifo}});
    auto session = open_at("driver/build", "");
    const auto said = fifo_lines(fifo);
    ASSERT_TRUE(said) << name << ": " << said.error();
    const auto [script_pid, sleep_pid] = two_pids(*said);
    ASSERT_GT(sleep_pid, 0) << name;
    const auto children = children_of(agent_->pid());
    ASSERT_EQ(children.size(), 1u) << name;
    const auto pins = pin_all({children[0].first, script_pid, sleep_pid});
    ASSERT_EQ(::kill(agent_->pid(), sig), 0);
    const Seen seen = read_session(*session);
    EXPECT_TRUE(seen.close.has_value()) << name;
    for (const Pinned& pin : pins) EXPECT_TRUE(pin.ends_within_10s()) << name << ": " << pin.pid();
    EXPECT_TRUE(agent_->wait_for_pair("stopping the agent", "signal", name)) << name;
    EXPECT_EQ(agent_->wait_exit(std::chrono::seconds(60)), 128 + sig) << name;
    EXPECT_TRUE(agent_->wait_for_pair("agent stopped", "signal", name)) << name;
  }
}

/// How a machine lets the agent keep its children: in a control group of the run's own, which the
/// kernel starts them in (clone3); in such a group, which each child moves itself into before it
/// runs its program because a seccomp filter answers clone3 with ENOSYS (container runtimes'
/// default profiles do; one answering EPERM leaves no threaded program, the agent included,
/// running at all); or with no group at all (no version 2 hierarchy visible).
struct Shape {
  const char* name;
  bool without_cgroups;
  const char* refuse_clone3;
  const char* entry;  // the start-up record's `entry`; empty where there is no group
};
constexpr Shape kShapes[] = {
    {"with control groups", false, "", "clone3"},
    {"with control groups, clone3 refused with ENOSYS", false, "ENOSYS", "cgroup.procs"},
    {"without control groups", true, "", ""},
};

/// A build script whose child needs a second to clean up when asked to stop: a shell that, on
/// SIGTERM, sleeps 1 s and then writes "cleaned" to the file TROV_TEST_DONE names. The script
/// writes its own pid to the FIFO TROV_TEST_FIFO names once the shell has set its trap, then waits
/// for the shell. The shell's output goes nowhere: cargo, which reads the script's, is gone by the
/// time the shell cleans up, and the shell would die of SIGPIPE telling of the `sleep` that the
/// stop's SIGTERM ended (a fact of the fixture, not of the agent).
constexpr char kCleaningScript[] =
    "use std::process::Stdio;\n"
    "fn main() {\n"
    "    let mut shell = std::process::Command::new(\"sh\").args([\"-c\",\n"
    "        \"trap 'sleep 1; echo cleaned > \\\"$TROV_TEST_DONE\\\"; exit 0' TERM; \\\n"
    "         echo $$ > \\\"$TROV_TEST_FIFO\\\"; while :; do sleep 0.1; "
    "done\"]).stdout(Stdio::null()).stderr(Stdio::null()).spawn().unwrap();\n"
    "    shell.wait().unwrap();\n"
    "}\n";

TEST_F(RecordOfChildren, AStopGivesABuildScriptsChildItsGraceAfterCargoHasEnded) {
  // cargo ends at once on SIGTERM, and its session then ends; the build script's shell still
  // has its second of cleaning up, which the stop's grace (3 s) allows in every shape of machine.
  int index = 0;
  for (const Shape& shape : kShapes) {
    if (shape.without_cgroups && ::geteuid() != 0) continue;
    for (const int sig : {SIGTERM, SIGINT}) {
      const std::string how = std::string(shape.name) + (sig == SIGTERM ? ", SIGTERM" : ", SIGINT");
      const std::string root = "stop-" + std::to_string(index++);
      workspace(root, kCleaningScript);
      root_as_ = tmp_ / root;
      without_cgroups_ = shape.without_cgroups;
      refuse_clone3_ = shape.refuse_clone3;
      const auto fifo = tmp_ / (root + "-fifo");
      const auto done = tmp_ / (root + "-done");
      make_fifo(fifo);
      start({{"TROV_TEST_FIFO", fifo}, {"TROV_TEST_DONE", done}});
      auto session = open_at("driver/build", "");
      const auto said = fifo_lines(fifo);
      ASSERT_TRUE(said) << how << ": " << said.error();
      const Pinned shell(std::stoi(*said));
      ASSERT_TRUE(shell.valid()) << how;
      ASSERT_EQ(::kill(agent_->pid(), sig), 0) << how;
      const Seen seen = read_session(*session);
      EXPECT_TRUE(seen.close.has_value()) << how;
      EXPECT_EQ(agent_->wait_exit(std::chrono::seconds(60)), 128 + sig) << how;
      EXPECT_EQ(read_file(done), "cleaned\n") << how << "\n" << agent_->output();
      EXPECT_TRUE(shell.ends_within_10s()) << how;
    }
  }
}

/// A build script that starts a `sleep 600` in each way a program may leave the run's reach: in
/// its group, in a session of its own, with its environment wiped or the token removed (`env -i`,
/// `env -u`, Python's `Popen(env={})`, Rust's `env_clear()`), and both at once. It writes their
/// pids on one line to the FIFO TROV_TEST_FIFO names, then sleeps long.
constexpr char kLeavingScript[] =
    "use std::process::{Command, Stdio};\n"
    "fn main() {\n"
    "    let mut pids = Vec::new();\n"
    "    for args in [vec![\"sleep\", \"600\"], vec![\"setsid\", \"sleep\", \"600\"],\n"
    "                 vec![\"env\", \"-i\", \"sleep\", \"600\"],\n"
    "                 vec![\"env\", \"-u\", \"TROV_AGENT_RUN\", \"sleep\", \"600\"],\n"
    "                 vec![\"setsid\", \"env\", \"-i\", \"sleep\", \"600\"]] {\n"
    "        pids.push(Command::new(args[0]).args(&args[1..]).spawn().unwrap().id());\n"
    "    }\n"
    "    pids.push(Command::new(\"/bin/sleep\").arg(\"600\").env_clear().spawn().unwrap().id());\n"
    "    let python = Command::new(\"python3\").args([\"-c\", \"import subprocess; \\\n"
    "        print(subprocess.Popen(['/bin/sleep', '600'], env={}, "
    "stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid)\"])\n"
    "        .stdout(Stdio::piped()).output().unwrap();\n"
    "    pids.push(String::from_utf8(python.stdout).unwrap().trim().parse().unwrap());\n"
    "    let line: Vec<String> = pids.iter().map(|p| p.to_string()).collect();\n"
    "    let fifo = std::env::var(\"TROV_TEST_FIFO\").unwrap();\n"
    "    std::fs::write(fifo, line.join(\" \") + \"\\n\").unwrap();\n"
    "    std::thread::sleep(std::time::Duration::from_secs(600));\n"
    "}\n";

/// The pids on one line.
std::vector<pid_t> pids_of(const std::string& line) {
  std::istringstream said(line);
  std::vector<pid_t> out;
  for (pid_t pid = 0; said >> pid;) out.push_back(pid);
  return out;
}

TEST_F(RecordOfChildren, EveryKindOfLeftoverOfAKilledAgentIsEndedAtItsRestart) {
  // In every shape of machine. Without a group, what wiped its environment is still ended because
  // it stays in the build's recorded process group, but what also left that group escapes (said in
  // the README), so only those kinds are checked there.
  int index = 0;
  for (const Shape& shape : kShapes) {
    if (shape.without_cgroups && ::geteuid() != 0) {
      if (platform::testing::running_under_ci())
        ADD_FAILURE() << "CI must not skip: hiding the control groups needs root";
      continue;
    }
    const std::string how = shape.name;
    const bool without = shape.without_cgroups;
    const std::string root = "shape-" + std::to_string(index++);
    workspace(root, kLeavingScript);
    root_as_ = tmp_ / root;
    without_cgroups_ = without;
    refuse_clone3_ = shape.refuse_clone3;
    const auto fifo = tmp_ / (root + "-fifo");
    make_fifo(fifo);
    start({{"TROV_TEST_FIFO", fifo}});
    // The start-up record says which proof holds.
    bool said = false;
    for (const auto& record : agent_->records()) {
      if (without) {
        said |= record["msg"] ==
                "no control group of this run's own; the agent's children are told by its token";
      } else if (record["msg"] ==
                 "the agent's children are kept in a control group of this run's own") {
        said = true;
        EXPECT_EQ(record.value("entry", ""), shape.entry) << how;
      }
    }
    EXPECT_TRUE(said) << how;
    auto session = open_at("driver/build", "");
    const auto line = fifo_lines(fifo);
    ASSERT_TRUE(line) << how << ": " << line.error();
    // Pinned while the build script sleeps, so that each is known to be the process it said.
    const auto pins = pin_all(pids_of(*line));
    ASSERT_EQ(pins.size(), 7u) << how;
    // sleep, setsid sleep, env -i, env -u, setsid env -i, env_clear(), Popen(env={}).
    const std::vector<std::string> kinds = {"sleep",        "setsid sleep",  "env -i sleep",
                                            "env -u",       "setsid env -i", "env_clear()",
                                            "Popen(env={})"};
    const std::vector<bool> in_group = {true, false, true, true, false, true, true};
    if (!without) {
      // Every one is in the run's group, however its ancestors were started.
      for (std::size_t i = 0; i < pins.size(); ++i)
        EXPECT_NE(read_file("/proc/" + std::to_string(pins[i].pid()) + "/cgroup")
                      .find("/trov-agent-run-"),
                  std::string::npos)
            << kinds[i] << " " << how;
    }
    agent_->kill_hard();
    session.reset();
    for (std::size_t i = 0; i < pins.size(); ++i)
      EXPECT_TRUE(pins[i].running()) << kinds[i] << " ended with the agent, " << how;
    start({{"TROV_TEST_FIFO", fifo}});
    for (std::size_t i = 0; i < pins.size(); ++i) {
      if (without && !in_group[i] && i != 1) continue;
      EXPECT_TRUE(pins[i].ends_within_10s()) << kinds[i] << " " << how;
    }
    const auto ended = agent_->wait_for(kEnded);
    ASSERT_EQ(ended.size(), 1u) << how;
  }
}

constexpr char kLastPid[] = "/proc/sys/kernel/ns_last_pid";

/// The pid the machine last handed out (ns_last_pid); 0 when it cannot be read.
pid_t last_pid() {
  std::ifstream in(kLastPid);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

void set_last_pid(pid_t pid) { std::ofstream(kLastPid) << pid; }

/// How far pid `to` stands ahead of pid `from` in the order the machine hands pids out, which
/// wraps at pid_max.
long pids_ahead(pid_t from, pid_t to) {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long pid_max = 32768;
  in >> pid_max;
  return ((to - from) % pid_max + pid_max) % pid_max;
}

/// Makes the next process this test forks take pid `wanted` (through ns_last_pid, which needs
/// root), there calls `setsid` and starts `sleep 600` in that session, and ends. Answers the
/// sleep, pinned, or a pin of nothing when `wanted` could not be had within a minute (other
/// processes of the machine may take it first).
Pinned daemon_on_pid(pid_t wanted, std::string& held_by) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // Wait until nobody holds the pid (the reused child's zombie included).
    if (::access(("/proc/" + std::to_string(wanted)).c_str(), F_OK) == 0) {
      held_by = read_file("/proc/" + std::to_string(wanted) + "/stat");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Pinned();
    const pid_t before = last_pid();
    set_last_pid(wanted - 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec: the test runs threads.
      if (::getpid() != wanted) ::_exit(1);
      ::setsid();
      const pid_t daemon = ::fork();
      if (daemon == 0) {
        const char* argv[] = {"sleep", "600", nullptr};
        ::execv("/bin/sleep", const_cast<char* const*>(argv));
        ::_exit(127);
      }
      ::write(fds[1], &daemon, sizeof daemon);
      ::_exit(0);
    }
    // ns_last_pid is the whole machine's: left rewound, every process and thread started
    // anywhere afterwards takes a recently freed pid, and the other tests that run meanwhile and
    // still hold such pids by number end up watching or signalling strangers. So the allocator goes
    // back at once to the furthest point it had reached: `before`, unless what was handed out
    // since the rewind (from `wanted` on) already went past it. Counted in the allocator's order,
    // not by value: it wraps at pid_max, and `before` may lie just past a wrap that `wanted`
    // preceded.
    const pid_t now = last_pid();
    set_last_pid(pids_ahead(wanted - 1, now) > pids_ahead(wanted - 1, before) ? now : before);
    ::close(fds[1]);
    pid_t daemon = 0;
    const bool got = pid == wanted && ::read(fds[0], &daemon, sizeof daemon) == sizeof daemon;
    ::close(fds[0]);
    // Pinned at once: the sleep is this test's to reap (its parent ends, and the test is the
    // subreaper), but no other pid of it is to be trusted later.
    Pinned pinned(got ? daemon : 0);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (got) return pinned;
    held_by = "taken by another process meanwhile (pid " + std::to_string(pid) + ")";
  }
  return Pinned();
}

/// Whether the machine's pid allocator went back from `before` to `after` (ns_last_pid values):
/// whether `after` stands more than half of the pids behind, counting across the wrap at pid_max.
bool allocator_went_back(pid_t before, pid_t after) {
  return pids_ahead(before, after) > pids_ahead(after, before);
}

TEST_F(RecordOfChildren, AProcessOnARecordedChildsReusedPidLivesThroughARestart) {
  if (::geteuid() != 0) TROV_SKIP_UNLESS_CI("reusing a pid on purpose needs root (ns_last_pid)");
  workspace("root",
            "fn main() {\n"
            "    let fifo = std::env::var(\"TROV_TEST_FIFO\").unwrap();\n"
            "    std::fs::write(fifo, format!(\"{}\\n\", std::process::id())).unwrap();\n"
            "    std::thread::sleep(std::time::Duration::from_secs(600));\n"
            "}\n");
  const auto fifo = tmp_ / "build-script";
  make_fifo(fifo);
  // What the killed agent leaves comes to this test, which reaps it: this machine's init may leave
  // an orphan's zombie, and so its pid, taken for minutes.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  start({{"TROV_TEST_FIFO", fifo}});
  auto session = open_at("driver/build", "");
  const auto said = fifo_lines(fifo);
  ASSERT_TRUE(said) << said.error();
  const Pinned script(std::stoi(*said));
  // The agent's one child is cargo, recorded while it runs.
  const auto children = children_of(agent_->pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t cargo = children[0].first;
  agent_->kill_hard();
  session.reset();
  int status = 0;
  EXPECT_EQ(::waitpid(cargo, &status, 0), cargo);
  // The build script is left in cargo's group, whose id keeps cargo's pid from being reused: it
  // ends too, so that the recorded child's pid is free again.
  ASSERT_TRUE(script.kill());
  EXPECT_EQ(::waitpid(script.pid(), &status, 0), script.pid());

  // cargo died with the agent; an unrelated program takes its pid, leads a session there, starts
  // a daemon in it and ends, as a service's start script would.
  std::string held_by;
  const pid_t allocator_before = last_pid();
  const Pinned daemon = daemon_on_pid(cargo, held_by);
  const pid_t allocator_after = last_pid();
  // The rest of the machine goes on from where it was, not from the pid taken again.
  EXPECT_FALSE(allocator_went_back(allocator_before, allocator_after))
      << "ns_last_pid was " << allocator_before << " before and " << allocator_after
      << " after pid " << cargo << " was taken again";
  ASSERT_TRUE(daemon.valid()) << "pid " << cargo << " could not be had again: " << held_by;
  const auto fields = stat_fields(daemon.pid());
  ASSERT_GT(fields.size(), 3u);
  EXPECT_EQ(fields[3], std::to_string(cargo)) << "the daemon's session";

  // The restart takes the killed agent's record over: nothing of its run is left to end.
  start({{"TROV_TEST_FIFO", fifo}});
  EXPECT_FALSE(logged(*agent_, kEnded));
  EXPECT_TRUE(daemon.running()) << "the daemon on the reused pid's session was ended";
  daemon.kill();
  EXPECT_EQ(::waitpid(daemon.pid(), &status, 0), daemon.pid());
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

TEST_F(RecordOfChildren, ARecordPlantedByAnotherUserIsNotReadAndWhatItNamesLives) {
  if (::geteuid() != 0) TROV_SKIP_UNLESS_CI("planting another user's record needs root");
  // Two processes the planted record names, each leading its group: one of root's, one of another
  // user's, both carrying the token the planted record claims.
  const std::string token = "00112233445566778899aabbccddeeff";
  std::vector<pid_t> named;
  std::vector<Pinned> pins;
  for (const bool other_user : {false, true}) {
    std::vector<std::string> argv = {"/usr/bin/setsid", "/usr/bin/env", "TROV_AGENT_RUN=" + token};
    if (other_user) {
      for (const char* word :
           {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"})
        argv.emplace_back(word);
    }
    argv.emplace_back("/bin/sleep");
    argv.emplace_back("600");
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> pointers;
      for (auto& word : argv) pointers.push_back(word.data());
      pointers.push_back(nullptr);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    named.push_back(pid);
    pins.emplace_back(pid);  // a child of this test, not reaped until the end
  }
  // Each has become `sleep` (setsid, env and setpriv keep the pid).
  for (const pid_t pid : named) {
    for (int i = 0; i < 2000 && read_file("/proc/" + std::to_string(pid) + "/comm") != "sleep\n";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Planted where the agent keeps its record, by another user, open to all: the layout that named
  // children by "<pid>-<start time>" beside a file naming the boot, and a record of this layout.
  std::string boot = read_file("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  const auto planted = tmp_ / "store.children";
  std::filesystem::create_directories(planted);
  tmp_.write("store.children/boot", boot);
  tmp_.write("store.children/run-" + token, boot + " 0\n");
  for (const pid_t pid : named) {
    const auto fields = stat_fields(pid);
    ASSERT_GT(fields.size(), 19u);
    tmp_.write("store.children/" + std::to_string(pid) + "-" + fields[19], "");
  }
  for (const auto& entry : std::filesystem::directory_iterator(planted))
    ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);

  start();
  const auto warned =
      agent_->wait_for("the record of children's directory is not the agent's own; not read");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["path"], planted.string());
  EXPECT_EQ(warned[0]["reason"], "owned by user 65534");
  EXPECT_EQ(warned[0]["record"], planted.string());
  EXPECT_FALSE(logged(*agent_, kEnded));
  for (const Pinned& pin : pins) EXPECT_TRUE(pin.running()) << pin.pid();
  // The agent's record took the path afresh, its own and closed to others.
  struct stat st{};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string moved_to = warned[0]["moved_to"];
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(moved_to) / ("run-" + token)));
  for (const Pinned& pin : pins) {
    pin.kill();
    int status = 0;
    ::waitpid(pin.pid(), &status, 0);
  }
}

}  // namespace
}  // namespace sessions_e2e
