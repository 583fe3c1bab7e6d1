// libcurl, loaded on the first HTTP request instead of at start. Its dependency tree (several
// TLS stacks, LDAP, RTMP, Kerberos, ...) takes tens of milliseconds to load and relocate, more
// than all the rest of start-up, and most launches make no request before the first page is
// up. These definitions stand in for the libcurl functions this client calls; each calls the
// library's own, or fails the way libcurl reports a failure when the library is missing.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "base/on_demand.h"

namespace {
void* libcurl() {
  static void* const handle = base::on_demand::open_library("libcurl.so.4");
  return handle;
}
}  // namespace

#define REAL(name) TAMBLOR_ON_DEMAND(libcurl(), name)

extern "C" {

CURLcode curl_global_init(long flags) {
  auto f = REAL(curl_global_init);
  return f ? f(flags) : CURLE_FAILED_INIT;
}

CURLsslset curl_global_sslset(curl_sslbackend id, const char* name, const curl_ssl_backend*** avail) {
  auto f = REAL(curl_global_sslset);
  return f ? f(id, name, avail) : CURLSSLSET_UNKNOWN_BACKEND;
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
  auto f = REAL(curl_version_info);
  return f ? f(stamp) : nullptr;
}

CURL* curl_easy_init(void) {
  auto f = REAL(curl_easy_init);
  return f ? f() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (auto f = REAL(curl_easy_cleanup)) f(curl);
}

// The one variadic entry: the option's number says the type of its one value, as libcurl
// itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  auto f = REAL(curl_easy_setopt);
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  // libcurl's own declaration ends its fixed parameters with the enumeration, whose values are
  // ints as passed: its promotion changes nothing.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(ap, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = f(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Callback = void (*)();
    rc = f(curl, option, va_arg(ap, Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = f(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = f(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  auto f = REAL(curl_easy_pause);
  return f ? f(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = REAL(curl_easy_strerror);
  return f ? f(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  if (auto f = REAL(curl_free)) f(p);
}

CURLM* curl_multi_init(void) {
  auto f = REAL(curl_multi_init);
  return f ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto f = REAL(curl_multi_cleanup);
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  auto f = REAL(curl_multi_add_handle);
  return f ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  auto f = REAL(curl_multi_remove_handle);
  return f ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto f = REAL(curl_multi_perform);
  return f ? f(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  auto f = REAL(curl_multi_poll);
  return f ? f(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto f = REAL(curl_multi_wakeup);
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  auto f = REAL(curl_multi_info_read);
  if (!f && msgs_in_queue) *msgs_in_queue = 0;
  return f ? f(multi, msgs_in_queue) : nullptr;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  auto f = REAL(curl_slist_append);
  return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (auto f = REAL(curl_slist_free_all)) f(list);
}

CURLU* curl_url(void) {
  auto f = REAL(curl_url);
  return f ? f() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (auto f = REAL(curl_url_cleanup)) f(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  auto f = REAL(curl_url_get);
  return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  auto f = REAL(curl_url_set);
  return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
