// "daemon_child daemon --start|--run|--stop [--port=N] [--local] [--open] [--json]
// [--log-limit=BYTES] [--start-lock-wait-ms=N] [--stall-window-ms=N]"; the last gives its HTTP
// requests a shorter stall window (a site that goes quiet is called stalled sooner).
#include <chrono>
#include <cstring>
#include <string>

#include "base/http.h"
#include "kelt_web_server/daemon/daemon.h"

int main(int argc, char** argv) {
  kelt::kelt_web_server::daemon::DaemonFlags f;
  f.version = "0.0.0-test";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--start") f.start = true;
    if (a == "--run") f.run = true;
    if (a == "--stop") f.stop = true;
    if (a == "--open") f.open = true;
    if (a == "--local") f.local = true;
    if (a == "--json") f.json = true;
    if (a.rfind("--port=", 0) == 0) f.port = std::stoi(a.substr(7));
    if (a.rfind("--log-limit=", 0) == 0) f.log_limit = std::stoll(a.substr(12));
    if (a.rfind("--stall-window-ms=", 0) == 0) {
      const std::chrono::milliseconds window(std::stoll(a.substr(18)));
      kelt::http::patience = [window] {
        kelt::http::Patience p;
        p.window = window;
        return p;
      };
    }
    if (a.rfind("--start-lock-wait-ms=", 0) == 0)
      f.start_lock_wait = std::chrono::milliseconds(std::stoll(a.substr(21)));
  }
  return kelt::kelt_web_server::daemon::RunDaemonCommand(f);
}
