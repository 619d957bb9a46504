// What a service sends over the websocket, recorded in order: the send function to hand to
// the service, and waits for what a test expects to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kelt_web_server/hub/hub.h"

namespace kelt::testing::web {

struct WsRecorder {
  using Message = kelt::kelt_web_server::hub::WebSocketMessage;

  // A member of a record, null when the data is no object or lacks it.
  static json::Value Member(const json::Value& d, const char* key) {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    return it == d.end() ? json::Value() : *it;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Message>> msgs;  // (client id, message)

  kelt::kelt_web_server::hub::SendFn Fn() {
    return [this](const std::string& client, const Message& m) {
      std::lock_guard lk(mu);
      msgs.emplace_back(client, m);
      cv.notify_all();
    };
  }

  // Whether a message whose client id and data `pred` takes arrives within `wait`.
  bool WaitFor(const std::function<bool(const std::string&, const json::Value&)>& pred,
               std::chrono::seconds wait = std::chrono::seconds(60)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, wait, [&] {
      for (const auto& [c, m] : msgs)
        if (pred(c, m.Data)) return true;
      return false;
    });
  }

  // The types of the messages, once `n` have arrived (or ten seconds have passed).
  std::vector<std::string> WaitTypes(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return msgs.size() >= n; });
    std::vector<std::string> out;
    for (const auto& [c, m] : msgs) out.push_back(m.Type);
    return out;
  }

  // The end record of an operation (null when none arrives within `wait`).
  json::Value End(const std::string& op, std::chrono::seconds wait = std::chrono::seconds(60)) {
    json::Value end;
    WaitFor(
        [&](const std::string&, const json::Value& d) {
          const json::Value ended = Member(d, "timeEnded");
          if (Member(d, "operationId") != op || ended.is_null() || ended == 0) return false;
          end = d;
          return true;
        },
        wait);
    return end;
  }

  // The progress records sent for one operation, once its end record has arrived.
  std::vector<json::Value> Records(const std::string& op) {
    End(op, std::chrono::seconds(20));
    std::lock_guard lk(mu);
    std::vector<json::Value> out;
    for (const auto& [c, m] : msgs)
      if (m.Type == kelt::kelt_web_server::hub::kInstallProgress &&
          Member(m.Data, "operationId") == op)
        out.push_back(m.Data);
    return out;
  }

  // The data of every message sent to one client id.
  std::vector<json::Value> Of(const std::string& client) {
    std::lock_guard lk(mu);
    std::vector<json::Value> out;
    for (const auto& [c, m] : msgs)
      if (c == client) out.push_back(m.Data);
    return out;
  }
};

}  // namespace kelt::testing::web
