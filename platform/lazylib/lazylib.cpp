// File: platform/lazylib/lazylib.cpp
// Loading a lazily bound library and filling its stubs' table.
#include "platform/lazylib/lazylib.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace platform::lazylib {
namespace {

[[noreturn]] void fail(const char* what, const char* soname, const char* detail) {
  std::fprintf(stderr, "cannot %s %s: %s\n", what, soname, detail != nullptr ? detail : "");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void bind(Library& library) noexcept {
  std::call_once(library.once, [&library] {
    // Lazy binding inside the library, as when it is loaded at start-up; RTLD_LOCAL keeps its
    // symbols out of the global scope, where they would shadow nothing but cost every lookup.
    void* handle = ::dlopen(library.soname, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) fail("load", library.soname, ::dlerror());
    for (std::size_t i = 0; i < library.count; ++i) {
      void* function = ::dlsym(handle, library.names[i]);
      if (function == nullptr) fail("find a function of", library.soname, ::dlerror());
      // A stub reads its entry without a lock: publish each only once the library is loaded.
      __atomic_store_n(&library.table[i], function, __ATOMIC_RELEASE);
    }
  });
}

bool is_loaded(const char* soname) noexcept {
  void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

}  // namespace platform::lazylib
