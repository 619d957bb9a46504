// JSON-RPC 2.0 over a pair of descriptors, one message per line, serving the tools of one
// Model Context Protocol server. Requests are served one at a time, in arrival order, except
// a ping, which is answered as soon as it is read; bad input gets a JSON-RPC error and
// serving goes on until the input ends or the server is stopped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelt::kelt_cli::mcp {

// The outcome of one tool call: a result record, or a tool failure shown to the client. A
// failure may carry a record too: what an operation that failed part-way did (the packages
// installed before a hook failed), so that a client can tell it from one that did nothing.
struct ToolResult {
  json::Value structured;  // an object; with isError, null unless the call did part of its work
  std::string errorText;
  bool isError = false;
};

struct Tool {
  std::string name;
  std::string description;
  json::Value inputSchema;
  json::Value outputSchema;
  // Checks the arguments against inputSchema first; only valid arguments reach it.
  std::function<ToolResult(const json::Value& arguments)> handler;
};

// Longest accepted line; a longer one is answered with a parse error and skipped.
inline constexpr size_t kMaxLineBytes = 16u << 20;

// Longest stretch of input read ahead of the request being handled.
inline constexpr size_t kMaxReadAhead = 16u << 20;

class Server {
 public:
  Server(std::string name, std::string version);
  ~Server();
  void AddTool(Tool tool) { tools_.push_back(std::move(tool)); }

  // Serves until `inFd` ends or the server is stopped, and in both cases answers the requests
  // read before; returns an error only when reading or writing fails. The input is read on a
  // task of its own, so that its end is seen while a request is being handled: `onInputEnd`
  // (when set) is called on that task as soon as it is.
  Error Serve(int inFd, int outFd);
  std::function<void()> onInputEnd;
  // An operation that stops the server from any thread, even once the server is gone: no
  // more input is read, the requests read before are answered (a tool's handler decides what
  // it answers once serving stops), and Serve returns.
  std::function<void()> Stopper() const;

  // One incoming line; returns the reply line (without the line feed) or "" for none.
  std::string HandleLine(std::string_view line);

 private:
  struct Input;
  json::Value Dispatch(const std::string& method, const json::Value& params, bool& ok, int& code,
                       std::string& message);
  static void ReadInput(const std::shared_ptr<Input>& input, int inFd,
                        const std::function<void()>& onEnd);
  std::string name_, version_;
  std::vector<Tool> tools_;
  std::shared_ptr<Input> input_;  // shared with Stopper
};

// Why `arguments` do not fit `schema` (an object schema of string, boolean and string-array
// properties, additional properties refused), or "" when they fit.
std::string SchemaViolation(const json::Value& schema, const json::Value& arguments);

}  // namespace kelt::kelt_cli::mcp
