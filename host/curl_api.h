// libcurl's entry points, loaded on first use. libcurl brings some thirty
// libraries (TLS, Kerberos, LDAP...) whose loading and relocation would double
// the start-up time of every glimmet run, while only a failure mail or a
// results upload needs them.
#pragma once

#include <curl/curl.h>

namespace plindo::utils::curlapi {

struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_mime_free) mime_free;
};

// Loads libcurl and runs its global initialisation, once per process.
// Raises plindo::OSError when libcurl cannot be loaded.
const Api& api();

}  // namespace plindo::utils::curlapi
