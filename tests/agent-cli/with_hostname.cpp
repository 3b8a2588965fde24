// File: tests/agent-cli/with_hostname.cpp
// Runs a program as though this machine had another host name, and optionally another
// /etc/hostname, without touching the machine's own: a private UTS and mount namespace (root only).
//
//   with-hostname NAME [--etc-hostname FILE] -- PROGRAM ARGS...
//
// Exits 77 when the namespaces cannot be made, so that a test can tell "not possible here" from a
// failure of the program.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: with-hostname NAME [--etc-hostname FILE] -- PROGRAM ARGS...\n");
    return 2;
  }
  const std::string name = argv[1];
  std::string etc_hostname;
  int i = 2;
  if (std::strcmp(argv[i], "--etc-hostname") == 0 && i + 1 < argc) {
    etc_hostname = argv[i + 1];
    i += 2;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    std::fprintf(stderr, "with-hostname: expected -- PROGRAM\n");
    return 2;
  }
  if (::unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) {
    std::perror("with-hostname: unshare");
    return 77;
  }
  // Keep the bind mount below inside this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("with-hostname: making mounts private");
    return 77;
  }
  if (!etc_hostname.empty() && ::mount(etc_hostname.c_str(), "/etc/hostname", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("with-hostname: bind mount over /etc/hostname");
    return 77;
  }
  if (::sethostname(name.data(), name.size()) != 0) {
    std::perror("with-hostname: sethostname");
    return 77;
  }
  ::execv(argv[i + 1], argv + i + 1);
  std::perror("with-hostname: exec");
  return 127;
}
