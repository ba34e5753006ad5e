// zelvora_version(): which zelvora, default encoding and Oniguruma the server has loaded.
#include "version.h"

#include "onig.h"

#include <cstdio>

#include "encoding.h"
#include "zelvora.h"

#ifdef ZELVORA_MYSQL_SERVICES
#include <dlfcn.h>
#endif

namespace zelvora_impl {
namespace {

#ifdef ZELVORA_MYSQL_SERVICES
// MySQL types a UDF's string result as binary, which its client prints in hex (--binary-as-hex is
// on in an interactive session); its udf_metadata service gives the result a character set. A
// UDF library is not a plugin, so the server hands it no service pointers: the registry comes
// from mysqld's own exported functions, found at run time, so that the library still loads (and
// answers in binary) where they are missing. The records are MySQL's, as its component headers
// declare them (mysql/components/services/registry.h, udf_metadata.h), which its -dev package
// does not ship.
struct ServiceHandle;
struct Registry {
  int (*acquire)(const char* service_name, ServiceHandle** out_service);
  int (*acquire_related)(const char* service_name, ServiceHandle* service,
                         ServiceHandle** out_service);
  int (*release)(ServiceHandle* service);
};
struct UdfMetadata {
  int (*argument_get)(UDF_ARGS* args, const char* extension_type, unsigned index, void** out_value);
  int (*result_get)(UDF_INIT* initid, const char* extension_type, void** out_value);
  int (*argument_set)(UDF_ARGS* args, const char* extension_type, unsigned index, void* in_value);
  int (*result_set)(UDF_INIT* initid, const char* extension_type, void* in_value);
};

// mysql_plugin_registry_acquire() and mysql_plugin_registry_release(const s_mysql_registry*) are
// C++ functions in mysqld, so they are found by their mangled names.
constexpr const char* kRegistryAcquire = "_Z29mysql_plugin_registry_acquirev";
constexpr const char* kRegistryRelease = "_Z29mysql_plugin_registry_releasePK16s_mysql_registry";

void declare_result_charset(UDF_INIT& initid, const char* charset) noexcept {
  using Acquire = const Registry* (*)();
  using Release = int (*)(const Registry*);
  auto acquire = reinterpret_cast<Acquire>(dlsym(RTLD_DEFAULT, kRegistryAcquire));
  auto release = reinterpret_cast<Release>(dlsym(RTLD_DEFAULT, kRegistryRelease));
  if (acquire == nullptr || release == nullptr) return;
  const Registry* registry = acquire();
  if (registry == nullptr) return;
  ServiceHandle* service = nullptr;
  if (registry->acquire("mysql_udf_metadata", &service) == 0 && service != nullptr) {
    const auto* metadata = reinterpret_cast<const UdfMetadata*>(service);
    metadata->result_set(&initid, "charset", const_cast<char*>(charset));
    registry->release(service);
  }
  release(registry);
}
#else
// MariaDB's client prints a binary result as it is.
void declare_result_charset(UDF_INIT&, const char*) noexcept {}
#endif

}  // namespace

std::size_t format_version_line(char* out, const char* label, const char* onig_release) noexcept {
  int n = std::snprintf(out, kVersionCap + 1, "zelvora-%s [%s] (oniguruma-%s)", kRelease, label,
                        onig_release);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n) < kVersionCap ? static_cast<std::size_t>(n) : kVersionCap;
}

}  // namespace zelvora_impl

// A stock server registers a function only when it exports an _init or a _deinit (short of
// --allow-suspicious-udfs), so this one exists to be found; it refuses nothing.
udf_init_result zelvora_version_init(UDF_INIT* initid, UDF_ARGS*, char*) noexcept {
  initid->maybe_null = 0;
  initid->max_length = zelvora_impl::kVersionCap;
  zelvora_impl::declare_result_charset(*initid, "utf8mb4");
  return 0;
}

char* zelvora_version(UDF_INIT*, UDF_ARGS*, char* result, unsigned long* length, char*,
                      char*) noexcept {
  *length = zelvora_impl::format_version_line(result, zelvora_impl::default_encoding_label(),
                                               zelvora_impl::oniguruma_release());
  return result;
}
