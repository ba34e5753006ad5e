// Loads zelvora.so the way the server does. A symbol the library needs but Oniguruma does not
// export (its header declares encodings that its builds lack) makes dlopen() refuse the whole
// library, and the server with it.
#include <dlfcn.h>

#include <initializer_list>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::printf("dlopen: %s\n", dlerror());
    return 1;
  }
  int missing = 0;
  for (const char* name :
       {"zelvora_init", "zelvora", "zelvora_deinit", "zelvora_version_init", "zelvora_version"}) {
    if (dlsym(handle, name) == nullptr) {
      std::printf("missing entry point %s\n", name);
      ++missing;
    }
  }
  dlclose(handle);
  std::printf("loaded %s\n", argv[1]);
  return missing == 0 ? 0 : 1;
}
