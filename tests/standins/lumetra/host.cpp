// STAND-IN helper for the co-simulation: what nvc does with `--load=LIB` when a bench runs with a
// bridge library, reduced to loading LIB (RTLD_NOW, so a missing symbol fails at once) and driving
// the stand-in lumetra's entry `lumetra_standin_run` on the top-level unit.
//   lumetra-host LIB TOP    exit status: the entry's result, 2 when LIB cannot be used
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lumetra-host LIB TOP\n");
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "lumetra-host: %s\n", ::dlerror());
    return 2;
  }
  auto run = reinterpret_cast<int (*)(const char*)>(::dlsym(library, "lumetra_standin_run"));
  if (run == nullptr) {
    std::fprintf(stderr, "lumetra-host: %s\n", ::dlerror());
    return 2;
  }
  return run(argv[2]);
}
