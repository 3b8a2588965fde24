// File: trov-lib/internal/libgit2.cpp
#include "trov-lib/internal/libgit2.hpp"

#include <dlfcn.h>

#include <mutex>

namespace trov_lib::internal {

namespace {

struct Loaded {
  Libgit2 functions;
  std::string error;
};

Loaded load() {
  Loaded out;
  // RTLD_LOCAL keeps its symbols, and those of its dependencies, out of the program's scope.
  void* handle = ::dlopen(TROV_LIBGIT2_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.error =
        std::string("Failed to load libgit2: ") + (why != nullptr ? why : TROV_LIBGIT2_SONAME);
    return out;
  }
#define TROV_LIBGIT2_RESOLVE(name)                                                  \
  out.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (out.functions.name == nullptr) {                                              \
    out.error = "Failed to load libgit2: " TROV_LIBGIT2_SONAME " lacks " #name;     \
    return out;                                                                     \
  }
  TROV_LIBGIT2_FUNCTIONS(TROV_LIBGIT2_RESOLVE)
#undef TROV_LIBGIT2_RESOLVE
  // Its set-up reads the certificate bundle: done here, once, and never undone.
  if (out.functions.git_libgit2_init() < 0) out.error = "Failed to initialize libgit2";
  return out;
}

}  // namespace

std::expected<const Libgit2*, std::string> libgit2() {
  // Never destroyed: late operations may still call into the library while the program ends.
  static const Loaded* loaded = new Loaded(load());
  if (!loaded->error.empty()) return std::unexpected(loaded->error);
  return &loaded->functions;
}

}  // namespace trov_lib::internal
