/*
 * Tests the JSON-RPC tool server at three levels: single lines given to HandleLine, Serve running
 * over a pair of pipes, and the real program run as a process. In the pipe tests the test plays
 * the client: it writes requests to in[1], reads replies from out[0], and has out[1] closed once
 * Serve returns, since its reading would otherwise never end. Some tool handlers there wait for an
 * event the test brings about, which proves the order of reading, handling and answering. Those
 * waits have a time limit, so a server that blocks gives a failed check and not a hang.
 */
#include "kelt_cli/mcp/mcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "../main/kelt_runner.h"
#include "base/json.h"
#include "kelt_cli/mcp/protocol.h"
#include "support/test_env.h"

namespace kelt::kelt_cli::mcp {
namespace {

// A line that does not parse marks the test as failed but does not stop it: the caller goes on
// with whatever value the parser left, and later checks may fail as well.
json::Value ParseOrFail(const std::string& line) {
  json::Value v;
  Error e = json::Parse(line, v);
  EXPECT_FALSE(e) << line;
  return v;
}

// The handler takes its outcome from the command argument: "fail" gives an error text alone,
// "partial" an error text together with a structured result, and any other command comes back as
// the result. The real Core is not involved, so a wrong reply points to the protocol layer.
Server EchoServer() {
  Server s("kelt-mcp", "9.9.9");
  s.AddTool(Tool{"kelt", "d", InputSchema(), OutputSchema(), [](const json::Value& a) {
                   ToolResult r;
                   if (a["command"] == "fail") {
                     r.isError = true;
                     r.errorText = "it failed";
                   } else if (a["command"] == "partial") {
                     r.isError = true;
                     r.errorText = "it failed after";
                     r.structured = json::Value::object();
                     r.structured["result"] = "[done]";
                   } else {
                     r.structured = json::Value::object();
                     r.structured["result"] = a["command"];
                   }
                   return r;
                 }});
  return s;
}

TEST(McpProtocol, RequestsAndTheirAnswers) {
  struct Case {
    std::string line;
    int code;              // expected JSON-RPC error code; 0: a result; 1: no answer
    std::string contains;  // in the reply
  };
  // The cases separate two kinds of failure. A bad message, method or argument gives a JSON-RPC
  // error, while a tool that ran and failed gives a result with isError, hence code 0 for "fail"
  // and "partial". A message without an id gets no answer, even when its method is unknown, and an
  // id that is an object is answered with null. In initialize, 2024-11-05 is given back as asked,
  // but 1999-01-01 is answered with 2025-06-18.
  const std::vector<Case> cases = {
      {"not json", -32700, "parse error"},
      {"[1,2]", -32600, "invalid request"},
      {R"({"id":1,"method":"ping"})", -32600, "\"id\":1"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, "\"id\":null"},
      {R"({"jsonrpc":"2.0","id":2,"method":"nope"})", -32601, "nope"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1, ""},
      {R"({"jsonrpc":"2.0","method":"nope"})", 1, ""},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", 1, ""},
      {"   ", 1, ""},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", 0, R"("id":"p","result":{})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       0, R"("protocolVersion":"2024-11-05")"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       0, R"("protocolVersion":"2025-06-18")"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{}})", 0,
       R"("name":"kelt-mcp","version":"9.9.9")"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"other","arguments":{}}})",
       -32602, "unknown tool"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"kelt","arguments":{}}})",
       -32602, "missing required property"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"kelt","arguments":{"command":"x","extra":true}}})",
       -32602, "unexpected property"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"kelt","arguments":{"command":"x","refs":"a"}}})",
       -32602, "refs: want an array of texts"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"kelt","arguments":{"command":"x","refs":[1]}}})",
       -32602, "refs: want an array of texts"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"kelt","arguments":{"command":"x","force":"yes"}}})",
       -32602, "force: want true or false"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"kelt","arguments":{"command":["x"]}}})",
       -32602, "command: want a text"},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"kelt","arguments":{"command":"hi"}}})",
       0, R"("structuredContent":{"result":"hi"})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"kelt","arguments":{"command":"fail"}}})",
       0, R"("text":"it failed"}],"isError":true)"},
      // A failure after part of the work: the failure first, then the record of what was done.
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"kelt","arguments":{"command":"partial"}}})",
       0,
       R"("content":[{"type":"text","text":"it failed after"},{"type":"text","text":"{\"result\":\"[done]\"}"}],"isError":true,"structuredContent":{"result":"[done]"})"},
  };
  Server s = EchoServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string reply = s.HandleLine(c.line);
    // An empty string stands for no answer and is not JSON, so this case must leave before the
    // parse below.
    if (c.code == 1) {
      EXPECT_EQ(reply, "");
      continue;
    }
    json::Value v = ParseOrFail(reply);
    EXPECT_EQ(v["jsonrpc"], "2.0");
    if (c.code == 0) {
      EXPECT_TRUE(v.contains("result")) << reply;
    } else {
      EXPECT_EQ(v["error"]["code"], c.code) << reply;
    }
    // The search runs over the raw reply, so the expected fragments also fix the order of members
    // and the absence of spaces between them.
    EXPECT_NE(reply.find(c.contains), std::string::npos) << reply;
  }
}

TEST(McpProtocol, SchemaAndDescription) {
  json::Value in = InputSchema();
  // This count equals the number of entries Members lists below. A new input field changes the
  // record, the schema, Members and this number together.
  ASSERT_EQ(in["properties"].size(), 26u);
  EXPECT_EQ(in["properties"].begin().key(), "command");
  EXPECT_EQ(in["required"], json::Value::array({"command"}));
  EXPECT_EQ(in["properties"]["refs"]["items"]["type"], "string");
  EXPECT_EQ(in["properties"]["force"]["type"], "boolean");
  // The empty schema accepts every value, so its negation accepts none: a property that is not
  // listed is refused whatever it holds.
  EXPECT_EQ(in["additionalProperties"], json::Value::parse(R"({"not":{}})"));
  EXPECT_EQ(OutputSchema()["required"], json::Value::array({"result"}));
  std::string d = ToolDescription();
  EXPECT_EQ(d.back(), ')');
  EXPECT_NE(
      d.find("- Install a package: {\"command\": \"install\", \"refs\": [\"package-id/1.0.0\"]}\n"),
      std::string::npos);
}

// Every member of the record as text, in the order of its declaration.
std::vector<std::string> Members(const KELTInput& in) {
  // A comma follows each element, the last one too: {"a", "b"} becomes "a,b," and an empty list
  // becomes "". The expected text for list keys in the test below is built in the same form.
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += e + ",";
    return s;
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // The test below knows a member only by its index here. A field missing from this list would
  // make its key fail, since setting it would change no entry.
  return {in.Command,
          list(in.IDs),
          flag(in.PackageIDs),
          flag(in.Deps),
          flag(in.ListVersions),
          in.FilterVersion,
          list(in.Refs),
          flag(in.NoLock),
          flag(in.Force),
          flag(in.CheckUpdates),
          in.FileName,
          in.Engine,
          in.Settings,
          flag(in.SkipRunningCheck),
          in.LaunchID,
          in.PackageID,
          list(in.Args),
          flag(in.LaunchList),
          flag(in.ListMin),
          flag(in.All),
          in.VnconfFile,
          flag(in.IgnoreVnconf),
          flag(in.List),
          in.Path,
          flag(in.NoCleanup),
          in.Package};
}

// Each key of the schema, given alone, sets one member of the record to its value, and no two
// keys set the same member; a key not given leaves its member empty.
TEST(McpProtocol, EachSchemaKeyIsReadIntoAMemberOfItsOwn) {
  // The baseline each key is compared with. Reading an empty object must give the same as a record
  // built by default, so no field gets a value from ReadInput on its own.
  const std::vector<std::string> empty = Members(ReadInput(json::Value::object()));
  EXPECT_EQ(empty, Members(KELTInput{}));
  std::map<size_t, std::string> keyOf;  // member index -> the key that set it
  const json::Value schema = InputSchema();
  for (const auto& [key, property] : schema["properties"].items()) {
    SCOPED_TRACE(key);
    json::Value args = json::Value::object();
    std::string want;
    // The value carries the name of the key, for example "v-command", so a member filled from
    // another key's value cannot match. A flag has only true to show, and for it the index of the
    // changed member is the evidence.
    if (property["type"] == "string") {
      args[key] = "v-" + key;
      want = "v-" + key;
    } else if (property["type"] == "boolean") {
      args[key] = true;
      want = "true";
    } else {
      // Two elements, to show that the list is read whole and in order; the expected text is then
      // "v-refs,w," for the key refs.
      args[key] = json::Value::array({"v-" + key, "w"});
      want = "v-" + key + ",w,";
    }
    const std::vector<std::string> got = Members(ReadInput(args));
    std::vector<size_t> changed;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != empty[i]) changed.push_back(i);
    }
    // No change means the key is not read, two mean it is read into two members. The test must
    // stop here in the first case, because changed[0] would not exist.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(got[changed[0]], want);
    // emplace leaves an existing entry alone, so when two keys share a member, fresh is false and
    // at->second still names the earlier key.
    auto [at, fresh] = keyOf.emplace(changed[0], key);
    EXPECT_TRUE(fresh) << "the member of " << at->second;
  }
  // Together with the check on fresh this pairs keys and members one to one: no member is left
  // without a key.
  EXPECT_EQ(keyOf.size(), empty.size());
}

// Writes in pieces: a line split across writes, two requests in one write, an over-long line.
TEST(McpProtocol, ServeReadsLinesAcrossWritesAndSkipsOverlongOnes) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  Server s = EchoServer();
  Error serveErr;
  // Serve blocks until its input ends, so it has a thread of its own. Closing out[1] afterwards is
  // what lets the reader thread see the end and finish.
  std::thread server([&] {
    serveErr = s.Serve(in[0], out[1]);
    close(out[1]);
  });
  std::string reply;
  // Replies are drained while the server runs; a full pipe would otherwise block its writes, and
  // with them its reading.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  });
  // An ASSERT inside a lambda leaves only the lambda, so a short write fails the test but the
  // lines after the call still run.
  auto put = [&](const std::string& s) {
    ASSERT_EQ(write(in[1], s.data(), s.size()), ssize_t(s.size()));
  };
  // Requests that wait their turn (a ping would be answered at once, out of turn).
  put(R"({"jsonrpc":"2.0","id":1,"met)");
  // Completes the method name cut in the write before, "met" and "hod", and carries a whole second
  // request in the same write.
  put("hod\":\"tools/list\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
  // The line is 100 bytes over the limit. It must cost one error reply and nothing more, so the
  // request after it is still answered.
  std::string big(kMaxLineBytes + 100, 'x');
  std::thread bigWriter([&] {
    put(big + "\n");
    put(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
    // Closing the write end gives the last request its end and lets Serve return. The joins follow
    // the same chain: writer, then server, then reader.
    close(in[1]);
  });
  bigWriter.join();
  server.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  // Read only after server.join(), since the server thread writes it.
  EXPECT_FALSE(serveErr);
  std::istringstream lines(reply);
  std::vector<json::Value> got;
  for (std::string l; std::getline(lines, l);) got.push_back(ParseOrFail(l));
  ASSERT_EQ(got.size(), 4u) << reply;
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[1]["id"], 2);
  EXPECT_EQ(got[2]["error"]["code"], -32700);
  EXPECT_EQ(got[3]["id"], 3);  // the last line, without its line feed, at the end of input
}

// The input is read on while a request is handled: its end is seen at once, and a stop ends
// the reading at once, with the input still open; in both cases the requests read before are
// still answered.
TEST(McpProtocol, TheEndOfInputAndAStopAreSeenWhileARequestRuns) {
  for (bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stop" : "end of input");
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    Server s("kelt-mcp", "9.9.9");
    // Made anew in each round, because a promise can be fulfilled only once.
    std::promise<void> ended;
    std::future<void> endSeen = ended.get_future();
    s.onInputEnd = [&] { ended.set_value(); };
    const std::function<void()> stop = s.Stopper();
    s.AddTool(Tool{"kelt", "d", InputSchema(), OutputSchema(), [&](const json::Value& a) {
                     ToolResult r;
                     r.structured = json::Value::object();
                     if (a["command"] == "stop") {
                       // The stop is called from inside a handler, while Serve is still running
                       // this very request; the answer to it must come out all the same.
                       stop();
                       r.structured["result"] = "stopping";
                     } else if (a["command"] == "wait") {
                       // If the input were read on only after the call, its end could not be seen
                       // during this wait. After 20 seconds the handler then answers "not seen",
                       // and the comparison at the end fails.
                       const bool seen =
                           endSeen.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
                       r.structured["result"] = seen ? "seen" : "not seen";
                     } else {
                       r.structured["result"] = a["command"];
                     }
                     return r;
                   }});
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kelt","arguments":)"
        R"({"command":")" +
        std::string(stopping ? "stop" : "wait") + "\"}}}\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
    // Both requests are written before Serve starts and nobody reads the replies until it has
    // returned. That works only because these few short lines fit into the pipes' buffers.
    ASSERT_EQ(write(in[1], call.data(), call.size()), ssize_t(call.size()));
    // In the stop round the write end stays open until Serve has returned, so the end of input
    // cannot be what ended it.
    if (!stopping) close(in[1]);
    EXPECT_FALSE(s.Serve(in[0], out[1]));
    close(out[1]);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
    if (stopping) close(in[1]);
    close(in[0]);
    close(out[0]);
    std::istringstream lines(reply);
    std::vector<json::Value> got;
    for (std::string l; std::getline(lines, l);) got.push_back(ParseOrFail(l));
    ASSERT_EQ(got.size(), 2u) << reply;
    // The ping is answered as soon as it is read, maybe before the call.
    std::sort(got.begin(), got.end(),
              [](const json::Value& a, const json::Value& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(got[0]["result"]["structuredContent"]["result"], stopping ? "stopping" : "seen");
    EXPECT_EQ(got[1]["id"], 2);
  }
}

// A ping is answered while a call runs: the call ends only once the client has its answer.
TEST(McpProtocol, APingIsAnsweredWhileACallRuns) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  Server s("kelt-mcp", "9.9.9");
  // Fulfilled by the test once it has read the first reply, which ties the end of the call to what
  // the client has really received.
  std::promise<void> pinged;
  std::future<void> pingAnswered = pinged.get_future();
  s.AddTool(Tool{"kelt", "d", InputSchema(), OutputSchema(), [&](const json::Value&) {
                   ToolResult r;
                   r.structured = json::Value::object();
                   // A server that answers strictly in turn would hold the ping until this wait
                   // runs out; the result then reads "the ping waited" and the last check fails.
                   const bool answered =
                       pingAnswered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
                   r.structured["result"] = answered ? "after the ping" : "the ping waited";
                   return r;
                 }});
  std::thread server([&] {
    EXPECT_FALSE(s.Serve(in[0], out[1]));
    close(out[1]);
  });
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kelt","arguments":)"
      R"({"command":"install"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n";
  ASSERT_EQ(write(in[1], call.data(), call.size()), ssize_t(call.size()));
  std::string reply;
  char buf[4096];
  // Stops at the first line feed, because the call cannot end before pinged is set and a further
  // read would only wait. One read may bring more than a line, so the first line is cut out below.
  for (ssize_t n; reply.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  const std::string first = reply.substr(0, reply.find('\n'));
  EXPECT_EQ(ParseOrFail(first)["id"], 2) << reply;
  // Must come after the first reply is read: setting it earlier would let the call finish without
  // proving anything about the ping.
  pinged.set_value();
  close(in[1]);
  // Takes the remaining replies until the server thread closes out[1], and only then joins it.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  server.join();
  close(in[0]);
  close(out[0]);
  EXPECT_NE(reply.find(R"("result":"after the ping")"), std::string::npos) << reply;
}

class McpProgram : public ::testing::Test {};

// The real program: every byte on standard output is a JSON-RPC message, the handlers reach
// the Core, and the end of input ends the server with status 0.
TEST_F(McpProgram, ServesToolCallsUntilInputEnds) {
  kelt::testing::WriteKeltIni();
  const std::string call =
      R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"kelt","arguments":%s}})";
  // Puts the id and the arguments into the template above. snprintf would cut a request longer
  // than 1023 bytes, which the short ones here do not reach.
  auto req = [&](int id, const std::string& args) {
    char buf[1024];
    snprintf(buf, sizeof buf, call.c_str(), id, args.c_str());
    return std::string(buf) + "\n";
  };
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n" +
      req(1, R"({"command":"locate"})") + req(2, R"({"command":"uninstall"})") +
      req(3, R"({"command":"launch"})") + req(4, R"({"command":"download","fileName":"f"})") +
      req(5, R"({"command":"download","package":"p"})") + req(6, R"({"command":"Locate"})") +
      req(7, R"({"command":"running"})") +
      req(8, R"({"command":"list","settings":"/nonexistent/s.ini"})") +
      // Queued before the end of the input: a read, answered as the others are.
      req(9, R"({"command":"update","list":true})");
  kelt::testing::KeltOptions opts;
  opts.stdin_text = input;
  auto r = kelt::testing::RunKelt({"mcp"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  // Keyed by id, so the checks do not depend on the order of the replies. Eleven lines go in and
  // ten answers come out, ids 0 to 9, because the notification gets none.
  std::map<int, json::Value> byId;
  for (std::string l; std::getline(lines, l);) {
    json::Value v = ParseOrFail(l);
    ASSERT_EQ(v["jsonrpc"], "2.0") << l;
    byId[v["id"].get<int>()] = v;
  }
  ASSERT_EQ(byId.size(), 10u) << r.out;
  EXPECT_EQ(byId[0]["result"]["serverInfo"]["name"], "kelt-mcp");
  auto text = [&](int id) { return byId[id]["result"]["content"][0]["text"].get<std::string>(); };
  // locate on an empty home: the tool's own entry, as JSON in the result text
  json::Value located =
      ParseOrFail(byId[1]["result"]["structuredContent"]["result"].get<std::string>());
  // The result is itself a text holding JSON, which is why it is parsed a second time before this
  // check.
  EXPECT_TRUE(located.is_array());
  EXPECT_EQ(text(2), "refs parameter is required for uninstall command");
  EXPECT_EQ(text(3), "launchId parameter is required for launch command");
  // Requests 4 and 5 each give one of the two fields download requires, and each must be told of
  // the other one.
  EXPECT_EQ(text(4), "package parameter is required for download command");
  EXPECT_EQ(text(5), "fileName parameter is required for download command");
  EXPECT_EQ(
      text(6),
      "unknown command: Locate. Valid commands are: list, install, uninstall, launch, locate, "
      "update, download, running");
  EXPECT_EQ(byId[7]["result"]["structuredContent"]["result"], "[]");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(text(8).rfind("error loading settings: ", 0), 0u) << text(8);
  // Answered by the Core (here: there is no catalogue to read), not refused as cancelled.
  EXPECT_EQ(text(9).rfind("update cmd: error reading manifest: ", 0), 0u) << text(9);
  for (int id : {2, 3, 4, 5, 6, 8}) EXPECT_EQ(byId[id]["result"]["isError"], true);
  // The log goes to standard error, where it cannot mix with the messages on standard output.
  EXPECT_NE(r.err.find("[MCP] "), std::string::npos);
}

// A library that cannot be opened is named in the tool's answer, with the loader's reason, as
// the command line names it.
TEST_F(McpProgram, ALibraryThatCannotBeOpenedIsNamed) {
  kelt::testing::WriteKeltIni();
  const std::string dir = kelt::testing::MakeTempDir("libs");
  // A text file under the library's name, in a directory the loader searches first through
  // LD_LIBRARY_PATH. The loader finds it and fails on its content, which gives a reason that names
  // the full path.
  kelt::testing::WriteTestFile(dir + "/libcurl.so.4", "not a library\n");
  kelt::testing::KeltOptions opts;
  opts.env = {{"LD_LIBRARY_PATH", dir}};
  opts.stdin_text =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kelt","arguments":)"
      R"({"command":"list"}}})"
      "\n";
  auto r = kelt::testing::RunKelt({"mcp"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  json::Value answer;
  for (std::string l; std::getline(lines, l);) {
    json::Value v = ParseOrFail(l);
    if (v["id"] == 1) answer = v;
  }
  // Stops the test if no reply had id 1, since answer is then still no object and the lookups
  // below would have nothing to read.
  ASSERT_TRUE(answer.is_object()) << r.out;
  EXPECT_EQ(answer["result"]["isError"], true) << r.out;
  const std::string text = answer["result"]["content"][0]["text"].get<std::string>();
  EXPECT_NE(text.find("libcurl.so.4 could not be loaded: " + dir + "/libcurl.so.4: "),
            std::string::npos)
      << text;
}

// Once serving has ended (the client closed the input), the run still winds down (here it
// waits for the start-up refresh of tools.json, held by its lock): a client's SIGTERM then ends
// the program as it ends any program, and writes nothing onto what was the protocol stream.
TEST_F(McpProgram, ASignalOnceServingHasEndedEndsTheProgramQuietly) {
  kelt::testing::WriteKeltIni();
  const std::string varnel = kelt::testing::TestHome() + "/.varnel";
  ::mkdir(varnel.c_str(), 0700);
  // The lock is taken before the program starts, so its refresh finds it held. O_CLOEXEC keeps the
  // descriptor out of programs run from here: a flock lock belongs to the open file, and an
  // inherited copy would share it.
  const int lock =
      ::open((varnel + "/tools.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  kelt::testing::KeltOptions opts;
  opts.keep_stdin_open = true;
  kelt::testing::KeltProcess server({"mcp"}, opts);
  // Standard output of the program: the capture while it serves, ours again once it has ended.
  auto stdoutLink = [&] {
    // readlink adds no terminator and returns -1 on failure. The length it returns sets the size
    // of the string, and std::max turns a failure into an empty one.
    char buf[256] = {};
    const std::string fd = "/proc/" + std::to_string(server.Pid()) + "/fd/1";
    return std::string(buf, std::max<ssize_t>(0, ::readlink(fd.c_str(), buf, sizeof buf - 1)));
  };
  server.Write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
               "\n");
  ASSERT_TRUE(kelt::testing::WaitFor(
      [&] { return server.OutSoFar().find(R"("id":1,)") != std::string::npos; }, 30));
  // Read only after the ping is answered, when the program is known to be serving and the link
  // shows the target used for that time.
  const std::string capture = stdoutLink();
  server.CloseInput();
  // The changed link shows that serving has ended. A program that had already exited would pass
  // too, its link reading as empty, but it could not then be ended by SIGTERM, which is checked
  // below.
  ASSERT_TRUE(kelt::testing::WaitFor([&] { return stdoutLink() != capture; }, 30));

  server.Signal(SIGTERM);
  bool ended = false;
  // The lock is still held during this wait, so the program can end only through the signal and
  // not because its refresh went on. It is released afterwards.
  kelt::testing::KeltResult r = server.WaitWithin(10, ended);
  ::close(lock);
  EXPECT_TRUE(ended) << "the program went on waiting";
  EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) ParseOrFail(l);
}

// A settings file that never ends (/dev/zero) or never begins (a named pipe without a writer)
// is refused at once, by the command line and by the server, which then answers the next
// request.
TEST_F(McpProgram, ASettingsFileThatIsNoFileIsRefusedAtOnce) {
  kelt::testing::WriteKeltIni();
  // Opening a named pipe for reading normally blocks until a writer comes, and none ever does
  // here, so the file's kind has to be noticed without such an open.
  const std::string fifo = kelt::testing::MakeTempDir("fifo") + "/settings.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& file : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(file);
    for (const std::string command : {"list", "install"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> args = {"--json", command, "-s", file};
      // install gets a package reference as well, so that the settings file is what it fails on.
      if (command == "install") args.push_back("tool");
      kelt::testing::KeltProcess cli(args);
      // Stays false if the command is still running after 10 seconds, which is how a blocked open
      // or an endless read would show.
      bool ended = false;
      kelt::testing::KeltResult r = cli.WaitWithin(10, ended);
      EXPECT_TRUE(ended);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(file + " is a "), std::string::npos) << r.err;
    }
  }

  kelt::testing::KeltOptions opts;
  opts.keep_stdin_open = true;
  kelt::testing::KeltProcess server({"mcp"}, opts);
  int id = 0;
  // Sends a request and waits for its answer, at most `seconds`.
  auto ask = [&](const std::string& method, const std::string& params, double seconds) {
    // The id grows with each request, so an old reply in the collected output cannot match. The
    // comma at the end keeps id 1 from matching id 10.
    const std::string key = "\"id\":" + std::to_string(++id) + ",";
    server.Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                 R"(","params":)" + params + "}\n");
    // Stays empty when the time runs out, and the callers take the empty text as no answer.
    std::string line;
    kelt::testing::WaitFor(
        [&] {
          std::istringstream lines(server.OutSoFar());
          for (std::string l; std::getline(lines, l);)
            if (l.find(key) != std::string::npos) line = l;
          return !line.empty();
        },
        seconds);
    return line;
  };
  // The long limit covers the start of the program, so the one-second limits below measure only
  // the answers.
  ASSERT_NE(ask("ping", "{}", 20), "");  // the server is up
  for (const std::string& file : {std::string("/dev/zero"), fifo}) {
    for (const std::string command : {"list", "install"}) {
      SCOPED_TRACE(file + " " + command);
      const std::string reply = ask("tools/call",
                                    R"({"name":"kelt","arguments":{"command":")" + command +
                                        R"(","refs":["tool"],"settings":")" + file + R"("}})",
                                    1);
      ASSERT_NE(reply, "") << "no answer within a second";
      // The file is named twice: once by the settings loader, and once in the reason, which says
      // what kind of thing it is.
      EXPECT_NE(reply.find("error loading settings: error loading settings file " + file + ": " +
                           file + " is a "),
                std::string::npos)
          << reply;
      // A ping after each refusal shows that the server is still reading and answering.
      EXPECT_NE(ask("ping", "{}", 1), "");
    }
  }
  // With the input closed the server must end by itself with status 0, in spite of the failed
  // calls before.
  server.CloseInput();
  EXPECT_EQ(server.Wait().status, 0);
}

}  // namespace
}  // namespace kelt::kelt_cli::mcp
