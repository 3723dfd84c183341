// libcurl, loaded on first use. libcurl must stay a shared library (its Kerberos and
// LDAP dependencies have no static archives), and loading it with its two dozen
// dependencies at start-up cost every start of the provider, although most starts
// (schema, validation, plans without a configured provider) never reach the API.
// The programs link these definitions instead of libcurl itself; each one finds the
// real function in libcurl.so.4 the first time it is called.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

void* Library() {
  static void* lib = [] {
    // The soname the package installs, found the way the dynamic linker would.
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    return h;
  }();
  return lib;
}

template <class F>
F* Find(const char* name) {
  void* lib = Library();
  return lib == nullptr ? nullptr : reinterpret_cast<F*>(dlsym(lib, name));
}

// The function's pointer, looked up once.
#define REAL(name) \
  static auto* real = Find<decltype(::name)>(#name)

// libcurl's option numbers carry the type of the one argument that follows them.
enum class ArgKind { Long, Pointer, Function, OffT };

ArgKind KindOf(long option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return ArgKind::Long;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return ArgKind::Pointer;
  if (option < CURLOPTTYPE_OFF_T) return ArgKind::Function;
  if (option < CURLOPTTYPE_BLOB) return ArgKind::OffT;
  return ArgKind::Pointer;  // struct curl_blob*
}

using AnyFunction = void (*)();

// Calls `set(handle, option, value)` with the argument read from `ap` as its real type.
template <class R, class H, class O>
R Forward(R (*set)(H, O, ...), H handle, O option, ArgKind kind, va_list ap) {
  switch (kind) {
    case ArgKind::Long:
      return set(handle, option, va_arg(ap, long));
    case ArgKind::Function:
      return set(handle, option, va_arg(ap, AnyFunction));
    case ArgKind::OffT:
      return set(handle, option, va_arg(ap, curl_off_t));
    case ArgKind::Pointer:
      break;
  }
  return set(handle, option, va_arg(ap, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  REAL(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  REAL(curl_easy_init);
  return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  REAL(curl_easy_cleanup);
  if (real) real(h);
}

void curl_easy_reset(CURL* h) {
  REAL(curl_easy_reset);
  if (real) real(h);
}

CURLcode curl_easy_perform(CURL* h) {
  REAL(curl_easy_perform);
  return real ? real(h) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  REAL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = Forward(real, h, option, KindOf(option), ap);
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  REAL(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = real(h, info, va_arg(ap, void*));  // always a pointer to the result
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  REAL(curl_easy_strerror);
  return real ? real(code) : "libcurl (libcurl.so.4) could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  REAL(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  REAL(curl_slist_free_all);
  if (real) real(list);
}

CURLM* curl_multi_init() {
  REAL(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  REAL(curl_multi_cleanup);
  return real ? real(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  REAL(curl_multi_add_handle);
  return real ? real(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  REAL(curl_multi_remove_handle);
  return real ? real(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  REAL(curl_multi_perform);
  return real ? real(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned n, int timeout_ms, int* ret) {
  REAL(curl_multi_poll);
  return real ? real(m, extra, n, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  REAL(curl_multi_wakeup);
  return real ? real(m) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  REAL(curl_multi_info_read);
  return real ? real(m, left) : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  REAL(curl_multi_setopt);
  if (!real) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = Forward(real, m, option, KindOf(option), ap);
  va_end(ap);
  return rc;
}

CURLSH* curl_share_init() {
  REAL(curl_share_init);
  return real ? real() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* s) {
  REAL(curl_share_cleanup);
  return real ? real(s) : CURLSHE_NOT_BUILT_IN;
}

CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  REAL(curl_share_setopt);
  if (!real) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = real(s, option, va_arg(ap, long));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = real(s, option, va_arg(ap, AnyFunction));
      break;
    default:
      rc = real(s, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

}  // extern "C"
