#include "host/curl_api.h"

#include <curl/curl.h>

#include <mutex>

namespace plindo::utils::curlapi {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace plindo::utils::curlapi
