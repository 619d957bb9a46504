#include "kelt_cli/mcp/protocol.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fs.h"

namespace kelt::kelt_cli::mcp {
namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Newest first; the first is what a client asking for an unknown version gets.
const std::vector<std::string> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

std::string ErrorReply(const json::Value& id, int code, const std::string& message) {
  json::Value r = json::Value::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = json::Value::object();
  r["error"]["code"] = code;
  r["error"]["message"] = message;
  return json::Dump(r);
}

bool ValidId(const json::Value& id) { return id.is_string() || id.is_number(); }

// The answer to `line` when it is a ping request, else "". A ping asks whether the server is
// there, so it is answered as soon as it is read, whatever call runs meanwhile.
std::string PingReply(std::string_view line) {
  if (line.find("\"ping\"") == std::string_view::npos) return "";
  json::Value msg;
  if (json::Parse(line, msg) || !msg.is_object() || !msg.contains("id") || !ValidId(msg["id"]) ||
      !msg.contains("jsonrpc") || msg["jsonrpc"] != "2.0" || !msg.contains("method") ||
      msg["method"] != "ping") {
    return "";
  }
  json::Value r = json::Value::object();
  r["jsonrpc"] = "2.0";
  r["id"] = msg["id"];
  r["result"] = json::Value::object();
  return json::Dump(r);
}

}  // namespace

std::string SchemaViolation(const json::Value& schema, const json::Value& arguments) {
  if (!arguments.is_object()) return "arguments must be an object";
  const json::Value& props = schema["properties"];
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!props.contains(it.key())) return "unexpected property \"" + it.key() + "\"";
    const std::string type = props[it.key()]["type"].get<std::string>();
    const json::Value& v = it.value();
    bool fits = false;
    std::string want = type;
    if (type == "string") {
      fits = v.is_string();
      want = "a text";
    } else if (type == "boolean") {
      fits = v.is_boolean();
      want = "true or false";
    } else if (type == "array") {
      fits = v.is_array();
      for (const auto& e : v) fits = fits && e.is_string();
      want = "an array of texts";
    }
    if (!fits) return it.key() + ": want " + want;
  }
  if (schema.contains("required")) {
    for (const auto& r : schema["required"]) {
      if (!arguments.contains(r.get<std::string>())) {
        return "missing required property \"" + r.get<std::string>() + "\"";
      }
    }
  }
  return "";
}

json::Value Server::Dispatch(const std::string& method, const json::Value& params, bool& ok,
                             int& code, std::string& message) {
  ok = true;
  if (method == "initialize") {
    std::string version = kProtocolVersions.front();
    if (params.is_object() && params.contains("protocolVersion") &&
        params["protocolVersion"].is_string()) {
      for (const auto& v : kProtocolVersions) {
        if (v == params["protocolVersion"].get<std::string>()) version = v;
      }
    }
    json::Value r = json::Value::object();
    r["protocolVersion"] = version;
    r["capabilities"] = json::Value::object();
    r["capabilities"]["tools"] = json::Value::object();
    r["capabilities"]["tools"]["listChanged"] = false;
    r["serverInfo"] = json::Value::object();
    r["serverInfo"]["name"] = name_;
    r["serverInfo"]["version"] = version_;
    return r;
  }
  if (method == "ping") return json::Value::object();
  if (method == "tools/list") {
    json::Value list = json::Value::array();
    for (const auto& t : tools_) {
      json::Value e = json::Value::object();
      e["name"] = t.name;
      e["description"] = t.description;
      e["inputSchema"] = t.inputSchema;
      e["outputSchema"] = t.outputSchema;
      list.push_back(e);
    }
    json::Value r = json::Value::object();
    r["tools"] = list;
    return r;
  }
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      ok = false, code = kInvalidParams, message = "tools/call: missing tool name";
      return {};
    }
    const std::string name = params["name"].get<std::string>();
    for (const auto& t : tools_) {
      if (t.name != name) continue;
      json::Value arguments = params.contains("arguments") && !params["arguments"].is_null()
                                  ? params["arguments"]
                                  : json::Value::object();
      if (std::string why = SchemaViolation(t.inputSchema, arguments); !why.empty()) {
        ok = false, code = kInvalidParams,
        message = "invalid arguments for tool " + name + ": " + why;
        return {};
      }
      ToolResult tr = t.handler(arguments);
      json::Value r = json::Value::object();
      json::Value text = json::Value::object();
      text["type"] = "text";
      if (tr.isError) {
        text["text"] = tr.errorText;
        r["content"] = json::Value::array({text});
        r["isError"] = true;
        // The failure first, then the record of what was done, as on success.
        if (tr.structured.is_object()) {
          json::Value done = json::Value::object();
          done["type"] = "text";
          done["text"] = json::Dump(tr.structured);
          r["content"].push_back(done);
          r["structuredContent"] = tr.structured;
        }
      } else {
        text["text"] = json::Dump(tr.structured);
        r["content"] = json::Value::array({text});
        r["structuredContent"] = tr.structured;
      }
      return r;
    }
    ok = false, code = kInvalidParams, message = "unknown tool \"" + name + "\"";
    return {};
  }
  ok = false, code = kMethodNotFound, message = "method not found: " + method;
  return {};
}

std::string Server::HandleLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return "";
  json::Value msg;
  if (Error e = json::Parse(line, msg))
    return ErrorReply(nullptr, kParseError, "parse error: " + e.Message());
  if (!msg.is_object())
    return ErrorReply(nullptr, kInvalidRequest, "invalid request: not an object");
  const bool hasId = msg.contains("id");
  const json::Value id = hasId ? msg["id"] : json::Value();
  if (!msg.contains("method")) {
    // A response to a request of ours (we send none): nothing to answer.
    if (msg.contains("result") || msg.contains("error")) return "";
    return ErrorReply(hasId && ValidId(id) ? id : json::Value(), kInvalidRequest,
                      "invalid request: no method");
  }
  if (!msg.contains("jsonrpc") || msg["jsonrpc"] != "2.0" || !msg["method"].is_string() ||
      (hasId && !ValidId(id))) {
    if (!hasId) return "";
    return ErrorReply(ValidId(id) ? id : json::Value(), kInvalidRequest, "invalid request");
  }
  const std::string method = msg["method"].get<std::string>();
  const json::Value params = msg.contains("params") ? msg["params"] : json::Value::object();
  if (!hasId) return "";  // notifications (initialized, cancelled, ...) need no answer
  bool ok = true;
  int code = 0;
  std::string message;
  json::Value result;
  try {
    result = Dispatch(method, params, ok, code, message);
  } catch (const std::exception& e) {
    // A malformed value deep in params (wrong JSON types) must not end the server.
    ok = false, code = kInvalidParams, message = std::string("invalid params: ") + e.what();
  }
  if (!ok) return ErrorReply(id, code, message);
  json::Value r = json::Value::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = result;
  return json::Dump(r);
}

// What the reading task hands to the serving one.
struct Server::Input {
  struct Item {
    std::string line;
    bool overlong = false;  // a line past kMaxLineBytes, answered with a parse error
  };
  std::mutex mu;
  std::condition_variable cv;  // items, the end, a stop, room to read ahead
  std::deque<Item> items;
  size_t queued = 0;   // bytes in items
  bool ended = false;  // the input has ended (or failed: readErr)
  bool stopped = false;
  bool quit = false;  // the reading task is to end
  Error readErr;
  int wake = -1;  // eventfd: interrupts the reading task's wait for input
  int outFd = -1;
  std::mutex writeMu;  // one reply at a time on outFd: the reading task answers pings

  ~Input() {
    if (wake >= 0) ::close(wake);
  }

  void Push(Item item) {
    std::lock_guard<std::mutex> l(mu);
    queued += item.line.size();
    items.push_back(std::move(item));
    cv.notify_all();
  }
  // A line read: a ping is answered here and now, anything else waits its turn.
  void Take(std::string line) {
    if (std::string reply = PingReply(line); !reply.empty()) {
      std::lock_guard<std::mutex> l(writeMu);
      // A failed write is the serving task's to find, at its next reply; once serving has
      // ended (outFd -1) nothing is answered.
      if (outFd >= 0) (void)fs::WriteAll(outFd, reply + "\n");
      return;
    }
    Push({std::move(line), false});
  }
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

Server::Server(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)), input_(std::make_shared<Input>()) {
  input_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() = default;

std::function<void()> Server::Stopper() const {
  return [in = input_] {
    std::lock_guard<std::mutex> l(in->mu);
    in->stopped = true;
    in->cv.notify_all();
  };
}

void Server::ReadInput(const std::shared_ptr<Input>& input, int inFd,
                       const std::function<void()>& onEnd) {
  Input& in = *input;
  std::string buf;
  bool skipping = false;  // inside an over-long line
  char chunk[65536];
  Error err;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(in.mu);
      in.cv.wait(l, [&] { return in.quit || in.queued < kMaxReadAhead; });
      if (in.quit) return;
    }
    pollfd fds[2] = {{inFd, POLLIN, 0}, {in.wake, POLLIN, 0}};
    if (::poll(fds, in.wake >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      err = Error::New("read standard input: " + ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) {
      uint64_t v;
      (void)!::read(in.wake, &v, sizeof v);
      continue;  // quit is looked at above
    }
    ssize_t n = ::read(inFd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = Error::New("read standard input: " + ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (chunk[i] != '\n') continue;
      if (skipping) {
        skipping = false;
      } else {
        buf.append(chunk + start, i - start);
        in.Take(std::move(buf));
      }
      buf.clear();
      start = i + 1;
    }
    if (!skipping) buf.append(chunk + start, static_cast<size_t>(n) - start);
    if (buf.size() > kMaxLineBytes) {
      buf.clear();
      skipping = true;
      in.Push({"", true});
    }
  }
  if (err.ok() && !skipping && !buf.empty()) in.Take(std::move(buf));
  {
    std::lock_guard<std::mutex> l(in.mu);
    in.ended = true;
    in.readErr = err;
    in.cv.notify_all();
  }
  if (onEnd) onEnd();
}

Error Server::Serve(int inFd, int outFd) {
  Input& in = *input_;
  {
    std::lock_guard<std::mutex> l(in.mu);
    in.items.clear();
    in.queued = 0;
    in.ended = in.quit = false;
    in.readErr = Error();
    in.outFd = outFd;
  }
  std::thread reader(ReadInput, input_, inFd, onInputEnd);
  // Ends the reading task and waits for it, so that what it read is all in the queue. Without
  // a wake-up the task waits for input that may never come: it is let go (it holds what it
  // uses).
  bool readerDone = false;
  auto endReader = [&] {
    if (readerDone) return;
    readerDone = true;
    {
      std::lock_guard<std::mutex> l(in.mu);
      in.quit = true;
      in.cv.notify_all();
    }
    // A ping the task has read is answered before serving ends: the task is joined first,
    // and only then is the descriptor taken from it.
    if (in.wake >= 0) {
      in.Wake();
      reader.join();
    }
    {
      // A reading task that is let go must not write to a descriptor the caller closes.
      std::lock_guard<std::mutex> w(in.writeMu);
      in.outFd = -1;
    }
    if (in.wake < 0) reader.detach();
  };
  Error err;
  for (;;) {
    Input::Item item;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> l(in.mu);
      in.cv.wait(l, [&] { return in.stopped || in.ended || !in.items.empty(); });
      stopping = in.stopped && !readerDone;
    }
    // Stopped: nothing more is read, and what was read before is still answered.
    if (stopping) endReader();
    {
      std::unique_lock<std::mutex> l(in.mu);
      if (in.items.empty()) {
        if (!in.stopped) err = in.readErr;
        break;
      }
      item = std::move(in.items.front());
      in.items.pop_front();
      in.queued -= item.line.size();
      in.cv.notify_all();
    }
    std::string reply =
        item.overlong ? ErrorReply(nullptr, kParseError, "parse error: message longer than 16 MiB")
                      : HandleLine(item.line);
    if (reply.empty()) continue;
    std::unique_lock<std::mutex> w(in.writeMu);
    if (int e = fs::WriteAll(outFd, reply + "\n")) {
      err = Error::New("write: " + ErrnoText(e));
      break;
    }
  }
  endReader();
  return err;
}

}  // namespace kelt::kelt_cli::mcp
