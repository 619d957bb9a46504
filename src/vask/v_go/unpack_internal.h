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

class Arrival;

// The decompressor and tar of one extraction into a staging root; the operation's cancel
// kills both at once.
class TarRun {
 public:
  TarRun();
  // Kills what still runs and waits for it.
  ~TarRun();
  TarRun(const TarRun&) = delete;
  TarRun& operator=(const TarRun&) = delete;

  // With an `arrival` the decompressor reads the archive as it arrives (`archive` is not
  // read), and what it gives out goes on to tar only within the arrival's staging bound.
  Error Start(const std::string& archive, const std::string& root, const std::string& letter,
              const v_api::DownloadOptions* work, std::shared_ptr<Arrival> arrival = nullptr);
  // Waits for both programs (and an arrival's whole file). A cancel sets `cancelled` with no
  // error.
  Error Wait(bool* cancelled);
  // Kills both programs and stops the arrival, without waiting.
  void Stop();

 private:
  struct Programs;
  void StopWatching();

  std::unique_ptr<Programs> programs_;
  std::shared_ptr<Arrival> arrival_;
  std::thread feeder_, meter_;  // with an arrival: into the decompressor, from it into tar
  bool waited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;     // the watcher may go
  bool stopped_ = false;  // the watcher killed the programs (read after it is joined)
  std::thread watcher_;
};

}  // namespace kelt::vask::v_go
