// The operating-system adapter: every subsystem above the package-site library reaches files,
// INI loading, zip entries and URL checks through SystemAPI, so tests can see or replace
// each step. `System` holds no state and may be used from any task.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_libs/util/ini.h"

namespace kelt::kelt_libs::util {

// A readable stream. Read returns {0, no error} at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::pair<size_t, Error> Read(char* buf, size_t n) = 0;
};

// A writable stream. Write writes all of `data` or reports why not.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::pair<size_t, Error> Write(std::string_view data) = 0;
};

// An open file; closed when the last owner lets go of it.
class File : public Reader, public Writer {
 public:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  const std::string& Name() const { return name_; }
  std::pair<size_t, Error> Read(char* buf, size_t n) override;
  std::pair<size_t, Error> Write(std::string_view data) override;
  // Flushes the content to disk.
  Error Sync();
  // A second Close fails with "close <name>: file already closed".
  Error Close();

 private:
  int fd_;
  std::string name_;
};
using FilePtr = std::shared_ptr<File>;

// A zip archive written as a stream to `out` (which must outlive it), like the platform's
// zip writers: each entry's deflated content follows its header, and Close writes the
// central directory. Entries may share a name. Archives past 4 GiB are refused.
class ZipWriter {
 public:
  explicit ZipWriter(Writer& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the previous entry and starts one named `name` (deflate, zero time stamp and
  // attributes); its content is what is written to the returned stream until the next
  // Create or Close.
  std::pair<std::shared_ptr<Writer>, Error> Create(const std::string& name);
  // Ends the last entry and writes the central directory; the output itself stays open.
  Error Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The operations in slot order.
class SystemAPI {
 public:
  virtual ~SystemAPI() = default;
  virtual std::pair<size_t, Error> FileWrite(File& f, std::string_view data) = 0;          // 1
  virtual std::pair<size_t, Error> FileWriteString(File& f, const std::string& text) = 0;  // 2
  virtual std::pair<std::string, Error> IOReadAll(Reader& r) = 0;                          // 3
  virtual std::pair<ini::File, Error> IniLoad(const std::string& path) = 0;                // 4
  // Read and write, created or truncated, mode 0666 before the umask.
  virtual std::pair<FilePtr, Error> OSCreate(const std::string& path) = 0;  // 5
  virtual std::pair<std::string, Error> OSCwd() = 0;                        // 6
  // True only when the path's status cannot be had because it does not exist.
  virtual bool OSIsNotExist(const std::string& path) = 0;                         // 7
  virtual Error OSMkdirAll(const std::string& path, mode_t mode) = 0;             // 8
  virtual std::pair<FilePtr, Error> OSOpen(const std::string& path) = 0;          // 9 read-only
  virtual std::pair<std::string, Error> OSReadFile(const std::string& path) = 0;  // 10
  virtual Error OSRemove(const std::string& path) = 0;                            // 11
  virtual Error OSRemoveAll(const std::string& path) = 0;  // 12 a missing path is no error
  virtual Error OSRename(const std::string& from, const std::string& to) = 0;  // 13
  // "*" always passes; otherwise a HEAD request that gets any response at all passes. A
  // request that waits on a slow server ends with ErrCancelled once `cancelled` says so.
  virtual Error VerifyUrl(const std::string& url,
                          const std::function<bool()>& cancelled = nullptr) = 0;  // 14
  // A deflate entry with zero time stamp and attributes.
  virtual std::pair<std::shared_ptr<Writer>, Error> ZipWriterCreate(ZipWriter& zw,
                                                                    const std::string& name) = 0;
};

class System : public SystemAPI {
 public:
  std::pair<size_t, Error> FileWrite(File& f, std::string_view data) override;
  std::pair<size_t, Error> FileWriteString(File& f, const std::string& text) override;
  std::pair<std::string, Error> IOReadAll(Reader& r) override;
  std::pair<ini::File, Error> IniLoad(const std::string& path) override;
  std::pair<FilePtr, Error> OSCreate(const std::string& path) override;
  std::pair<std::string, Error> OSCwd() override;
  bool OSIsNotExist(const std::string& path) override;
  Error OSMkdirAll(const std::string& path, mode_t mode) override;
  std::pair<FilePtr, Error> OSOpen(const std::string& path) override;
  std::pair<std::string, Error> OSReadFile(const std::string& path) override;
  Error OSRemove(const std::string& path) override;
  Error OSRemoveAll(const std::string& path) override;
  Error OSRename(const std::string& from, const std::string& to) override;
  Error VerifyUrl(const std::string& url,
                  const std::function<bool()>& cancelled = nullptr) override;
  std::pair<std::shared_ptr<Writer>, Error> ZipWriterCreate(ZipWriter& zw,
                                                            const std::string& name) override;
};

}  // namespace kelt::kelt_libs::util
