/*
 * Builds the process-wide table of libcurl entry points on the first call to api(): the library is
 * opened by its soname, each pointer is bound by symbol name into a local table, libcurl's global
 * initialisation runs, and only then is the finished table copied into the static that every
 * caller gets a reference to.
 */
#include "host/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "host/error.h"
#include "host/lazylib.h"

namespace plindo::utils::curlapi {

namespace {
constexpr const char* kSoname = "libcurl.so.4";

}  // namespace

const Api& api() {
  static Api a;
  static std::once_flag once;
  // std::call_once makes concurrent first callers wait for a single initialisation; if a step
  // throws, the flag stays unset and the next call tries again, while `a` keeps its null pointers.
  std::call_once(once, [] {
    void* h = lazylib::open(kSoname);
    Api t{};
    lazylib::bind(h, kSoname, t.global_init, "curl_global_init");
    lazylib::bind(h, kSoname, t.easy_init, "curl_easy_init");
    lazylib::bind(h, kSoname, t.easy_setopt, "curl_easy_setopt");
    lazylib::bind(h, kSoname, t.easy_perform, "curl_easy_perform");
    lazylib::bind(h, kSoname, t.easy_getinfo, "curl_easy_getinfo");
    lazylib::bind(h, kSoname, t.easy_cleanup, "curl_easy_cleanup");
    lazylib::bind(h, kSoname, t.easy_strerror, "curl_easy_strerror");
    lazylib::bind(h, kSoname, t.slist_append, "curl_slist_append");
    lazylib::bind(h, kSoname, t.slist_free_all, "curl_slist_free_all");
    lazylib::bind(h, kSoname, t.mime_init, "curl_mime_init");
    lazylib::bind(h, kSoname, t.mime_addpart, "curl_mime_addpart");
    lazylib::bind(h, kSoname, t.mime_name, "curl_mime_name");
    lazylib::bind(h, kSoname, t.mime_data, "curl_mime_data");
    lazylib::bind(h, kSoname, t.mime_filename, "curl_mime_filename");
    lazylib::bind(h, kSoname, t.mime_type, "curl_mime_type");
    lazylib::bind(h, kSoname, t.mime_free, "curl_mime_free");
    t.global_init(CURL_GLOBAL_DEFAULT);
    a = t;
  });
  return a;
}

}  // namespace plindo::utils::curlapi
