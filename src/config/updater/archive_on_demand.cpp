// libarchive, loaded when an update is first installed instead of at start: with its
// dependency tree (XML, ICU, several compressors) it costs more to load than all of start-up,
// and almost every launch installs nothing. These definitions stand in for the functions the
// installer calls; each calls the library's own, or fails the way libarchive reports a
// failure when the library is missing.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "base/on_demand.h"

namespace {
void* libarchive() {
  static void* const handle = base::on_demand::open_library("libarchive.so.13");
  return handle;
}
}  // namespace

#define REAL(name) TAMBLOR_ON_DEMAND(libarchive(), name)

extern "C" {

struct archive* archive_read_new(void) {
  auto f = REAL(archive_read_new);
  return f ? f() : nullptr;
}

int archive_read_free(struct archive* a) {
  auto f = REAL(archive_read_free);
  return f ? f(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_gzip(struct archive* a) {
  auto f = REAL(archive_read_support_filter_gzip);
  return f ? f(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(struct archive* a) {
  auto f = REAL(archive_read_support_format_tar);
  return f ? f(a) : ARCHIVE_FATAL;
}

int archive_read_open(struct archive* a, void* client_data, archive_open_callback* open, archive_read_callback* read,
                      archive_close_callback* close) {
  auto f = REAL(archive_read_open);
  return f ? f(a, client_data, open, read, close) : ARCHIVE_FATAL;
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  auto f = REAL(archive_read_next_header);
  return f ? f(a, entry) : ARCHIVE_FATAL;
}

la_ssize_t archive_read_data(struct archive* a, void* buffer, size_t size) {
  auto f = REAL(archive_read_data);
  return f ? f(a, buffer, size) : ARCHIVE_FATAL;
}

int archive_filter_code(struct archive* a, int n) {
  auto f = REAL(archive_filter_code);
  return f ? f(a, n) : -1;
}

const char* archive_error_string(struct archive* a) {
  auto f = REAL(archive_error_string);
  return f ? f(a) : "libarchive could not be loaded";
}

void archive_set_error(struct archive* a, int err, const char* fmt, ...) {
  // Spelt out: the declaration's printf attribute does not travel through a template.
  using SetError = void(struct archive*, int, const char*, ...);
  static SetError* const f = base::on_demand::lookup<SetError>(libarchive(), "archive_set_error");
  if (!f) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  f(a, err, "%s", text);
}

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
  auto f = REAL(archive_entry_filetype);
  return f ? f(e) : 0;
}

__LA_MODE_T archive_entry_perm(struct archive_entry* e) {
  auto f = REAL(archive_entry_perm);
  return f ? f(e) : 0;
}

const char* archive_entry_hardlink(struct archive_entry* e) {
  auto f = REAL(archive_entry_hardlink);
  return f ? f(e) : nullptr;
}

const char* archive_entry_pathname(struct archive_entry* e) {
  auto f = REAL(archive_entry_pathname);
  return f ? f(e) : nullptr;
}

const char* archive_entry_pathname_utf8(struct archive_entry* e) {
  auto f = REAL(archive_entry_pathname_utf8);
  return f ? f(e) : nullptr;
}

const char* archive_entry_symlink(struct archive_entry* e) {
  auto f = REAL(archive_entry_symlink);
  return f ? f(e) : nullptr;
}

la_int64_t archive_entry_size(struct archive_entry* e) {
  auto f = REAL(archive_entry_size);
  return f ? f(e) : 0;
}

int archive_entry_size_is_set(struct archive_entry* e) {
  auto f = REAL(archive_entry_size_is_set);
  return f ? f(e) : 0;
}

}  // extern "C"
