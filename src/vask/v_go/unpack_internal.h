// The extractors behind the public unpack operations; each writes into a staging root.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "vask/v_api/download_options.h"

namespace kelt::vask::v_go {

// Decompresses `archive` (compression letter z, j or J) into tar run in `root`. A cancel
// stops it and sets `cancelled` with no error.
Error extractTar(const std::string& archive, const std::string& root, const std::string& letter,
                 bool* cancelled, const v_api::DownloadOptions* work);

// The decompressor and tar of one extraction into a staging root; the operation's cancel
// kills both at once.
class TarRun {
 public:
  TarRun();
  // Kills what still runs and waits for it.
  ~TarRun();
  TarRun(const TarRun&) = delete;
  TarRun& operator=(const TarRun&) = delete;

  // With an empty `archive` the decompressor reads what Feed gives it.
  Error Start(const std::string& archive, const std::string& root, const std::string& letter,
              const v_api::DownloadOptions* work);
  // False once the decompressor takes no more (it has ended, Wait tells why).
  bool Feed(std::string_view data);
  // Ends the input and waits for both programs. A cancel sets `cancelled` with no error.
  Error Wait(bool* cancelled);
  // Ends the input and kills both programs, without waiting for them.
  void Stop();

 private:
  struct Programs;
  void CloseInput();
  void StopWatching();

  std::unique_ptr<Programs> programs_;
  int input_ = -1;  // the decompressor's standard input, when Feed gives it
  bool waited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;     // the watcher may go
  bool stopped_ = false;  // the watcher killed the programs (read after it is joined)
  std::thread watcher_;
};

}  // namespace kelt::vask::v_go
