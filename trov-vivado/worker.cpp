#include "trov-vivado/worker.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdlib>
#include <variant>

#include "platform/async/backlog.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/channel.hpp"
#include "platform/base/random.hpp"
#include "platform/base/try.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/process/process.hpp"
#include "platform/process/pty.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "trov-vivado/shim.hpp"

namespace trov_vivado::worker {

namespace asio = boost::asio;
using asio::ip::tcp;
using trov_eda::BackendError;
using trov_eda::EvalOutput;
using trov_eda::protocol::ErrorPayload;
using trov_eda::protocol::Request;
using trov_eda::protocol::Response;
using trov_eda::protocol::ResponseErr;
using trov_eda::protocol::ResponseOk;
using trov_eda::protocol::WireMessage;

namespace {

constexpr std::string_view kDeadShim =
    "vivado shim is dead (torn down by an earlier Ctrl-C cancellation). The session cannot "
    "recover — exit trov and re-launch (`:exit` in the REPL, then `trov repl` / `trov run` "
    "again).";
constexpr std::string_view kTornDown =
    "vivado shim was torn down by Ctrl-C cancellation (Vivado's `interp cancel -unwind` blew "
    "through the shim's dispatch loop). ";
constexpr std::string_view kRespawned =
    "shim was respawned; Vivado process + project state preserved, but Tcl-level proc bindings "
    "and session vars are gone — re-source your entry corla to restore them";
constexpr std::string_view kRespawnFailed =
    "shim respawn failed; session is unusable — exit trov and re-launch (`:exit` in the REPL, "
    "then `trov repl` / `trov run` again)";
constexpr auto kTokenDeadline = std::chrono::seconds(5);
/// The longest line the shim may send on its socket. A longer one fails the request it arrived
/// in, and its rest is thrown away up to its line break; the session goes on.
constexpr std::size_t kSocketLineLimit = std::size_t{16} << 20;
/// How much of what the shim sent, or Vivado wrote on its terminal, may wait for the backend, read
/// and not yet handled (besides the line being read, which may take up to the line limit).
constexpr std::size_t kReadAhead = std::size_t{1} << 20;

/// A read on the loopback socket that did not give valid UTF-8.
class NotUtf8Error {
 public:
  std::string message() const { return "stream did not contain valid UTF-8"; }
  const platform::Cause* cause() const { return nullptr; }
};

BackendError io_error(std::string_view action, const std::string& path, std::error_code error) {
  return BackendError::io(platform::IoError(action, path, error));
}

BackendError tcl_error(std::string message, std::string stdout_text) {
  return BackendError(BackendError::Tcl{std::move(message), "TROV_SHIM_DEAD", std::nullopt,
                                        std::move(stdout_text)});
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

/// A directory made by mkdtemp under the system's temporary directory, removed with everything
/// below it (links removed, never followed) when dropped.
class TempDir {
 public:
  static std::expected<TempDir, BackendError> make(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/" +
                          std::string(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(io_error("creating", pattern, platform::fs::last_error()));
    }
    return TempDir(pattern);
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    const std::filesystem::path path(path_);
    auto parent = platform::fs::open_directory(path.parent_path().string());
    if (parent) (void)platform::fs::remove_tree_at(parent->get(), path.filename().string());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// Opens a log file for writing: created or emptied, mode 0600, never through a link.
std::expected<platform::fs::Fd, BackendError> open_log(const std::filesystem::path& path) {
  platform::fs::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_error("creating", path.string(), platform::fs::last_error()));
  return fd;
}

/// `value` escaped for use between double quotes in Tcl.
std::string tcl_quoted_inner(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
      case '$':
      case '[':
      case ']':
      case '"':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// ---- Events from the terminal reader and the socket reader
// -------------------------------------------

struct PtyLines {
  LineBatch lines;
  /// When they were read: a busy agent may handle lines long after, and whether a line continues
  /// a message depends on when Vivado wrote it.
  std::chrono::steady_clock::time_point read_at;
};
struct PtyEnded {};
/// One line from the socket, a line that was not UTF-8, or (`overlong` not zero) a line past the
/// limit, of which `overlong` bytes had come when it was given up; `head` keeps its first bytes,
/// which name what the line was.
struct SocketLine {
  std::string text;
  bool valid = true;
  std::size_t overlong = 0;
  std::string head;
};

/// How much of an over-long line is kept: enough for the start of a call, up to its id.
constexpr std::size_t kOverlongHead = 64;

/// The id of the call an over-long line began, when its head is the start of one as the shim
/// writes it: `{"id":<digits>,"rpc":true`.
std::optional<std::uint64_t> overlong_call_id(std::string_view head) {
  constexpr std::string_view kOpen = "{\"id\":";
  constexpr std::string_view kRpc = ",\"rpc\":true";
  if (!head.starts_with(kOpen)) return std::nullopt;
  head.remove_prefix(kOpen.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), id);
  if (error != std::errc() || end == head.data()) return std::nullopt;
  head.remove_prefix(static_cast<std::size_t>(end - head.data()));
  if (!head.starts_with(kRpc)) return std::nullopt;
  return id;
}
struct SocketLines {
  std::uint64_t generation;
  std::vector<SocketLine> lines;
};
struct SocketFailed {
  std::uint64_t generation;
  std::error_code error;
};
struct SocketEnded {
  std::uint64_t generation;
};
using Event = std::variant<PtyLines, PtyEnded, SocketLines, SocketFailed, SocketEnded>;

/// What the wait in `read_response_for` takes from the socket side, in order.
using SocketItem = std::variant<SocketLine, SocketFailed, SocketEnded>;

/// A verified shim connection, with what was read past its token line.
struct Connection {
  std::shared_ptr<tcp::socket> socket;
  std::string rest;
};

/// Waits for the next item of `receiver` until `deadline`; nothing when the deadline passes first
/// (no item is lost: an item handed over at the deadline is still returned).
template <class T>
asio::awaitable<std::optional<std::optional<T>>> receive_until(
    platform::async::ChannelReceiver<T>& receiver, std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([signal](boost::system::error_code ec) {
    if (!ec) signal->emit(asio::cancellation_type::terminal);
  });
  // The wait is bound to the deadline's signal; the caller's own cancellation is passed on to it,
  // so that a cancelled request never sits out a connect or shutdown deadline.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([signal](asio::cancellation_type type) { signal->emit(type); });
  }
  auto [ec, item] = co_await receiver.async_receive(
      asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
  if (outer.is_connected()) outer.clear();
  timer.cancel();
  if (ec) co_return std::nullopt;
  co_return std::optional<std::optional<T>>(std::move(item));
}

/// How far one reader (of the socket or of the terminal) may read ahead: the lines it handed over
/// that the backend has not taken yet, and for the socket the session's own bound, which the
/// backend waits on before it handles a terminal line.
struct ReadFlow {
  std::shared_ptr<platform::async::Backlog> handed =
      std::make_shared<platform::async::Backlog>(kReadAhead);
  std::shared_ptr<platform::async::Backlog> session;
  /// Ends a wait for the session's room once the backend is gone.
  asio::cancellation_signal stop;
  bool stopped = false;

  void close() {
    stopped = true;
    handed->close();
    stop.emit(asio::cancellation_type::terminal);
  }
};

/// Reads the socket line by line and sends batches of lines; ends at end of stream, after a read
/// error, or when nobody listens. It reads on only while the backend has taken what it handed
/// over and the session's client has room, so a shim that prints faster than the client reads
/// waits on its socket. A line past the limit is handed over as overlong, and its rest is read and
/// thrown away up to its line break.
asio::awaitable<void> read_socket(std::shared_ptr<tcp::socket> socket, std::string buffer,
                                  std::uint64_t generation,
                                  platform::async::ChannelSender<Event> events,
                                  std::shared_ptr<ReadFlow> flow) {
  // The bytes of `buffer` before `scanned` hold no line break: each search resumes there.
  std::size_t scanned = 0;
  bool discarding = false;
  std::vector<char> chunk(16384);
  for (;;) {
    SocketLines batch{generation, {}};
    std::size_t start = 0;
    std::size_t handed = 0;
    for (;;) {
      const std::size_t end = buffer.find('\n', std::max(start, scanned));
      if (end == std::string::npos) break;
      if (discarding) {
        discarding = false;
      } else if (end - start > kSocketLineLimit) {
        batch.lines.push_back(
            SocketLine{{}, true, end - start, buffer.substr(start, kOverlongHead)});
      } else {
        std::string line = buffer.substr(start, end - start + 1);
        const bool valid = platform::text::is_valid_utf8(line);
        handed += line.size();
        batch.lines.push_back(SocketLine{std::move(line), valid, 0, {}});
      }
      start = end + 1;
    }
    if (discarding) {
      start = buffer.size();
    } else if (buffer.size() - start > kSocketLineLimit) {
      batch.lines.push_back(
          SocketLine{{}, true, buffer.size() - start, buffer.substr(start, kOverlongHead)});
      start = buffer.size();
      discarding = true;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    // After a long line the buffer gives its memory back.
    if (buffer.capacity() > 2 * kReadAhead && buffer.size() < kReadAhead) buffer.shrink_to_fit();
    if (!batch.lines.empty()) {
      flow->handed->queue(handed);
      if (!events.send(std::move(batch))) co_return;
    }
    (void)co_await flow->handed->room();
    if (flow->stopped) co_return;
    if (flow->session && !flow->session->has_room()) {
      (void)co_await flow->session->async_room(
          asio::bind_cancellation_slot(flow->stop.slot(), asio::as_tuple(asio::use_awaitable)));
      if (flow->stopped) co_return;
    }
    auto [ec, n] =
        co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) {
      events.send(SocketFailed{generation, std::error_code(ec.value(), std::system_category())});
      break;
    }
    buffer.append(chunk.data(), n);
  }
  if (discarding) buffer.clear();
  // A last line without its line feed still counts.
  if (!buffer.empty()) {
    const bool valid = platform::text::is_valid_utf8(buffer);
    events.send(SocketLines{generation, {SocketLine{std::move(buffer), valid, 0, {}}}});
  }
  events.send(SocketEnded{generation});
}

/// Reads Vivado's terminal and sends the lines of each read as one batch, then the end of the
/// terminal; ends early when nobody listens. It reads on only while the backend has taken what it
/// handed over, so that a Vivado that prints faster than the session's client reads waits on its
/// terminal rather than the agent holding its output. Spawn it bound to `flow->stop`: closing the
/// flow ends it wherever it waits.
asio::awaitable<void> read_terminal(platform::process::ByteReader reader, TerminalLines lines,
                                    platform::async::ChannelSender<Event> events,
                                    std::shared_ptr<ReadFlow> flow) {
  std::vector<char> chunk(16384);
  for (;;) {
    (void)co_await flow->handed->room();
    if (flow->stopped) co_return;
    // A read error (other than the terminal's end, which reads as end of input) ends the terminal
    // too: nothing more will come from it.
    auto n = co_await reader.read_some(chunk);
    if (flow->stopped) co_return;
    if (!n || *n == 0) break;
    PtyLines batch{{}, std::chrono::steady_clock::now()};
    lines.feed(std::string_view(chunk.data(), *n), batch.lines);
    if (batch.lines.empty()) continue;
    std::size_t bytes = 0;
    for (const auto& line : batch.lines) bytes += line.size() + 1;
    flow->handed->queue(bytes);
    if (!events.send(std::move(batch))) co_return;
  }
  if (auto last = lines.finish()) {
    flow->handed->queue(last->size() + 1);
    if (!events.send(PtyLines{{std::move(*last)}, std::chrono::steady_clock::now()})) co_return;
  }
  events.send(PtyEnded{});
}

/// Reads a connection's first line within the token deadline and hands the connection over when
/// it is the token; anything else drops it unanswered.
asio::awaitable<void> verify_peer(std::shared_ptr<tcp::socket> socket, std::string token,
                                  platform::async::ChannelSender<Connection> verified) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, kTokenDeadline);
  timer.async_wait([socket](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  });
  std::string buffer;
  auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec) co_return;
  std::string_view line(buffer.data(), n - 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!equal_in_constant_time(line, token)) co_return;
  verified.send(Connection{std::move(socket), buffer.substr(n)});
}

/// Answers one RPC call through `handler` and hands the answer over; nothing when the handler
/// fails by throwing.
asio::awaitable<void> answer_call(std::shared_ptr<rpc::RpcHandler> handler, std::string method,
                                  trov_eda::protocol::Value args,
                                  platform::async::ChannelSender<rpc::RpcResult> answer) {
  rpc::RpcResult result = co_await handler->call(std::move(method), std::move(args));
  answer.send(std::move(result));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string token,
                                  platform::async::ChannelSender<Connection> verified) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(executor);
    auto [ec] = co_await acceptor->async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    ::fcntl(socket->native_handle(), F_SETFD, FD_CLOEXEC);
    asio::co_spawn(executor, verify_peer(socket, token, verified), asio::detached);
  }
}

}  // namespace

// ---- Free functions -----------------------------------------------------------------------------

std::expected<std::filesystem::path, BackendError> resolve_vivado(const VivadoConfig& config) {
  if (config.vivado) return *config.vivado;
  if (const char* env = std::getenv("TROV_VIVADO");
      env != nullptr && *env != '\0' && platform::text::is_valid_utf8(env)) {
    return std::filesystem::path(env);
  }
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      const std::filesystem::path candidate =
          std::filesystem::path(dir.empty() ? "." : std::string(dir)) / "vivado";
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(BackendError::worker(
      "could not find `vivado` on PATH; set $TROV_VIVADO or pass VivadoConfig::vivado"));
}

void interrupt_process_group(std::uint32_t pid) {
  // The layer refuses pids of 1 or less and pids that are not live children of the agent.
  (void)platform::process::interrupt_process_group(static_cast<pid_t>(pid));
}

std::string tcl_word(std::string_view value) {
  int depth = 0;
  bool exact = true;
  for (char c : value) {
    if (c == '\\') exact = false;
    if (c == '{') ++depth;
    if (c == '}' && --depth < 0) exact = false;
  }
  if (exact && depth == 0) return "{" + std::string(value) + "}";
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
      case '{':
      case '}':
      case '[':
      case ']':
      case '$':
      case '"':
      case ';':
      case ' ':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  if (out.empty()) out = "{}";
  return out;
}

std::string project_setup_tcl(const AutoProject& project) {
  const std::string name = tcl_word(project.name);
  const std::string part = tcl_word(project.part);
  if (!project.persist_dir) {
    return "create_project -in_memory -name " + name + " -part " + part +
           "\nset_property TARGET_LANGUAGE VHDL [current_project]";
  }
  const std::filesystem::path dir = *project.persist_dir / project.name;
  const std::filesystem::path xpr = dir / (project.name + ".xpr");
  const std::string dir_word = tcl_word(dir.string());
  const std::string create =
      "create_project -name " + name + " -part " + part + " -dir " + dir_word;
  struct stat st{};
  if (::stat(xpr.c_str(), &st) != 0) {
    return "file mkdir " + dir_word + "\n" + create +
           "\nset_property TARGET_LANGUAGE VHDL [current_project]";
  }
  return "if {[catch {open_project " + tcl_word(xpr.string()) + "} err]} {\n" +
         "  puts \"WARNING: open_project failed (" + tcl_quoted_inner(xpr.string()) +
         "): $err — recreating\"\n" + "  file delete -force " + dir_word + "\n" + "  file mkdir " +
         dir_word + "\n" + "  " + create + "\n" + "  }\n" +
         "set_property TARGET_LANGUAGE VHDL [current_project]";
}

bool trace_flag_value(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string text(platform::text::trim_unicode_white_space(*value));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !text.empty() && text != "0" && text != "false";
}

// ---- The backend's state ------------------------------------------------------------------------

class Internals {
 public:
  Internals(TempDir shim_dir, std::optional<TempDir> cwd_dir, TerminalOutput terminal)
      : shim_dir(std::move(shim_dir)), cwd_dir(std::move(cwd_dir)), terminal(std::move(terminal)) {}

  ~Internals() {
    if (acceptor) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    close_socket();
    // The readers end wherever they wait; dropping the child then kills its whole group.
    terminal_flow->close();
    if (socket_flow) socket_flow->close();
    child.reset();
  }

  void close_socket() {
    if (socket) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }

  TempDir shim_dir;
  std::optional<TempDir> cwd_dir;
  std::string shim_path;
  std::string token;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<tcp::socket> socket;
  std::uint64_t generation = 0;
  std::optional<platform::process::Pty> pty;
  bool pty_writer_taken = false;
  std::optional<platform::process::Child> child;
  std::optional<platform::async::ChannelSender<Event>> events_sender;
  std::optional<platform::async::ChannelReceiver<Event>> events;
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> pty_queue;
  /// When the line `take_pty_line` answered last was read.
  std::chrono::steady_clock::time_point pty_read_at;
  /// The terminal reader's read-ahead.
  std::shared_ptr<ReadFlow> terminal_flow = std::make_shared<ReadFlow>();
  /// The bound on what the sink's receiver holds, when it has one: terminal lines are handled only
  /// while it has room.
  std::shared_ptr<platform::async::Backlog> sink_backlog;
  std::deque<SocketItem> socket_queue;
  /// The running socket reader's read-ahead; a new reader gets a new one.
  std::shared_ptr<ReadFlow> socket_flow;
  /// The end marker of this session's shim.
  std::optional<EndMarker> end_marker;
  /// Ids whose end marker was seen while no request awaited it yet, or before its answer; only
  /// the latest few matter, since one request runs at a time.
  std::deque<std::string> ended_ids;
  bool pty_ended = false;
  bool socket_ended = false;
  std::atomic<std::uint64_t> next_id{1};
  TerminalOutput terminal;
  std::shared_ptr<rpc::RpcHandler> rpc_handler;
  std::shared_ptr<const platform::fs::Fd> project_lock;
  bool shim_dead = false;
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds shutdown_timeout{};
  std::chrono::milliseconds marker_grace{};
  std::function<void(std::string_view)> warn;

  void warning(std::string_view text) const {
    if (warn) {
      warn(text);
      return;
    }
    const std::string line = "[trov-vivado] " + std::string(text) + "\n";
    (void)platform::fs::write_all(
        STDERR_FILENO, std::span(reinterpret_cast<const std::byte*>(line.data()), line.size()));
  }

  void stash(Event event) {
    std::visit(
        [this](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, PtyLines>) {
            for (auto& line : e.lines) {
              trov_timing_log("pty_rx_recv", line.size(), line);
              pty_queue.emplace_back(std::move(line), e.read_at);
            }
          } else if constexpr (std::is_same_v<E, PtyEnded>) {
            pty_ended = true;
          } else if constexpr (std::is_same_v<E, SocketLines>) {
            if (e.generation != generation) return;
            for (auto& line : e.lines) socket_queue.push_back(std::move(line));
          } else {
            if (e.generation != generation) return;
            socket_queue.push_back(std::move(e));
          }
        },
        std::move(event));
  }

  void stash_waiting() {
    while (auto event = events->try_receive()) stash(std::move(*event));
  }

  /// The next terminal line, handing its room back to the terminal reader.
  std::string take_pty_line() {
    std::string line = std::move(pty_queue.front().first);
    pty_read_at = pty_queue.front().second;
    pty_queue.pop_front();
    terminal_flow->handed->dequeue(line.size() + 1);
    return line;
  }

  /// Waits while the sink's receiver holds its bound, so that Vivado's output waits on the
  /// terminal rather than in memory.
  asio::awaitable<void> wait_for_sink_room() {
    if (!sink_backlog || sink_backlog->has_room()) co_return;
    (void)co_await sink_backlog->room();
  }

  void start_reader(Connection connection, asio::any_io_executor executor) {
    ++generation;
    close_socket();
    socket = connection.socket;
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    socket_ended = false;
    socket_queue.clear();
    if (socket_flow) socket_flow->close();
    socket_flow = std::make_shared<ReadFlow>();
    socket_flow->session = sink_backlog;
    asio::co_spawn(
        executor,
        read_socket(socket, std::move(connection.rest), generation, *events_sender, socket_flow),
        asio::detached);
  }

  void set_sink_backlog(std::shared_ptr<platform::async::Backlog> backlog) {
    sink_backlog = std::move(backlog);
    if (socket_flow) socket_flow->session = sink_backlog;
  }

  /// The next socket item, handing its room back to the reader.
  SocketItem take_socket_item() {
    SocketItem item = std::move(socket_queue.front());
    socket_queue.pop_front();
    if (auto* line = std::get_if<SocketLine>(&item); line && socket_flow) {
      socket_flow->handed->dequeue(line->text.size());
    }
    return item;
  }

  /// When `line` ends with this shim's end marker: notes its id, and answers the output before it
  /// on the line (often nothing), which is then handled as a line of its own.
  std::optional<std::string> take_end_marker(std::string_view line) {
    if (!end_marker) return std::nullopt;
    auto found = end_marker->find(line);
    if (!found) return std::nullopt;
    ended_ids.emplace_back(found->id);
    if (ended_ids.size() > 8) ended_ids.pop_front();
    return std::string(found->before);
  }

  bool has_ended(std::string_view id) const {
    return std::find(ended_ids.begin(), ended_ids.end(), id) != ended_ids.end();
  }

  /// Waits for the shim to connect with the token, at most `connect_timeout`; fails early when
  /// Vivado exits first.
  asio::awaitable<std::expected<Connection, BackendError>> await_connection(
      std::string_view timeout_text) {
    auto executor = co_await asio::this_coro::executor;
    auto [verified_sender, verified] = platform::async::make_channel<Connection>();
    asio::co_spawn(executor, accept_loop(acceptor, token, verified_sender), asio::detached);
    // Vivado exiting first ends the wait at once instead of after the whole deadline.
    auto exited = std::make_shared<std::optional<std::string>>();
    auto stop_watch = std::make_shared<asio::cancellation_signal>();
    if (child) {
      asio::co_spawn(
          executor, child->wait(),
          asio::bind_cancellation_slot(
              stop_watch->slot(),
              // The signal lives as long as the watch that its slot is bound to.
              [exited, stop_watch, sender = verified_sender](
                  std::exception_ptr,
                  std::expected<platform::process::ExitStatus, platform::IoError> status) mutable {
                if (status) *exited = status->describe();
                // Wakes the wait below; an empty socket marks the exit.
                sender.send(Connection{});
              }));
    }
    {
      auto drop = std::move(verified_sender);
    }
    const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
    std::expected<Connection, BackendError> result =
        std::unexpected(BackendError::worker(std::string(timeout_text)));
    for (;;) {
      auto got = co_await receive_until(verified, deadline);
      if (!got || !*got) break;
      if ((**got).socket) {
        result = std::move(**got);
        break;
      }
      if (exited->has_value()) {
        result = std::unexpected(
            BackendError::worker("vivado exited before the shim connected (" + **exited + ")"));
        break;
      }
    }
    boost::system::error_code ignored;
    acceptor->cancel(ignored);
    stop_watch->emit(asio::cancellation_type::terminal);
    co_return result;
  }

  asio::awaitable<std::expected<void, BackendError>> write_async(std::string line) {
    if (!socket || !socket->is_open()) {
      co_return std::unexpected(BackendError::io(std::make_error_code(std::errc::not_connected)));
    }
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(line),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return std::unexpected(
          BackendError::io(std::error_code(ec.value(), std::system_category())));
    }
    if (n == 0)
      co_return std::unexpected(BackendError::io(std::make_error_code(std::errc::io_error)));
    co_return std::expected<void, BackendError>{};
  }

  asio::awaitable<std::expected<void, BackendError>> write_request(const Request& request) {
    std::string line;
    trov_eda::protocol::write_request(line, request);
    line.push_back('\n');
    co_return co_await write_async(std::move(line));
  }

  asio::awaitable<std::expected<void, BackendError>> dispatch_rpc_call(
      trov_eda::protocol::RpcCall call) {
    Response response = Response::ok(call.id, nullptr);
    if (rpc_handler) {
      // The call runs as a task of its own that holds the handler, and only its answer is
      // awaited: a cancelled request then ends at once, even while the handler works on the
      // blocking pool, whose result is dropped when it comes.
      auto executor = co_await asio::this_coro::executor;
      auto [answer_sender, answer_receiver] = platform::async::make_channel<rpc::RpcResult>();
      asio::co_spawn(
          executor,
          answer_call(rpc_handler, call.method, std::move(call.args), std::move(answer_sender)),
          asio::detached);
      auto answer = co_await answer_receiver.receive();
      if (!answer) {
        co_return std::unexpected(
            BackendError::worker("no answer to the RPC call '" + call.method + "'"));
      }
      response = *answer ? Response::ok(call.id, std::move(**answer))
                         : Response::err(call.id, ErrorPayload{std::move(answer->error()), {}, {}});
    } else {
      response = Response::err(
          call.id,
          ErrorPayload{"no RPC handler configured; can't answer '" + call.method + "'", {}, {}});
    }
    std::string line;
    trov_eda::protocol::write_response(line, response);
    line.push_back('\n');
    co_return co_await write_async(std::move(line));
  }

  /// Answers the call `id`, whose line was past the limit and was thrown away, with an error.
  asio::awaitable<std::expected<void, BackendError>> answer_overlong_call(std::uint64_t id) {
    const Response response = Response::err(
        id, ErrorPayload{"the call's line was longer than the limit of 16 MiB (" +
                             std::to_string(kSocketLineLimit) + " bytes) and was discarded",
                         std::string("TROV_LINE_TOO_LONG"), std::nullopt});
    std::string line;
    trov_eda::protocol::write_response(line, response);
    line.push_back('\n');
    co_return co_await write_async(std::move(line));
  }

  /// Re-sources the shim after a Ctrl-C tore it down, then answers the error the evaluation ends
  /// with.
  asio::awaitable<BackendError> respawn_and_report(std::string output) {
    // The contexts the torn-down shim had open never end; left in place, they would tag every
    // later message with a call that is long gone.
    terminal.end_all_contexts(output);
    auto respawned = co_await respawn_shim();
    co_return torn_down(respawned.has_value(), std::move(output));
  }

  static BackendError torn_down(bool respawned, std::string output) {
    return tcl_error(
        std::string(kTornDown) + std::string(respawned ? kRespawned : kRespawnFailed) + ".",
        std::move(output));
  }

  asio::awaitable<std::expected<void, BackendError>> respawn_shim() {
    auto executor = co_await asio::this_coro::executor;
    shim_dead = true;
    // The old connection is dead: its reader goes, and what it still had queued with it. Its
    // socket stays open until a new one replaces it, so a later request can still be written.
    ++generation;
    socket_ended = true;
    socket_queue.clear();
    if (socket_flow) socket_flow->close();
    if (pty_writer_taken || !pty) {
      co_return std::unexpected(BackendError::worker(
          "respawn_shim: cannot obtain PTY writer: cannot take writer more than once"));
    }
    pty_writer_taken = true;
    const std::string line = "source " + tcl_word(shim_path) + "\n";
    // The terminal is read on this loop, which makes it non-blocking for every holder: the line is
    // typed in with a writer that waits while the terminal's input is full.
    auto writer = pty->writer(executor);
    if (!writer) {
      co_return std::unexpected(BackendError::worker("respawn_shim: PTY write failed: " +
                                                     platform::report(writer.error())));
    }
    auto written = co_await writer->write_all(line);
    if (!written) {
      co_return std::unexpected(BackendError::worker("respawn_shim: PTY write failed: " +
                                                     platform::report(written.error())));
    }
    if (!acceptor) {
      co_return std::unexpected(BackendError::worker(
          "respawn_shim: no listener retained (backend was constructed without one)"));
    }
    auto connection = co_await await_connection(
        "respawn_shim: timed out waiting for re-sourced shim to connect back");
    if (!connection) co_return std::unexpected(std::move(connection).error());
    start_reader(std::move(*connection), executor);
    shim_dead = false;
    co_return std::expected<void, BackendError>{};
  }

  static bool is_teardown(std::string_view line) {
    return line.find("'source' was cancelled") != std::string_view::npos;
  }

  /// Handles the terminal lines that arrived since the last request; only messages reach the
  /// sink. A teardown line among them means the shim is gone.
  asio::awaitable<std::expected<void, BackendError>> drain_pty_between_evals() {
    std::string scratch;
    terminal.flush_classifier(scratch);
    stash_waiting();
    while (!pty_queue.empty()) {
      co_await wait_for_sink_room();
      std::string line = take_pty_line();
      if (is_teardown(line)) {
        // Not inside the co_return's own expression: g++ 12 mishandles temporaries there.
        BackendError dead = co_await respawn_and_report({});
        co_return std::unexpected(std::move(dead));
      }
      if (auto before = take_end_marker(line)) {
        if (!before->empty()) terminal.handle_pty_line_between_evals(*before, pty_read_at);
        continue;
      }
      terminal.handle_pty_line_between_evals(line, pty_read_at);
    }
    terminal.flush_classifier(scratch);
    co_return std::expected<void, BackendError>{};
  }

  /// Whether the terminal is not quiet after all when the marker grace ran out: a busy machine
  /// may run the grace's timer before the reader that has lines waiting. Lets what is ready run
  /// first, then looks at what was handed over and at what the terminal holds unread.
  asio::awaitable<bool> terminal_has_more() {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    stash_waiting();
    if (!pty_queue.empty()) co_return true;
    if (pty_ended || !pty) co_return false;
    int unread = 0;
    co_return ::ioctl(pty->master(), FIONREAD, &unread) == 0 && unread > 0;
  }

  /// Waits for the response to `id`, relaying output and answering RPC calls on the way. The
  /// response is given only once the shim's end marker for `id` has come through the terminal,
  /// so that everything the request printed there is relayed before it; a terminal that ended
  /// (Vivado died) ends that wait too, and so does a terminal that stayed quiet for the marker
  /// grace after the answer came.
  asio::awaitable<std::expected<Response, BackendError>> read_response_for(
      std::uint64_t id, std::string& output,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    using Clock = std::chrono::steady_clock;
    const std::string awaited = std::to_string(id);
    ended_ids.clear();
    std::optional<Response> answer;
    // The id whose marker closes the request: the awaited one, or "0" for a failure the shim could
    // not attach to a request (it marks that with 0 too).
    std::string closing = awaited;
    // Since when the terminal has given nothing while the answer waits for its marker.
    std::optional<Clock::time_point> quiet_since;
    for (;;) {
      stash_waiting();
      if (!pty_queue.empty()) {
        co_await wait_for_sink_room();
        quiet_since.reset();
        std::string line = take_pty_line();
        if (is_teardown(line)) {
          BackendError dead = co_await respawn_and_report(output);
          co_return std::unexpected(std::move(dead));
        }
        if (auto before = take_end_marker(line)) {
          if (!before->empty()) terminal.handle_pty_line_during_eval(*before, output, pty_read_at);
          continue;
        }
        terminal.handle_pty_line_during_eval(line, output, pty_read_at);
        continue;
      }
      if (answer && (has_ended(closing) || pty_ended)) {
        trov_timing_log("response_arrival", 0,
                        "id=" + awaited + " kind=" + (answer->is_ok() ? "Ok" : "Err"));
        terminal.flush_classifier(output);
        co_return std::move(*answer);
      }
      if (!socket_queue.empty()) {
        SocketItem item = take_socket_item();
        if (std::holds_alternative<SocketEnded>(item)) {
          socket_ended = true;
          continue;
        }
        if (auto* failed = std::get_if<SocketFailed>(&item)) {
          co_return std::unexpected(BackendError::io(failed->error));
        }
        auto& line = std::get<SocketLine>(item);
        if (line.overlong != 0) {
          // A call whose line was too long waits for its answer in the shim: it gets one, an
          // error that user code may catch, and the request goes on.
          if (auto call = overlong_call_id(line.head)) {
            auto refused = co_await answer_overlong_call(*call);
            if (!refused) co_return std::unexpected(std::move(refused).error());
            continue;
          }
          // The request fails, but its output and its end still come: the wait goes on for its
          // marker, so that nothing it printed is taken for the next request's.
          if (!answer) {
            answer = Response::err(
                id, ErrorPayload{"a line from the shim was longer than the limit of 16 MiB (" +
                                     std::to_string(kSocketLineLimit) + " bytes) and was discarded",
                                 std::string("TROV_LINE_TOO_LONG"), std::nullopt});
          }
          continue;
        }
        if (!line.valid) co_return std::unexpected(BackendError::io(NotUtf8Error()));
        const std::string_view trimmed = platform::text::trim_unicode_white_space(line.text);
        if (trimmed.empty()) continue;
        auto message = trov_eda::protocol::read_wire_message(trimmed);
        if (!message) {
          co_return std::unexpected(
              BackendError::worker("malformed message from shim: " + message.error().message() +
                                   "; payload=" + std::string(trimmed)));
        }
        if (auto* response = std::get_if<Response>(&*message)) {
          // A failure the shim could not attach to a request answers the one awaited.
          const bool orphan_failure = response->id == 0 && !response->is_ok();
          if (response->id != id && !orphan_failure) continue;
          if (answer) continue;
          if (orphan_failure) {
            response->id = id;
            closing = "0";
          }
          answer = std::move(*response);
          continue;
        }
        if (auto* chunk = std::get_if<trov_eda::protocol::StreamMessage>(&*message)) {
          if (chunk->id != id) continue;
          co_await wait_for_sink_room();
          terminal.deliver_shim_chunk(chunk->data, output);
          continue;
        }
        auto dispatched =
            co_await dispatch_rpc_call(std::get<trov_eda::protocol::RpcCall>(std::move(*message)));
        if (!dispatched) co_return std::unexpected(std::move(dispatched).error());
        continue;
      }
      // A shim that closed its socket after answering (a shutdown) still ends on its marker.
      if (socket_ended && !answer) {
        co_return std::unexpected(BackendError::worker("vivado shim closed protocol socket"));
      }
      if (socket_ended && pty_ended) {
        co_return std::unexpected(BackendError::worker("vivado shim closed protocol socket"));
      }
      // Only the marker is missing: the terminal has this long to bring it. Anything read in the
      // meantime starts the grace again.
      std::optional<Clock::time_point> grace;
      if (answer) {
        if (!quiet_since) quiet_since = Clock::now();
        grace = *quiet_since + marker_grace;
      }
      if (deadline || grace) {
        auto until = Clock::time_point::max();
        for (const auto& time : {deadline, grace}) {
          if (time) until = std::min(until, *time);
        }
        auto got = co_await receive_until(*events, until);
        if (got) {
          if (*got) stash(std::move(**got));
          continue;
        }
        if (grace && Clock::now() >= *grace) {
          const bool more = co_await terminal_has_more();
          if (more) {
            quiet_since.reset();
            continue;
          }
        }
        if (!grace || Clock::now() < *grace) {
          co_return std::unexpected(BackendError::worker("timed out waiting for the response"));
        }
        warning("request " + awaited + " was answered without its end marker on the terminal; " +
                "its output may be incomplete");
        trov_timing_log("response_arrival", 0,
                        "id=" + awaited + " kind=" + (answer->is_ok() ? "Ok" : "Err"));
        terminal.flush_classifier(output);
        co_return std::move(*answer);
      }
      auto event = co_await events->receive();
      if (event) stash(std::move(*event));
    }
  }

  /// Takes Vivado's start-up output (its banner, the echo of `source`) up to the shim's start-up
  /// marker, so that none of it is taken for the first request's; only messages go on, as between
  /// requests. Ends early when the terminal ends; fails when the marker does not come in time.
  asio::awaitable<std::expected<void, BackendError>> await_start_marker(
      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      stash_waiting();
      while (!pty_queue.empty()) {
        std::string line = take_pty_line();
        if (auto before = take_end_marker(line)) {
          if (!before->empty()) terminal.handle_pty_line_between_evals(*before, pty_read_at);
          if (has_ended("start")) co_return std::expected<void, BackendError>{};
          continue;
        }
        terminal.handle_pty_line_between_evals(line, pty_read_at);
      }
      if (pty_ended) co_return std::expected<void, BackendError>{};
      auto got = co_await receive_until(*events, deadline);
      if (!got) {
        co_return std::unexpected(
            BackendError::worker("timed out waiting for the shim to finish starting"));
      }
      if (!*got) co_return std::expected<void, BackendError>{};
      stash(std::move(**got));
    }
  }

  /// Collects terminal lines that follow an error response for a short while, so that Vivado's
  /// own error lines reach the sink before the error.
  asio::awaitable<void> settle_late_pty_after_err() {
    using Clock = std::chrono::steady_clock;
    std::string scratch;
    const auto deadline = Clock::now() + std::chrono::milliseconds(50);
    while (Clock::now() < deadline) {
      stash_waiting();
      if (pty_queue.empty()) {
        if (pty_ended) break;
        auto got = co_await receive_until(
            *events, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
        if (!got || !*got) break;
        stash(std::move(**got));
        continue;
      }
      std::string line = take_pty_line();
      if (auto before = take_end_marker(line)) {
        if (!before->empty()) terminal.handle_pty_line_during_eval(*before, scratch, pty_read_at);
        continue;
      }
      terminal.handle_pty_line_during_eval(line, scratch, pty_read_at);
    }
    terminal.flush_classifier(scratch);
  }
};

// ---- The backend
// ----------------------------------------------------------------------------------

VivadoBackend::VivadoBackend(std::unique_ptr<Internals> internals) : in_(std::move(internals)) {}

VivadoBackend::~VivadoBackend() = default;

asio::awaitable<std::expected<std::unique_ptr<VivadoBackend>, BackendError>> VivadoBackend::spawn(
    VivadoConfig config) {
  auto executor = co_await asio::this_coro::executor;
  const std::filesystem::path vivado = CO_TRY(resolve_vivado(config));

  TempDir shim_dir = CO_TRY(TempDir::make("trov-vivado-shim-"));
  const std::string shim_path = shim_dir.path() + "/vivado-shim.tcl";
  auto wrote =
      co_await platform::async::run_blocking([&shim_path]() -> std::expected<void, BackendError> {
        platform::fs::Fd fd(
            ::open(shim_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
          return std::unexpected(io_error("creating", shim_path, platform::fs::last_error()));
        const std::string_view text = shim_text();
        auto done = platform::fs::write_all(
            fd.get(), std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
        if (!done) return std::unexpected(io_error("writing", shim_path, done.error()));
        return {};
      });
  if (!wrote) co_return std::unexpected(std::move(wrote).error());

  std::optional<TempDir> cwd_dir;
  std::string cwd;
  if (config.cwd) {
    cwd = config.cwd->string();
  } else if (!config.auto_project || !config.auto_project->persist_dir) {
    cwd_dir.emplace(CO_TRY(TempDir::make("trov-vivado-cwd-")));
    cwd = cwd_dir->path();
  } else {
    const auto dir = *config.auto_project->persist_dir / config.auto_project->name;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) co_return std::unexpected(io_error("creating", dir.string(), ec));
    cwd = dir.string();
  }

  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  {
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      co_return std::unexpected(
          BackendError::io(std::error_code(ec.value(), std::system_category())));
    }
  }
  const auto local = acceptor->local_endpoint();
  const std::string address = local.address().to_string() + ":" + std::to_string(local.port());

  auto pty = platform::process::Pty::open(24, 80);
  if (!pty)
    co_return std::unexpected(
        BackendError::worker("openpty failed: " + platform::report(pty.error())));

  const std::string token = platform::random_hex(32);
  // A second secret, for the end markers: they travel on the terminal, which the connection's
  // token never does.
  const std::string marker_nonce = platform::random_hex(16);
  EndMarker end_marker(marker_nonce);
  // A bare name would be looked up on PATH again; keep the file that was found.
  const std::string program =
      vivado.string().find('/') == std::string::npos ? "./" + vivado.string() : vivado.string();
  platform::process::Command command(program);
  command.args({"-mode", "tcl", "-nojournal", "-nolog", "-source", shim_path})
      .env("TROV_PROTOCOL_ADDR", address)
      .env("TROV_PROTOCOL_TOKEN", token)
      .env("TROV_END_MARKER_NONCE", marker_nonce)
      .env("TROV_INFO_WITH_STACK", config.info_with_stack ? "1" : "0")
      .cwd(cwd)
      .on_drop(platform::process::OnDrop::KillGroup);
  if (const char* trace = std::getenv("TROV_TRACE_STACK_CAPTURE");
      trace != nullptr && platform::text::is_valid_utf8(trace)) {
    command.env("TROV_TRACE_STACK_CAPTURE", trace);
  }
  auto child = pty->spawn(command);
  if (!child) {
    co_return std::unexpected(BackendError::worker("failed to spawn vivado at " + vivado.string() +
                                                   ": " + platform::report(child.error())));
  }

  auto reader = pty->reader(executor);
  if (!reader) {
    co_return std::unexpected(
        BackendError::worker("pty reader clone failed: " + platform::report(reader.error())));
  }
  std::optional<platform::fs::Fd> raw_log;
  if (config.raw_log) raw_log = CO_TRY(open_log(*config.raw_log));

  const char* trace_env = std::getenv("TROV_TRACE_MESSAGE_SOURCES");
  const bool trace =
      trace_flag_value(trace_env != nullptr && platform::text::is_valid_utf8(trace_env)
                           ? std::optional<std::string_view>(trace_env)
                           : std::nullopt);
  std::optional<platform::fs::Fd> verbose_log;
  if (config.verbose_log) verbose_log = CO_TRY(open_log(*config.verbose_log));

  auto in =
      std::make_unique<Internals>(std::move(shim_dir), std::move(cwd_dir),
                                  TerminalOutput(config.verbose, trace, std::move(verbose_log)));
  in->shim_path = shim_path;
  in->token = token;
  in->end_marker = end_marker;
  in->acceptor = acceptor;
  in->pty.emplace(std::move(*pty));
  in->child.emplace(std::move(*child));
  in->rpc_handler = config.rpc_handler;
  in->connect_timeout = config.connect_timeout;
  in->shutdown_timeout = config.shutdown_timeout;
  in->marker_grace = config.marker_grace;
  in->warn = std::move(config.warn);
  if (config.auto_project) in->project_lock = config.auto_project->project_lock;
  auto [sender, receiver] = platform::async::make_channel<Event>();
  in->events.emplace(std::move(receiver));
  in->events_sender.emplace(sender);
  // The terminal is read on this loop, like the socket: the end marker that closes a request then
  // reaches the backend without a hop between threads.
  asio::co_spawn(executor,
                 read_terminal(std::move(*reader), TerminalLines(std::move(raw_log), end_marker),
                               sender, in->terminal_flow),
                 asio::bind_cancellation_slot(in->terminal_flow->stop.slot(), asio::detached));

  // From here on a failure drops `in`, which kills Vivado's group and reaps it.
  auto connection = co_await in->await_connection("timed out waiting for shim to connect");
  if (!connection) co_return std::unexpected(std::move(connection).error());
  in->start_reader(std::move(*connection), executor);
  auto started =
      co_await in->await_start_marker(std::chrono::steady_clock::now() + in->connect_timeout);
  if (!started) co_return std::unexpected(std::move(started).error());

  std::unique_ptr<VivadoBackend> backend(new VivadoBackend(std::move(in)));
  if (config.auto_project) {
    const AutoProject& project = *config.auto_project;
    auto setup = co_await backend->eval(project_setup_tcl(project));
    if (!setup) {
      const std::string persist =
          project.persist_dir
              ? "Some(" + platform::text::debug_quote(project.persist_dir->string()) + ")"
              : "None";
      co_return std::unexpected(BackendError::worker(
          "auto-creating Vivado project (name=" + project.name + ", part=" + project.part +
          ", persist_dir=" + persist + "): " + setup.error().display()));
    }
  }
  co_return backend;
}

asio::awaitable<std::expected<EvalOutput, BackendError>> VivadoBackend::eval(std::string tcl) {
  if (in_->shim_dead) co_return std::unexpected(tcl_error(std::string(kDeadShim), ""));
  auto drained = co_await in_->drain_pty_between_evals();
  if (!drained) co_return std::unexpected(std::move(drained).error());
  const std::uint64_t id = in_->next_id.fetch_add(1);
  // Named, not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
  const Request request{id, trov_eda::protocol::EvalOp{std::move(tcl)}};
  auto written = co_await in_->write_request(request);
  if (!written) co_return std::unexpected(std::move(written).error());
  std::string output;
  auto response = co_await in_->read_response_for(id, output);
  if (!response) co_return std::unexpected(std::move(response).error());
  if (auto* ok = std::get_if<ResponseOk>(&response->result)) {
    std::string result =
        ok->result.is_string()
            ? ok->result.get<std::string>()
            : ok->result.dump(-1, ' ', false, trov_eda::protocol::Value::error_handler_t::replace);
    co_return EvalOutput{std::move(result), std::move(output)};
  }
  co_await in_->settle_late_pty_after_err();
  auto& error = std::get<ResponseErr>(response->result).error;
  co_return std::unexpected(BackendError(BackendError::Tcl{
      std::move(error.message), std::move(error.code), std::move(error.info), std::move(output)}));
}

asio::awaitable<std::expected<Response, BackendError>> VivadoBackend::send(Request request) {
  auto drained = co_await in_->drain_pty_between_evals();
  if (!drained) co_return std::unexpected(std::move(drained).error());
  if (request.id == 0) request.id = in_->next_id.fetch_add(1);
  auto written = co_await in_->write_request(request);
  if (!written) co_return std::unexpected(std::move(written).error());
  std::string output;
  co_return co_await in_->read_response_for(request.id, output);
}

void VivadoBackend::set_stdout_sink(std::optional<trov_eda::Sink> sink) {
  in_->terminal.set_sink(std::move(sink));
}

void VivadoBackend::set_sink_backlog(std::shared_ptr<platform::async::Backlog> backlog) {
  in_->set_sink_backlog(std::move(backlog));
}

void VivadoBackend::interrupt() {
  if (!in_->child) return;
  interrupt_process_group(static_cast<std::uint32_t>(in_->child->pid()));
}

asio::awaitable<std::string> VivadoBackend::exited() {
  if (!in_->child) co_return "vivado was shut down";
  // The wait holds the child's state, not the backend: this may outlive both.
  auto status = co_await in_->child->wait();
  co_return status ? status->describe() : platform::report(status.error());
}

std::optional<std::uint32_t> VivadoBackend::child_pid() const {
  if (!in_->child) return std::nullopt;
  return static_cast<std::uint32_t>(in_->child->pid());
}

asio::awaitable<std::expected<void, BackendError>> VivadoBackend::shutdown() {
  if (!in_->child) co_return std::expected<void, BackendError>{};
  using Clock = std::chrono::steady_clock;
  // One deadline covers the response and the exit; then the group is killed.
  const auto deadline = Clock::now() + in_->shutdown_timeout;
  const std::uint64_t id = in_->next_id.fetch_add(1);
  const Request request{id, trov_eda::protocol::ShutdownOp{}};
  if (co_await in_->write_request(request)) {
    std::string output;
    (void)co_await in_->read_response_for(id, output, deadline);
  }
  platform::process::Child child = std::move(*in_->child);
  in_->child.reset();

  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([signal](boost::system::error_code ec) {
    if (!ec) signal->emit(asio::cancellation_type::terminal);
  });
  auto status = co_await asio::co_spawn(
      executor, child.wait(), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  timer.cancel();
  // Whatever Vivado left on the terminal goes with it, so the reader sees the terminal end.
  (void)child.kill();
  if (!status) status = co_await child.wait();

  // The reader ends once the terminal has no holder left; its end is awaited for a bounded time.
  const auto reader_deadline = Clock::now() + std::chrono::seconds(2);
  while (!in_->pty_ended) {
    auto got = co_await receive_until(*in_->events, reader_deadline);
    if (!got || !*got) break;
    in_->stash(std::move(**got));
  }
  if (!status) co_return std::unexpected(BackendError::io(std::move(status).error()));
  co_return std::expected<void, BackendError>{};
}

}  // namespace trov_vivado::worker
