// libsecret (and GLib below it), loaded when the keyring is first used instead of at start-up.
//
// The keyring is needed only by sign-in; its libraries are a dozen of the program's shared
// libraries. The program links these definitions of the libsecret and GLib functions the
// keyring calls; each forwards to the library, opened on first use. The attribute lists of
// the variadic calls are read by the schema's attribute types and passed on as the table
// form of the same call. Without the library every call fails with an error that says so,
// as an unreachable keyring does.
#include <libsecret/secret.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kelt_cli/main/lazy_lib.h"

namespace {

using kelt::lazy::Bind;
using kelt::lazy::NoteUnusable;

struct Secret {
  gchar* (*lookupv)(const SecretSchema*, GHashTable*, GCancellable*, GError**) = nullptr;
  gboolean (*storev)(const SecretSchema*, GHashTable*, const gchar*, const gchar*, const gchar*,
                     GCancellable*, GError**) = nullptr;
  gboolean (*clearv)(const SecretSchema*, GHashTable*, GCancellable*, GError**) = nullptr;
  void (*password_free)(gchar*) = nullptr;
  void (*error_free)(GError*) = nullptr;
  GHashTable* (*table_new)(GHashFunc, GEqualFunc) = nullptr;
  gboolean (*table_insert)(GHashTable*, gpointer, gpointer) = nullptr;
  void (*table_unref)(GHashTable*) = nullptr;
  GHashFunc str_hash = nullptr;
  GEqualFunc str_equal = nullptr;
  bool ok = false;
  std::string missing;  // why the library is not there
};

const Secret& Lib() {
  static Secret s;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      s.missing = NoteUnusable("libsecret-1.so.0");
      return;
    }
    s.ok = Bind(lib, "secret_password_lookupv_sync", s.lookupv) &&
           Bind(lib, "secret_password_storev_sync", s.storev) &&
           Bind(lib, "secret_password_clearv_sync", s.clearv) &&
           Bind(lib, "secret_password_free", s.password_free) &&
           Bind(lib, "g_error_free", s.error_free) && Bind(lib, "g_hash_table_new", s.table_new) &&
           Bind(lib, "g_hash_table_insert", s.table_insert) &&
           Bind(lib, "g_hash_table_unref", s.table_unref) && Bind(lib, "g_str_hash", s.str_hash) &&
           Bind(lib, "g_str_equal", s.str_equal);
    if (!s.ok) s.missing = NoteUnusable("libsecret-1.so.0");
  });
  return s;
}

// Without the library there is no GLib to make an error with: this one is made here and
// freed by g_error_free below. False when the library is there.
bool FailWithoutLibrary(GError** error) {
  if (Lib().ok) return false;
  if (error) *error = new GError{0, 0, strdup(Lib().missing.c_str())};
  return true;
}

// The attributes of a variadic call (name, value, ..., NULL), as the table the "v" calls
// take, with the values as text in `store`. None when the library is missing or a name is
// not in the schema.
GHashTable* Attributes(const SecretSchema* schema, va_list ap, std::vector<std::string>& store) {
  if (!Lib().ok || !schema) return nullptr;
  std::vector<std::pair<const char*, size_t>> pairs;
  while (const char* name = va_arg(ap, const char*)) {
    const SecretSchemaAttribute* attr = nullptr;
    for (const auto& a : schema->attributes) {
      if (!a.name) break;
      if (std::string(a.name) == name) attr = &a;
    }
    if (!attr) return nullptr;
    switch (attr->type) {
      case SECRET_SCHEMA_ATTRIBUTE_STRING: {
        const char* v = va_arg(ap, const char*);
        store.emplace_back(v ? v : "");
        break;
      }
      case SECRET_SCHEMA_ATTRIBUTE_INTEGER:
        store.push_back(std::to_string(va_arg(ap, int)));
        break;
      case SECRET_SCHEMA_ATTRIBUTE_BOOLEAN:
        store.emplace_back(va_arg(ap, int) ? "true" : "false");
        break;
      default:
        return nullptr;
    }
    pairs.emplace_back(name, store.size() - 1);
  }
  GHashTable* table = Lib().table_new(Lib().str_hash, Lib().str_equal);
  for (const auto& [name, at] : pairs)
    Lib().table_insert(table, const_cast<char*>(name), store[at].data());
  return table;
}

// One variadic call through its table form: `call` gets the attribute table.
template <class R, class Call>
R WithAttributes(const SecretSchema* schema, va_list ap, R none, Call call) {
  std::vector<std::string> store;
  GHashTable* attrs = Attributes(schema, ap, store);
  if (!attrs) return none;
  R out = call(attrs);
  Lib().table_unref(attrs);
  return out;
}

}  // namespace

extern "C" {

gchar* secret_password_lookup_sync(const SecretSchema* schema, GCancellable* cancellable,
                                   GError** error, ...) {
  if (FailWithoutLibrary(error)) return nullptr;
  va_list ap;
  va_start(ap, error);
  gchar* out = WithAttributes(schema, ap, static_cast<gchar*>(nullptr), [&](GHashTable* a) {
    return Lib().lookupv(schema, a, cancellable, error);
  });
  va_end(ap);
  return out;
}

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection,
                                    const gchar* label, const gchar* password,
                                    GCancellable* cancellable, GError** error, ...) {
  if (FailWithoutLibrary(error)) return FALSE;
  va_list ap;
  va_start(ap, error);
  gboolean ok = WithAttributes(schema, ap, FALSE, [&](GHashTable* a) {
    return Lib().storev(schema, a, collection, label, password, cancellable, error);
  });
  va_end(ap);
  return ok;
}

gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable,
                                    GError** error, ...) {
  if (FailWithoutLibrary(error)) return FALSE;
  va_list ap;
  va_start(ap, error);
  gboolean ok = WithAttributes(schema, ap, FALSE, [&](GHashTable* a) {
    return Lib().clearv(schema, a, cancellable, error);
  });
  va_end(ap);
  return ok;
}

void secret_password_free(gchar* password) {
  if (Lib().ok) Lib().password_free(password);
}

void g_error_free(GError* error) {
  if (Lib().ok) return Lib().error_free(error);
  if (!error) return;
  std::free(error->message);
  delete error;
}

}  // extern "C"
