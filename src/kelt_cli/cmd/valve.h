// The output safety valve: in JSON mode a command opens it around its Core call, so that stray
// writes of the program to its standard streams end in the log instead of breaking the JSON on
// standard output; printing the result closes it (report.h), and so does the command's end.
// The standard streams are the process's: one valve is open at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kelt::kelt_cli::cmd {

// Where the valve's own messages go by default: an INFO line of the log.
void logValveMessage(const std::string& message);
using ValveMessageSink = std::function<void(const std::string& message)>;

// The output valve of one command run in JSON mode: while open, the program's standard
// output and standard error (stdio, iostreams and every output sink) point into a buffer;
// closing restores them and logs what was captured. Descriptors 1 and 2 are left alone, so
// child processes still reach the real streams.
class SafetyValve {
 public:
  ~SafetyValve();
  SafetyValve(const SafetyValve&) = delete;
  SafetyValve& operator=(const SafetyValve&) = delete;

  // Closing again does nothing.
  void Close();

 private:
  friend std::shared_ptr<SafetyValve> activateOutputSafetyValve(ValveMessageSink);
  SafetyValve() = default;

 public:
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the valve (none when its stream cannot be made; the failure is reported through
// `messages`, as is what the valve captured). At most one valve is open at a time: opening
// while one is open closes that one first.
std::shared_ptr<SafetyValve> activateOutputSafetyValve(ValveMessageSink messages = logValveMessage);
// Opens the valve in JSON mode only.
std::shared_ptr<SafetyValve> ValveIfJson(bool json);
// Closes `valve` when there is one.
void closeOutputSafetyValve(const std::shared_ptr<SafetyValve>& valve);
// Closes whichever valve is open, if any.
void closeOpenSafetyValve();

}  // namespace kelt::kelt_cli::cmd
