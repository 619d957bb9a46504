// libzip, loaded when the first zip archive is read or written instead of at start-up.
//
// Debian ships libzip as a shared library only, and it pulls in OpenSSL, zlib and bzip2: linked
// as usual it would load them all at start-up, OpenSSL alone most of the relocations the loader
// applies, though only installs and log exports read or write zip files. The program links
// these definitions of the libzip functions it calls; each forwards to the library, which is
// opened on first use. Without the library every call fails and its error texts say why.
#include <zip.h>

#include <mutex>
#include <string>

#include "kelt_cli/main/lazy_lib.h"

namespace {

using kelt::lazy::Bind;
using kelt::lazy::NoteUnusable;

// One pointer for each libzip function forwarded below. Each type is taken from the header's
// declaration, so a signature that changes in zip.h changes here too and a forwarder that no
// longer fits fails to compile.
struct Zip {
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_open_from_source) open_from_source = nullptr;
  decltype(&::zip_close) close = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_file_add) file_add = nullptr;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&::zip_file_set_external_attributes) file_set_external_attributes = nullptr;
  decltype(&::zip_file_set_mtime) file_set_mtime = nullptr;
  decltype(&::zip_set_file_compression) set_file_compression = nullptr;
  decltype(&::zip_source_file) source_file = nullptr;
  decltype(&::zip_source_function_create) source_function_create = nullptr;
  decltype(&::zip_source_free) source_free = nullptr;
  decltype(&::zip_source_seek_compute_offset) source_seek_compute_offset = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_error_init) error_init = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_error_set) error_set = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_code_zip) error_code_zip = nullptr;
  decltype(&::zip_error_code_system) error_code_system = nullptr;
  decltype(&::zip_error_system_type) error_system_type = nullptr;
  decltype(&::zip_error_to_data) error_to_data = nullptr;
  // True only when every pointer above was found. The forwarders test this flag and not the single
  // pointer, so a partly bound table counts as no library at all.
  bool ok = false;
  std::string missing;  // why the library is not there
};

// The first call, from whichever thread, opens the library, and threads arriving meanwhile wait in
// call_once. The outcome is kept for the life of the process: a failure is not tried again, and
// the handle is not closed, so the pointers stay valid.
const Zip& Lib() {
  static Zip z;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW settles the library's undefined functions here, so a broken dependency gives a null
    // handle now instead of ending the process in the middle of a later call. RTLD_LOCAL keeps its
    // names out of the global scope.
    void* lib = dlopen("libzip.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      z.missing = NoteUnusable("libzip.so.4");
      return;
    }
    // The chain stops at the first missing name: if zip_close were absent, open and
    // open_from_source would be set and the rest null, with `ok` false. Bind casts whatever it
    // finds, so the compiler cannot tell a name paired with the wrong member; check both when
    // adding a row.
    z.ok = Bind(lib, "zip_open", z.open) && Bind(lib, "zip_open_from_source", z.open_from_source) &&
           Bind(lib, "zip_close", z.close) && Bind(lib, "zip_discard", z.discard) &&
           Bind(lib, "zip_strerror", z.strerror) &&
           Bind(lib, "zip_get_num_entries", z.get_num_entries) &&
           Bind(lib, "zip_get_name", z.get_name) && Bind(lib, "zip_fopen_index", z.fopen_index) &&
           Bind(lib, "zip_fread", z.fread) && Bind(lib, "zip_fclose", z.fclose) &&
           Bind(lib, "zip_file_strerror", z.file_strerror) &&
           Bind(lib, "zip_file_add", z.file_add) &&
           Bind(lib, "zip_file_get_external_attributes", z.file_get_external_attributes) &&
           Bind(lib, "zip_file_set_external_attributes", z.file_set_external_attributes) &&
           Bind(lib, "zip_file_set_mtime", z.file_set_mtime) &&
           Bind(lib, "zip_set_file_compression", z.set_file_compression) &&
           Bind(lib, "zip_source_file", z.source_file) &&
           Bind(lib, "zip_source_function_create", z.source_function_create) &&
           Bind(lib, "zip_source_free", z.source_free) &&
           Bind(lib, "zip_source_seek_compute_offset", z.source_seek_compute_offset) &&
           Bind(lib, "zip_stat_init", z.stat_init) && Bind(lib, "zip_stat_index", z.stat_index) &&
           Bind(lib, "zip_error_init", z.error_init) &&
           Bind(lib, "zip_error_init_with_code", z.error_init_with_code) &&
           Bind(lib, "zip_error_fini", z.error_fini) && Bind(lib, "zip_error_set", z.error_set) &&
           Bind(lib, "zip_error_strerror", z.error_strerror) &&
           Bind(lib, "zip_error_code_zip", z.error_code_zip) &&
           Bind(lib, "zip_error_code_system", z.error_code_system) &&
           Bind(lib, "zip_error_system_type", z.error_system_type) &&
           Bind(lib, "zip_error_to_data", z.error_to_data);
    // Must directly follow the chain: the reason comes from dlerror, which reports the latest
    // failure, here the lookup that stopped it.
    if (!z.ok) z.missing = NoteUnusable("libzip.so.4");
  });
  return z;
}

// The text belongs to the static in Lib(), so callers may keep the pointer but must not free it.
// It is empty when the library is there.
const char* Missing() { return Lib().missing.c_str(); }

}  // namespace

extern "C" {

// An archive handle exists only once the library is there; the calls that take one still
// check, so none can reach a missing function.

zip_t* zip_open(const char* path, int flags, int* errorp) {
  if (Lib().ok) return Lib().open(path, flags, errorp);
  // A caller that turns this code into an error record and asks zip_error_strerror for its text
  // gets the loader's reason.
  if (errorp) *errorp = ZIP_ER_INTERNAL;
  return nullptr;
}

zip_t* zip_open_from_source(zip_source_t* src, int flags, zip_error_t* error) {
  if (Lib().ok) return Lib().open_from_source(src, flags, error);
  // This is the definition further down, which takes its own branch for the missing library and
  // accepts a null `error`.
  zip_error_set(error, ZIP_ER_INTERNAL, 0);
  return nullptr;
}

// As when libzip itself fails to close, -1 leaves the handle with the caller, who lets it go with
// zip_discard.
int zip_close(zip_t* za) { return Lib().ok ? Lib().close(za) : -1; }

void zip_discard(zip_t* za) {
  if (Lib().ok) Lib().discard(za);
}

// Without the library the handle is not looked at, so a null one from a failed zip_open still gets
// a text.
const char* zip_strerror(zip_t* za) { return Lib().ok ? Lib().strerror(za) : Missing(); }

zip_int64_t zip_get_num_entries(zip_t* za, zip_flags_t flags) {
  // The count is signed for the sake of this -1: a loop from 0 up to it runs no times, but
  // converted to unsigned it would become a huge count.
  return Lib().ok ? Lib().get_num_entries(za, flags) : -1;
}

const char* zip_get_name(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return Lib().ok ? Lib().get_name(za, index, flags) : nullptr;
}

zip_file_t* zip_fopen_index(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return Lib().ok ? Lib().fopen_index(za, index, flags) : nullptr;
}

zip_int64_t zip_fread(zip_file_t* zf, void* buf, zip_uint64_t len) {
  // Not 0, which a reader would take for the end of the entry.
  return Lib().ok ? Lib().fread(zf, buf, len) : -1;
}

int zip_fclose(zip_file_t* zf) { return Lib().ok ? Lib().fclose(zf) : -1; }

const char* zip_file_strerror(zip_file_t* zf) {
  return Lib().ok ? Lib().file_strerror(zf) : Missing();
}

zip_int64_t zip_file_add(zip_t* za, const char* name, zip_source_t* src, zip_flags_t flags) {
  // libzip takes over `src` only when the add succeeds; after -1 the caller still owns it and
  // frees it with zip_source_free.
  return Lib().ok ? Lib().file_add(za, name, src, flags) : -1;
}

int zip_file_get_external_attributes(zip_t* za, zip_uint64_t index, zip_flags_t flags,
                                     zip_uint8_t* opsys, zip_uint32_t* attributes) {
  // On the -1 without the library `opsys` and `attributes` are not written, so the result must be
  // checked before they are read.
  return Lib().ok ? Lib().file_get_external_attributes(za, index, flags, opsys, attributes) : -1;
}

int zip_file_set_external_attributes(zip_t* za, zip_uint64_t index, zip_flags_t flags,
                                     zip_uint8_t opsys, zip_uint32_t attributes) {
  return Lib().ok ? Lib().file_set_external_attributes(za, index, flags, opsys, attributes) : -1;
}

int zip_file_set_mtime(zip_t* za, zip_uint64_t index, time_t mtime, zip_flags_t flags) {
  return Lib().ok ? Lib().file_set_mtime(za, index, mtime, flags) : -1;
}

int zip_set_file_compression(zip_t* za, zip_uint64_t index, zip_int32_t method,
                             zip_uint32_t level) {
  return Lib().ok ? Lib().set_file_compression(za, index, method, level) : -1;
}

zip_source_t* zip_source_file(zip_t* za, const char* name, zip_uint64_t start, zip_int64_t len) {
  return Lib().ok ? Lib().source_file(za, name, start, len) : nullptr;
}

zip_source_t* zip_source_function_create(zip_source_callback fn, void* userdata,
                                         zip_error_t* error) {
  if (Lib().ok) return Lib().source_function_create(fn, userdata, error);
  // `fn` has not been called at this point and `userdata` is untouched, so both remain the
  // caller's to clean up.
  zip_error_set(error, ZIP_ER_INTERNAL, 0);
  return nullptr;
}

void zip_source_free(zip_source_t* src) {
  // Without the library both functions here that create a source return null, so there is nothing
  // to free.
  if (Lib().ok) Lib().source_free(src);
}

zip_int64_t zip_source_seek_compute_offset(zip_uint64_t offset, zip_uint64_t length, void* data,
                                           zip_uint64_t data_length, zip_error_t* error) {
  if (Lib().ok) return Lib().source_seek_compute_offset(offset, length, data, data_length, error);
  zip_error_set(error, ZIP_ER_INTERNAL, 0);
  // Not 0, which is a valid offset: a seek to the start of the data gives it.
  return -1;
}

void zip_stat_init(zip_stat_t* st) {
  // Without the library the struct is left as it was; zip_stat_index then returns -1, and no field
  // may be read.
  if (Lib().ok) Lib().stat_init(st);
}

int zip_stat_index(zip_t* za, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  return Lib().ok ? Lib().stat_index(za, index, flags, st) : -1;
}

// The error record is a plain struct of the public header: without the library it is filled
// here, with no text of its own (str stays null, so nothing needs freeing).

void zip_error_init(zip_error_t* error) {
  if (Lib().ok) return Lib().error_init(error);
  *error = zip_error_t{ZIP_ER_OK, 0, nullptr};
}

void zip_error_init_with_code(zip_error_t* error, int ze) {
  // For example ZIP_ER_INTERNAL from zip_open becomes {ZIP_ER_INTERNAL, 0, null}. Unlike
  // zip_error_set, this needs a record to write to.
  if (Lib().ok) return Lib().error_init_with_code(error, ze);
  *error = zip_error_t{ze, 0, nullptr};
}

void zip_error_fini(zip_error_t* error) {
  if (Lib().ok) Lib().error_fini(error);
}

void zip_error_set(zip_error_t* error, int ze, int se) {
  if (Lib().ok) return Lib().error_set(error, ze, se);
  // The callers' error record is optional, and zip_open_from_source and zip_source_function_create
  // pass it on unchecked. `str` is not touched, so the record must have been initialised before.
  if (error) {
    error->zip_err = ze;
    error->sys_err = se;
  }
}

const char* zip_error_strerror(zip_error_t* error) {
  // Without the library the text is the same for whatever code the record holds, ZIP_ER_OK
  // included.
  return Lib().ok ? Lib().error_strerror(error) : Missing();
}

int zip_error_code_zip(const zip_error_t* error) {
  // Reads the field that the fallbacks above fill, so a code set without the library comes back
  // unchanged. The record must not be null.
  return Lib().ok ? Lib().error_code_zip(error) : error->zip_err;
}

int zip_error_code_system(const zip_error_t* error) {
  return Lib().ok ? Lib().error_code_system(error) : error->sys_err;
}

int zip_error_system_type(const zip_error_t* error) {
  // Tells the caller not to read the system code as an errno; the fallbacks in this file pass 0
  // for it.
  return Lib().ok ? Lib().error_system_type(error) : ZIP_ET_NONE;
}

zip_int64_t zip_error_to_data(const zip_error_t* error, void* data, zip_uint64_t length) {
  return Lib().ok ? Lib().error_to_data(error, data, length) : -1;
}

}  // extern "C"
