// File: trov-lib/git_transport.cpp
#include "trov-lib/git_transport.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stop_token>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/async/pool.hpp"
#include "platform/async/run_here.hpp"
#include "platform/base/error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/url.hpp"
#include "trov-lib/internal/credential_helper.hpp"
#include "trov-lib/internal/files.hpp"
#include "trov-lib/internal/git_setup.hpp"
#include "trov-lib/internal/owned_dir.hpp"

namespace trov_lib {

namespace {

using trov_core::TrovError;

namespace asio = boost::asio;

// Git operations run on a pool of their own that is never destroyed: an operation stuck on a
// server that never answers is left behind at its time limit, and must hold up neither the
// runtime's pool when it is joined nor the end of the program.
platform::async::BlockingPool& git_pool() {
  static auto* pool =
      new platform::async::BlockingPool(platform::async::BlockingPool::default_size());
  return *pool;
}

std::string last_git_error() {
  const git_error* e = git_error_last();
  return e != nullptr && e->message != nullptr ? e->message : "unknown error";
}

TrovError git_error(std::string_view what) {
  return TrovError::Git{fmt::format("{}: {}", what, last_git_error())};
}

// What one operation's callbacks share with the thread that waits for it.
struct CallbackState {
  std::optional<Credentials> credentials;
  int calls = 0;
  const std::atomic<bool>* cancel = nullptr;
  /// The remote's URL, for the port its SSH host key is recorded under.
  std::string url;
};

bool cancelled(void* payload) {
  auto* state = static_cast<CallbackState*>(payload);
  return state->cancel != nullptr && state->cancel->load(std::memory_order_relaxed);
}

// The host of an https URL, or empty.
std::string https_host(const char* url) {
  if (url == nullptr || std::string_view(url).rfind("https://", 0) != 0) return {};
  auto host = platform::fs::url_host(url);
  return host ? *host : std::string();
}

int credential_callback(git_credential** out, const char* url, const char* username_from_url,
                        unsigned int allowed_types, void* payload) {
  auto* state = static_cast<CallbackState*>(payload);
  if (cancelled(payload)) return GIT_EUSER;
  // The login and password are offered once per operation; a second request means they were
  // refused, and libgit2 is then answered with its default credential.
  if (++state->calls > 1) return git_credential_default_new(out);
  // The pair goes only to the https host whose netrc entry gave it, never over plain http, to
  // another host, or to a host a redirect leads to.
  if ((allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) != 0 && state->credentials &&
      !state->credentials->machine.empty() && https_host(url) == state->credentials->machine)
    return git_credential_userpass_plaintext_new(out, state->credentials->login.c_str(),
                                                 state->credentials->password.c_str());
  if (username_from_url != nullptr && (allowed_types & GIT_CREDENTIAL_SSH_KEY) != 0) {
    if (git_credential_ssh_key_from_agent(out, username_from_url) == 0) return 0;
  }
  // git's own credential helper, when the user configured one, answers for its hosts.
  if ((allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) != 0 && url != nullptr &&
      internal::credential_helper_configured()) {
    if (auto pair = internal::fill_from_credential_helper(url, username_from_url, state->cancel))
      return git_credential_userpass_plaintext_new(out, pair->first.c_str(), pair->second.c_str());
  }
  return git_credential_default_new(out);
}

int transfer_callback(const git_indexer_progress*, void* payload) {
  return cancelled(payload) ? -1 : 0;
}

int sideband_callback(const char*, int, void* payload) { return cancelled(payload) ? -1 : 0; }

// The port of an ssh:// URL ("ssh://user@host:port/path"), else 22.
int ssh_port(std::string_view url) {
  if (!url.starts_with("ssh://")) return 22;
  std::string_view rest = url.substr(6);
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return 22;
  int port = 0;
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return 22;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port <= 65535 ? port : 22;
}

// https certificates are left to libgit2's own verification. libgit2 1.5 trusts no SSH host key
// by itself: one is accepted when the user's known_hosts (or the system's) records it for the
// host, as OpenSSH would, and refused otherwise.
int certificate_callback(git_cert* cert, int, const char* host, void* payload) {
  if (cancelled(payload)) return -1;
  if (cert == nullptr || cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) return GIT_PASSTHROUGH;
  const auto* key = reinterpret_cast<const git_cert_hostkey*>(cert);
  const std::string name = host != nullptr ? host : "";
  if ((key->type & GIT_CERT_SSH_RAW) != 0 && key->hostkey != nullptr) {
    const int port = ssh_port(static_cast<CallbackState*>(payload)->url);
    std::vector<std::string> files;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
      files.push_back(std::string(home) + "/.ssh/known_hosts");
    files.push_back("/etc/ssh/ssh_known_hosts");
    for (const auto& file : files)
      if (internal::ssh_host_key_known(file, name, port, key->hostkey, key->hostkey_len)) return 0;
  }
  git_error_set_str(GIT_ERROR_SSH,
                    fmt::format("the SSH host key of '{}' is not in known_hosts", name).c_str());
  return GIT_ECERTIFICATE;
}

git_remote_callbacks make_callbacks(CallbackState& state) {
  git_remote_callbacks callbacks;
  git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
  callbacks.credentials = credential_callback;
  callbacks.transfer_progress = transfer_callback;
  callbacks.sideband_progress = sideband_callback;
  callbacks.certificate_check = certificate_callback;
  callbacks.payload = &state;
  return callbacks;
}

// Operations that carry credentials never follow a redirect; the others keep libgit2's default.
git_remote_redirect_t redirects(const std::optional<Credentials>& credentials) {
  return credentials ? GIT_REMOTE_REDIRECT_NONE : git_remote_redirect_t{};
}

template <class T, auto Free>
struct Handle {
  T* ptr = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ptr != nullptr) Free(ptr);
  }
};
using Repository = Handle<git_repository, &::git_repository_free>;
using Remote = Handle<git_remote, &::git_remote_free>;
using Commit = Handle<git_commit, &::git_commit_free>;
using Submodule = Handle<git_submodule, &::git_submodule_free>;

// Runs `work` on the git pool and waits at most `limit` for it. At the limit the timer wins the
// race: the wait ends with `timeout`, the work's cancel flag is raised (its callbacks then fail
// the transfer and kill a running credential helper), and the work finishes alone, its result
// dropped; whatever it holds lives until then.
template <class T, class Work>
asio::awaitable<std::expected<T, TrovError>> run_with_limit(Work work, std::chrono::seconds limit,
                                                            std::string_view pool_failure,
                                                            std::string timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto job = [work = std::move(work)](std::stop_token stop) mutable {
    std::atomic<bool> cancel{false};
    std::stop_callback raise(stop, [&cancel] { cancel.store(true); });
    return work(cancel);
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Both operands are named before the co_await (g++ 12 mishandles lambdas and temporaries made
  // in its operand).
  auto ran = platform::async::run_blocking_or_cancel(git_pool(), std::move(job));
  auto expired = timer.async_wait(asio::use_awaitable);
  auto race = std::move(ran) || std::move(expired);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::unexpected(TrovError::Git{std::move(timeout)});
  auto& done = std::get<0>(first);
  if (!done)
    co_return std::unexpected(
        TrovError::Git{fmt::format("{}: {}", pool_failure, done.error().message())});
  co_return std::move(*done);
}

std::expected<std::string, TrovError> ls_remote_work(const std::string& url,
                                                     const std::string& branch,
                                                     const std::optional<Credentials>& credentials,
                                                     const std::atomic<bool>& cancel) {
  auto loaded = internal::init_libgit2();
  if (!loaded) return std::unexpected(TrovError::Git{loaded.error()});
  auto tmp = SharedTempDir::create();
  if (!tmp) return std::unexpected(std::move(tmp).error());
  Repository repo;
  if (git_repository_init(&repo.ptr, (*tmp)->path().c_str(), 1) != 0)
    return std::unexpected(git_error("Failed to initialize temporary repository"));
  Remote remote;
  if (git_remote_create_anonymous(&remote.ptr, repo.ptr, url.c_str()) != 0)
    return std::unexpected(git_error("Failed to create remote"));
  CallbackState state{credentials, 0, &cancel, url};
  git_remote_connect_options options;
  git_remote_connect_options_init(&options, GIT_REMOTE_CONNECT_OPTIONS_VERSION);
  options.callbacks = make_callbacks(state);
  options.follow_redirects = redirects(credentials);
  if (git_remote_connect_ext(remote.ptr, GIT_DIRECTION_FETCH, &options) != 0)
    return std::unexpected(git_error("Failed to connect to remote"));
  git_remote_disconnect(remote.ptr);
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  if (git_remote_ls(&heads, &count, remote.ptr) != 0)
    return std::unexpected(git_error("Failed to list remote references"));
  const std::string wanted = "refs/heads/" + branch;
  for (size_t i = 0; i < count; ++i) {
    if (heads[i]->name != nullptr && wanted == heads[i]->name) {
      char hex[GIT_OID_HEXSZ + 1];
      git_oid_tostr(hex, sizeof hex, &heads[i]->oid);
      return std::string(hex);
    }
  }
  return std::unexpected(
      TrovError::Git{fmt::format("Branch '{}' not found in remote repository", branch)});
}

// A submodule URL that leads anywhere but an https or ssh server (a local path, file://, git://,
// plain http) is refused before anything is fetched from it.
bool https_or_ssh(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("ssh://")) return true;
  // The scp-like form user@host:path, with no scheme before it.
  const auto at = url.find('@');
  const auto colon = url.find(':');
  return at != std::string_view::npos && at > 0 && colon != std::string_view::npos &&
         colon > at + 1 && url.find('/') > colon;
}

std::string submodule_name(git_submodule* sm) {
  const char* name = git_submodule_name(sm);
  return name != nullptr ? name : "unknown";
}

std::expected<void, TrovError> update_submodules(git_repository* repo) {
  std::vector<std::string> names;
  auto collect = [](git_submodule* sm, const char* name, void* payload) -> int {
    (void)sm;
    static_cast<std::vector<std::string>*>(payload)->push_back(name != nullptr ? name : "");
    return 0;
  };
  if (git_submodule_foreach(repo, collect, &names) != 0)
    return std::unexpected(git_error("Failed to list submodules"));
  for (const auto& listed : names) {
    Submodule sm;
    if (git_submodule_lookup(&sm.ptr, repo, listed.c_str()) != 0)
      return std::unexpected(git_error(
          fmt::format("Failed to init submodule '{}'", listed.empty() ? "unknown" : listed)));
    const std::string name = submodule_name(sm.ptr);
    if (git_submodule_init(sm.ptr, 0) != 0)
      return std::unexpected(git_error(fmt::format("Failed to init submodule '{}'", name)));
    git_buf resolved = GIT_BUF_INIT;
    const char* url = git_submodule_url(sm.ptr);
    std::string effective = url != nullptr ? url : "";
    if (url != nullptr && git_submodule_resolve_url(&resolved, repo, url) == 0)
      effective = resolved.ptr;
    git_buf_dispose(&resolved);
    if (!https_or_ssh(effective))
      return std::unexpected(TrovError::Git{fmt::format(
          "Failed to update submodule '{}': submodule URL '{}' is neither https nor ssh", name,
          platform::fs::url_without_userinfo(effective))});
    git_submodule_update_options options;
    git_submodule_update_options_init(&options, GIT_SUBMODULE_UPDATE_OPTIONS_VERSION);
    if (git_submodule_update(sm.ptr, 1, &options) != 0)
      return std::unexpected(git_error(fmt::format("Failed to update submodule '{}'", name)));
  }
  return {};
}

std::expected<void, TrovError> download_work(const std::string& url, const std::string& commit,
                                             const std::filesystem::path& dest,
                                             const std::optional<Credentials>& credentials,
                                             bool submodules, const std::atomic<bool>& cancel) {
  auto loaded = internal::init_libgit2();
  if (!loaded) return std::unexpected(TrovError::Git{loaded.error()});
  CallbackState state{credentials, 0, &cancel, url};
  const std::string shown = platform::fs::url_without_userinfo(url);
  git_oid oid;
  if (git_oid_fromstr(&oid, commit.c_str()) != 0)
    return std::unexpected(git_error(fmt::format("Invalid commit SHA '{}'", commit)));
  Repository repo;
  if (git_repository_init(&repo.ptr, dest.c_str(), 0) != 0)
    return std::unexpected(git_error("Failed to create repository"));
  Remote remote;
  if (git_remote_create_anonymous(&remote.ptr, repo.ptr, url.c_str()) != 0)
    return std::unexpected(git_error("Failed to add remote"));
  git_fetch_options options;
  git_fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION);
  options.callbacks = make_callbacks(state);
  options.follow_redirects = redirects(credentials);
  char* refspec = const_cast<char*>(commit.c_str());
  const git_strarray refspecs{&refspec, 1};
  if (git_remote_fetch(remote.ptr, &refspecs, &options, nullptr) != 0)
    return std::unexpected(
        git_error(fmt::format("Failed to fetch commit '{}' from {}", commit, shown)));
  Commit found;
  if (git_commit_lookup(&found.ptr, repo.ptr, &oid) != 0)
    return std::unexpected(TrovError::Git{fmt::format(
        "Commit '{}' is not in {}. The repository may have been rewritten since trov.lock "
        "recorded it; `trov update` will re-resolve it. ({})",
        commit, shown, last_git_error())});
  git_checkout_options checkout;
  git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
  checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
  // The checkout is read once and thrown away: an index of it (a stat and an entry for each file)
  // serves only the submodule update, which finds the submodules' commits there.
  if (!submodules) checkout.checkout_strategy |= GIT_CHECKOUT_DONT_WRITE_INDEX;
  // Files are written as committed: no line-ending or keyword filter of the user's configuration
  // or of the repository's attributes changes what the cache (and its fingerprints) holds, and no
  // attribute look-up is made for each file.
  checkout.disable_filters = 1;
  if (git_checkout_tree(repo.ptr, reinterpret_cast<const git_object*>(found.ptr), &checkout) != 0)
    return std::unexpected(git_error(fmt::format("Failed to checkout commit '{}'", commit)));
  if (git_repository_set_head_detached(repo.ptr, &oid) != 0)
    return std::unexpected(git_error(fmt::format("Failed to set HEAD to commit '{}'", commit)));
  if (submodules) return update_submodules(repo.ptr);
  return {};
}

}  // namespace

std::vector<int> credential_answers(const std::vector<CredentialRequest>& requests,
                                    const std::optional<Credentials>& credentials) {
  if (!internal::init_libgit2()) return {};
  CallbackState state{credentials, 0, nullptr, {}};
  std::vector<int> out;
  for (const auto& r : requests) {
    git_credential* answer = nullptr;
    const int rc = credential_callback(&answer, r.url.c_str(), r.user ? r.user->c_str() : nullptr,
                                       r.allowed_types, &state);
    if (rc != 0) {
      out.push_back(rc);
      continue;
    }
    out.push_back(static_cast<int>(answer->credtype));
    git_credential_free(answer);
  }
  return out;
}

std::filesystem::path SharedTempDir::location() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base;
}

std::expected<std::shared_ptr<SharedTempDir>, TrovError> SharedTempDir::create() {
  const std::filesystem::path base = location();
  auto fail = [](int error) {
    return std::unexpected(TrovError::FileSystem{
        fmt::format("Failed to create temporary directory: {}",
                    platform::system_error_text(std::error_code(error, std::generic_category())))});
  };
  auto parent = platform::fs::open_directory(base.string());
  if (!parent) return fail(parent.error().value());
  // Made and locked under a name that leftover removal leaves alone for a while, then renamed: a
  // directory under its working name is always held by the process that works in it.
  for (int attempt = 0;; ++attempt) {
    const std::string suffix = platform::fs::temporary_name().substr(10);
    const std::string name = std::string(kWorkPrefix) + suffix;
    auto lock =
        internal::make_owned_directory(parent->get(), name, std::string(kStagingPrefix) + suffix);
    if (lock) {
      auto dir = std::shared_ptr<SharedTempDir>(new SharedTempDir(base / name));
      dir->lock_ = std::move(*lock);
      return dir;
    }
    if (lock.error() != std::errc::file_exists || attempt == 10) return fail(lock.error().value());
  }
}

void SharedTempDir::remove_leftovers() {
  auto parent = platform::fs::open_directory(location().string());
  if (!parent) return;
  internal::remove_unowned_directories(parent->get(), [](std::string_view name) {
    if (name.starts_with(kWorkPrefix)) return internal::WorkName::Owned;
    if (name.starts_with(kStagingPrefix)) return internal::WorkName::Staging;
    return internal::WorkName::Other;
  });
}

SharedTempDir::~SharedTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // The lock goes with the descriptor, after the directory.
}

std::string normalize_repo_url(std::string_view url, std::string_view web_host) {
  if (!web_host.empty() && url.find(web_host) != std::string_view::npos && !url.ends_with(".git"))
    return std::string(url) + ".git";
  return std::string(url);
}

void trust_git_certificates_for_tests(const std::filesystem::path& file) {
  if (!internal::init_libgit2()) return;
  git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file.c_str(), nullptr);
}

asio::awaitable<std::expected<std::string, TrovError>> get_branch_head_commit(
    std::string url, std::string branch, std::optional<Credentials> credentials, GitLimits limits) {
  auto work = [url = normalize_repo_url(url), branch = std::move(branch),
               credentials = std::move(credentials)](const std::atomic<bool>& cancel) {
    return ls_remote_work(url, branch, credentials, cancel);
  };
  // Made before the co_await: g++ 12 destroys twice the temporaries made in its operand.
  auto limited = run_with_limit<std::string>(
      std::move(work), limits.ls_remote, "Failed to execute git ls-remote task",
      fmt::format("Git ls-remote timed out after {} seconds", limits.ls_remote.count()));
  auto head = co_await std::move(limited);
  co_return head;
}

asio::awaitable<std::expected<void, TrovError>> download_dependency(
    std::string url, std::string commit, std::shared_ptr<SharedTempDir> dest_owner,
    std::filesystem::path dest, std::optional<Credentials> credentials, bool submodules,
    GitLimits limits) {
  auto work = [url = normalize_repo_url(url), commit = std::move(commit),
               owner = std::move(dest_owner), dest = std::move(dest),
               credentials = std::move(credentials),
               submodules](const std::atomic<bool>& cancel) mutable {
    auto result = download_work(url, commit, dest, credentials, submodules, cancel);
    // The work's share of the directory goes before its result is handed over, so that a caller
    // that lets go last removes the directory at once.
    owner.reset();
    return result;
  };
  auto limited = run_with_limit<void>(
      std::move(work), limits.clone, "Failed to execute git operations",
      fmt::format("Git clone timed out after {} seconds", limits.clone.count()));
  auto done = co_await std::move(limited);
  co_return done;
}

std::expected<std::string, TrovError> branch_head_commit_blocking(
    std::string_view url, std::string_view branch, const std::optional<Credentials>& credentials,
    const GitLimits& limits) {
  return platform::async::run_here(
      get_branch_head_commit(std::string(url), std::string(branch), credentials, limits));
}

std::expected<void, TrovError> download_dependency_blocking(
    std::string_view url, std::string_view commit, std::shared_ptr<SharedTempDir> dest_owner,
    const std::filesystem::path& dest, const std::optional<Credentials>& credentials,
    bool submodules, const GitLimits& limits) {
  return platform::async::run_here(download_dependency(std::string(url), std::string(commit),
                                                       std::move(dest_owner), dest, credentials,
                                                       submodules, limits));
}

}  // namespace trov_lib
