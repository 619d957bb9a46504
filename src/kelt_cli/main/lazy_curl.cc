// libcurl, loaded when the first request is made instead of at start-up.
//
// libcurl and the libraries it pulls in (TLS, Kerberos, LDAP, SSH, ...) are about two thirds
// of the program's start-up time, spent in the dynamic loader and in their initialisers, and
// most commands never touch the network. The program links these definitions of the few
// libcurl functions the HTTP client calls; each forwards to the library, which is opened on
// first use. Without the library a request fails ("failed to create HTTP client"), and
// curl_easy_strerror gives the loader's reason.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "kelt_cli/main/lazy_lib.h"

namespace {

using kelt::lazy::Bind;
using kelt::lazy::NoteUnusable;

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool ok = false;
  std::string missing;  // why the library is not there
};

const Curl& Lib() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      c.missing = NoteUnusable("libcurl.so.4");
      return;
    }
    c.ok =
        Bind(lib, "curl_global_init", c.global_init) && Bind(lib, "curl_easy_init", c.easy_init) &&
        Bind(lib, "curl_easy_setopt", c.easy_setopt) &&
        Bind(lib, "curl_easy_perform", c.easy_perform) &&
        Bind(lib, "curl_easy_getinfo", c.easy_getinfo) &&
        Bind(lib, "curl_easy_cleanup", c.easy_cleanup) &&
        Bind(lib, "curl_easy_reset", c.easy_reset) && Bind(lib, "curl_share_init", c.share_init) &&
        Bind(lib, "curl_share_setopt", c.share_setopt) &&
        Bind(lib, "curl_easy_strerror", c.easy_strerror) &&
        Bind(lib, "curl_slist_append", c.slist_append) &&
        Bind(lib, "curl_slist_free_all", c.slist_free_all);
    if (!c.ok) c.missing = NoteUnusable("libcurl.so.4");
  });
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return Lib().ok ? Lib().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return Lib().ok ? Lib().easy_init() : nullptr; }

// Every option takes exactly one more argument, whose type the option's number range tells.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!Lib().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = Lib().easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = Lib().easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    rc = Lib().easy_setopt(h, option, va_arg(ap, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = Lib().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = Lib().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) { return Lib().ok ? Lib().easy_perform(h) : CURLE_FAILED_INIT; }

// Every query takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!Lib().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return Lib().easy_getinfo(h, info, out);
}

void curl_easy_cleanup(CURL* h) {
  if (Lib().ok) Lib().easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (Lib().ok) Lib().easy_reset(h);
}

CURLSH* curl_share_init() { return Lib().ok ? Lib().share_init() : nullptr; }

// What is shared and the lock callbacks are passed as their own types; the user data as a
// pointer.
CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
  if (!Lib().ok) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = Lib().share_setopt(sh, option, va_arg(ap, int));
  } else if (option == CURLSHOPT_LOCKFUNC) {
    rc = Lib().share_setopt(sh, option, va_arg(ap, curl_lock_function));
  } else if (option == CURLSHOPT_UNLOCKFUNC) {
    rc = Lib().share_setopt(sh, option, va_arg(ap, curl_unlock_function));
  } else {
    rc = Lib().share_setopt(sh, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  return Lib().ok ? Lib().easy_strerror(code) : Lib().missing.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Lib().ok ? Lib().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Lib().ok) Lib().slist_free_all(list);
}

}  // extern "C"
