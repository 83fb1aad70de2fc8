#include "host/curl_api.h"

#include <mutex>

#include "host/dynlib.h"

namespace plindo::utils::curlapi {

const Api& api() {
  static Api a;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string so = "libcurl.so.4";
    void* h = dynlib::open_library(so);
    Api t{};
    t.global_init = dynlib::symbol<decltype(t.global_init)>(h, so, "curl_global_init");
    t.easy_init = dynlib::symbol<decltype(t.easy_init)>(h, so, "curl_easy_init");
    t.easy_setopt = dynlib::symbol<decltype(t.easy_setopt)>(h, so, "curl_easy_setopt");
    t.easy_perform = dynlib::symbol<decltype(t.easy_perform)>(h, so, "curl_easy_perform");
    t.easy_getinfo = dynlib::symbol<decltype(t.easy_getinfo)>(h, so, "curl_easy_getinfo");
    t.easy_cleanup = dynlib::symbol<decltype(t.easy_cleanup)>(h, so, "curl_easy_cleanup");
    t.easy_strerror = dynlib::symbol<decltype(t.easy_strerror)>(h, so, "curl_easy_strerror");
    t.slist_append = dynlib::symbol<decltype(t.slist_append)>(h, so, "curl_slist_append");
    t.slist_free_all = dynlib::symbol<decltype(t.slist_free_all)>(h, so, "curl_slist_free_all");
    t.mime_init = dynlib::symbol<decltype(t.mime_init)>(h, so, "curl_mime_init");
    t.mime_addpart = dynlib::symbol<decltype(t.mime_addpart)>(h, so, "curl_mime_addpart");
    t.mime_name = dynlib::symbol<decltype(t.mime_name)>(h, so, "curl_mime_name");
    t.mime_data = dynlib::symbol<decltype(t.mime_data)>(h, so, "curl_mime_data");
    t.mime_filename = dynlib::symbol<decltype(t.mime_filename)>(h, so, "curl_mime_filename");
    t.mime_type = dynlib::symbol<decltype(t.mime_type)>(h, so, "curl_mime_type");
    t.mime_free = dynlib::symbol<decltype(t.mime_free)>(h, so, "curl_mime_free");
    t.global_init(CURL_GLOBAL_DEFAULT);
    a = t;
  });
  return a;
}

}  // namespace plindo::utils::curlapi
