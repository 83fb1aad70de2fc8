#include "host/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "host/error.h"

namespace plindo::utils::curlapi {

namespace {
constexpr const char* kSoname = "libcurl.so.4";

template <class F>
void bind(void* library, F& slot, const char* name) {
  dlerror();
  void* p = dlsym(library, name);
  if (!p) throw OSError(std::string("Could not find ") + name + " in " + kSoname);
  slot = reinterpret_cast<F>(p);
}
}  // namespace

const Api& api() {
  static Api a;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = dlerror();
      throw OSError(std::string("Could not load ") + kSoname + ": " + (why ? why : "unknown error"));
    }
    Api t{};
    bind(h, t.global_init, "curl_global_init");
    bind(h, t.easy_init, "curl_easy_init");
    bind(h, t.easy_setopt, "curl_easy_setopt");
    bind(h, t.easy_perform, "curl_easy_perform");
    bind(h, t.easy_getinfo, "curl_easy_getinfo");
    bind(h, t.easy_cleanup, "curl_easy_cleanup");
    bind(h, t.easy_strerror, "curl_easy_strerror");
    bind(h, t.slist_append, "curl_slist_append");
    bind(h, t.slist_free_all, "curl_slist_free_all");
    bind(h, t.mime_init, "curl_mime_init");
    bind(h, t.mime_addpart, "curl_mime_addpart");
    bind(h, t.mime_name, "curl_mime_name");
    bind(h, t.mime_data, "curl_mime_data");
    bind(h, t.mime_filename, "curl_mime_filename");
    bind(h, t.mime_type, "curl_mime_type");
    bind(h, t.mime_free, "curl_mime_free");
    t.global_init(CURL_GLOBAL_DEFAULT);
    a = t;
  });
  return a;
}

}  // namespace plindo::utils::curlapi
