// GET /api/list of the web service through the real service and the real Core, as the daemon
// runs them, over a 10,000-entry catalogue (5,000 ids in two versions) mirrored from a package
// site on 127.0.0.1 over HTTPS, and a local database of 1,000 installed packages: the whole
// road of the page's package list (request, the Core's list of the content of the selectable
// ids with its catalogue sync and read, the installed flags, envelope, reply). Beside it, in
// the same run: the Core's list alone, the Core's two text lists alone (the road of callers
// that take texts), and the same route over a stub Core that answers the real Core's records.
// Then 8 pages asking for the list over and over at once; then 50 websocket pages and 200 lists
// at once, with the process's memory idle (settled), at its peak and 5 s after the last list.
// The clients drop the bodies as they read them, so the memory is the service's (and the
// site's, which idles).
//
//   kelt_bench_web_queries --work DIR --cert PEM --key PEM [--entries N] [--installed N]
//                          [--runs N]
//
// Last line: list_p50_ms=<x> list_p99_ms=<y> memory_back_mb=<z> list8_p50_ms=<u>
// list8_p99_ms=<w>, the real road; z is how far above idle the process stays 5 s after the
// burst (goal: at most 20); u and w are of each list while 8 pages ask at once (goal: w at
// most 100).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../bench_common.h"
#include "../catalogue_site.h"
#include "base/process.h"
#include "kelt_core/auth/store.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_web_server/app/app.h"
#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/service/auth/auth.h"
#include "kelt_web_server/service/distraction/distraction.h"
#include "kelt_web_server/service/install/install.h"
#include "vask/v_api/state.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace cmd = kelt::kelt_core::commands;
namespace ws = kelt::kelt_web_server;
using Clock = std::chrono::steady_clock;
using kelt::bench::Fail;

namespace {

struct Options : kelt::bench::ServedArgs {
  int entries = 10000;
  int installed = 1000;
  std::string flood;  // the flood program (kelt_web_flood); empty: no flood case
  int flood_connections = 3000;
  int flood_seconds = 20;
};

Options ParseArgs(int argc, char** argv) {
  Options parsed;
  static_cast<kelt::bench::ServedArgs&>(parsed) = kelt::bench::ParseServedArgs(
      argc, argv,
      {{"--entries", [&](const std::string& v) { parsed.entries = std::max(2, std::stoi(v)); }},
       {"--installed", [&](const std::string& v) { parsed.installed = std::max(0, std::stoi(v)); }},
       {"--flood", [&](const std::string& v) { parsed.flood = v; }},
       {"--flood-connections",
        [&](const std::string& v) { parsed.flood_connections = std::max(1, std::stoi(v)); }},
       {"--flood-seconds",
        [&](const std::string& v) { parsed.flood_seconds = std::max(2, std::stoi(v)); }}},
      200);
  return parsed;
}

// The services as the daemon makes them.
ws::app::Services DaemonServices() {
  ws::app::Services s;
  s.install = [](ws::hub::SendFn send) {
    ws::service::install::Options o;
    o.send = std::move(send);
    return std::make_shared<ws::service::install::Service>(std::move(o));
  };
  s.distraction = [] { return std::make_shared<ws::service::distraction::Service>(); };
  s.auth = [](ws::hub::SendFn send) {
    ws::service::auth::Options o;
    o.send = std::move(send);
    return std::make_shared<ws::service::auth::Service>(std::move(o));
  };
  return s;
}

// A Core that answers the list with fixed records (a copy each time); nothing else is used.
struct AnsweringCore : cmd::Core {
  std::vector<kelt::kelt_core::metadata::ListedPackage> records;
  std::optional<std::pair<std::vector<kelt::kelt_core::metadata::ListedPackage>, kelt::Error>>
  ListSelectableContent(const cmd::Args&) override {
    return std::make_pair(records, kelt::Error());
  }
};

// The services with the install service over `core`.
ws::app::Services StubServices(std::shared_ptr<AnsweringCore> core) {
  ws::app::Services s = DaemonServices();
  s.install = [core](ws::hub::SendFn send) {
    ws::service::install::Options o;
    o.send = send;
    o.newCore = [core] { return core; };
    return std::make_shared<ws::service::install::Service>(std::move(o));
  };
  return s;
}

// An App serving on a port of 127.0.0.1 of its own until destroyed.
class Served {
 public:
  explicit Served(const ws::app::Services& s) {
    auto [fd, port, err] = ws::http::Listen("127.0.0.1", 0);
    if (err) Fail(err.Message());
    port_ = port;
    app_ = std::make_unique<ws::app::App>(port, s);
    thread_ = std::thread([this, fd = fd] {
      // On its own thread a throw would end the program without a word.
      if (kelt::Error e = app_->Serve(fd))
        std::fprintf(stderr, "serving: %s\n", e.Message().c_str());
    });
  }
  ~Served() {
    app_->Shutdown();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<ws::app::App> app_;
  std::thread thread_;
};

// One GET with "Connection: close"; the body is read in pieces and dropped unless `body` is
// given. Gives the status and adds the body's size to `size`. A body of a known length is read
// straight from the socket, as a browser's network stack takes it: through the parser, whose
// copying alone takes some 20 ms for a reply of 8 MB, the client would stand in the figure.
int Get(int port, const std::string& target, size_t* size = nullptr, std::string* body = nullptr) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::connection, "close");
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::read_header(sock, buf, p);
  // On the heap, not thread_local: a static TLS block of 64 KiB would be cleared for every
  // thread this process starts, the service's own helpers among them.
  constexpr size_t kPiece = 64 * 1024;
  const std::unique_ptr<char[]> piece_buf(new char[kPiece]);
  char* const piece = piece_buf.get();
  auto take = [&](const char* data, size_t n) {
    if (size) *size += n;
    if (body) body->append(data, n);
  };
  if (auto length = p.content_length()) {
    size_t left = static_cast<size_t>(*length);
    const size_t read_ahead = std::min(left, buf.size());  // read with the header
    take(static_cast<const char*>(buf.data().data()), read_ahead);
    left -= read_ahead;
    while (left > 0) {
      const size_t n = sock.read_some(asio::buffer(piece, std::min(left, kPiece)));
      take(piece, n);
      left -= n;
    }
    return static_cast<int>(p.get().result_int());
  }
  while (!p.is_done()) {
    p.get().body().data = piece;
    p.get().body().size = kPiece;
    beast::error_code ec;
    bhttp::read(sock, buf, p, ec);
    if (ec && ec != bhttp::error::need_buffer) throw beast::system_error(ec);
    take(piece, kPiece - p.get().body().size);
  }
  return static_cast<int>(p.get().result_int());
}

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The service hands freed memory back once it has been idle for a few seconds.
constexpr std::chrono::milliseconds kSettle{5000};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process so far (all threads), in ms: a figure that load on the
// machine changes less than wall time.
double CpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

std::vector<double> Sequential(int port, int runs) {
  std::vector<double> lat;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (Get(port, "/api/list") != 200) Fail("GET /api/list failed");
    lat.push_back(Ms(Clock::now() - t0));
  }
  return lat;
}

// `clients` pages, each asking for the list again as soon as its last answer is in, `runs`
// lists in all: the latency of every request.
std::vector<double> Clients(int port, int clients, int runs) {
  std::vector<std::vector<double>> each(static_cast<size_t>(clients));
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      try {
        for (int i = c; i < runs; i += clients) {
          auto t0 = Clock::now();
          if (Get(port, "/api/list") != 200) ++failed;
          each[static_cast<size_t>(c)].push_back(Ms(Clock::now() - t0));
        }
      } catch (...) {
        ++failed;
      }
    });
  for (auto& t : ts) t.join();
  if (failed) Fail("GET /api/list failed with " + std::to_string(clients) + " clients");
  std::vector<double> lat;
  for (const auto& e : each) lat.insert(lat.end(), e.begin(), e.end());
  return lat;
}

// The owner's requests while another account ("nobody", through setpriv) holds `connections`
// idle connections to the service and opens a new one for each that the service closes: the
// sign-in state asked again and again, and a list now and then.
struct FloodFigures {
  std::vector<double> status, list;
  std::string report;  // what the flood program says it did
};

FloodFigures UnderFlood(int port, const Options& o) {
  FloodFigures f;
  const std::vector<std::string> argv = {"--reuid=65534",
                                         "--regid=65534",
                                         "--clear-groups",
                                         "--",
                                         o.flood,
                                         std::to_string(port),
                                         std::to_string(o.flood_connections),
                                         std::to_string(o.flood_seconds)};
  kelt::proc::Cmd flood("setpriv", argv);
  flood.SetDir("/");
  auto [out, perr] = flood.StdoutPipe();
  if (perr) Fail(perr.Message());
  if (kelt::Error e = flood.Start()) Fail("the flood did not start: " + e.Message());
  std::atomic<bool> over{false};
  std::thread reading([&, out = out] {
    f.report = out->ReadAll().first;
    over = true;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // until the flood holds its connections
  int n = 0;
  while (!over) {
    auto t0 = Clock::now();
    if (++n % 50 == 0) {
      if (Get(port, "/api/list") != 200) Fail("GET /api/list failed during the flood");
      f.list.push_back(Ms(Clock::now() - t0));
    } else {
      if (Get(port, "/api/auth/status") != 200)
        Fail("GET /api/auth/status failed during the flood");
      f.status.push_back(Ms(Clock::now() - t0));
    }
  }
  reading.join();
  if (kelt::Error e = flood.Wait()) Fail("the flood failed: " + e.Message());
  if (f.status.empty() || f.list.empty()) Fail("no request during the flood");
  return f;
}

// The installed packages, with their folders: every (ids / installed)-th id at its first
// version.
size_t WriteInstalled(const kelt::bench::CatalogueShape& shape, int installed,
                      const std::string& keltDir) {
  std::vector<kelt::kelt_core::metadata::LocalPackage> locals;
  const int ids = shape.entries / shape.versionsPerId;
  const int step = std::max(1, ids / std::max(1, installed));
  kelt::bench::CatalogueRng rng;
  for (int n = 0; n < shape.entries; ++n) {
    const auto p = shape.Entry(rng, n);
    const int id = n / shape.versionsPerId;
    if (n % shape.versionsPerId || id % step || static_cast<int>(locals.size()) >= installed)
      continue;
    kelt::kelt_core::metadata::LocalPackage l;
    l.Id = p.Id;
    l.Version = p.Version;
    l.InstallerType = p.InstallerType;
    l.PackageType = p.PackageType;
    l.Path = keltDir + "/installs/" + p.Id + "/" + p.Version;
    std::filesystem::create_directories(l.Path);  // records without their folder are pruned
    locals.push_back(l);
  }
  kelt::bench::WriteFile(keltDir + "/local.json", kelt::json::MarshalIndent(locals, "", "  "));
  return locals.size();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = ParseArgs(argc, argv);
    const std::string home = o.work + "/home";
    kelt::bench::CatalogueShape shape;
    shape.entries = o.entries;
    shape.versionsPerId = 2;
    uint64_t bytes = 0;
    kelt::bench::WriteCatalogue(shape, o.work + "/lists", o.work + "/site/ga/manifest.zip", bytes);
    kelt::bench::LoopbackSite site(o.work + "/site", o.cert, o.key);
    kelt::bench::ConfigureHome(home, site.Url(), o.cert);
    const size_t installed = WriteInstalled(shape, o.installed, home + "/.varnel/kelt");
    if (kelt::Error e = kelt::kelt_core::auth::InitAuthStorage()) Fail(e.Message());
    // The site library's lines of the first sync go to the log, as the daemon's do.
    kelt::vask::v_api::SetLineConsumer([](const std::string& line) { ws::http::StdLogLine(line); });

    auto real = std::make_unique<Served>(DaemonServices());
    const int port = real->Port();
    // The first list mirrors the catalogue (download and unpack).
    auto t0 = Clock::now();
    std::string body;
    if (Get(port, "/api/list", nullptr, &body) != 200) Fail("GET /api/list failed: " + body);
    const double first = Ms(Clock::now() - t0);
    kelt::json::Value doc;
    if (kelt::json::Parse(body, doc) || !doc["data"].is_array()) Fail("no list in the answer");
    size_t installedFlags = 0;
    for (const auto& p : doc["data"]) installedFlags += p.value("installed", false) ? 1 : 0;
    std::printf("catalogue: %d entries in %d ids, %.1f MB of JSON; %zu installed\n", o.entries,
                o.entries / shape.versionsPerId, static_cast<double>(bytes) / 1e6, installed);
    std::printf(
        "first list (mirrors the catalogue): %.1f ms, %zu packages, %zu installed, "
        "%zu bytes\n",
        first, doc["data"].size(), installedFlags, body.size());
    if (doc["data"].size() != static_cast<size_t>(o.entries) || installedFlags != installed)
      Fail("the list does not hold the catalogue and its installed packages");
    doc = kelt::json::Value();

    for (int i = 0; i < 5; ++i) Get(port, "/api/list");  // warm up
    // Idle is taken as after is: once the server has had a moment to hand freed memory back.
    std::this_thread::sleep_for(kSettle);
    const long rss_idle = RssKb();
    const double cpu0 = CpuMs();
    const std::vector<double> lat = Sequential(port, o.runs);
    const double cpu = (CpuMs() - cpu0) / o.runs;
    const std::vector<double> lat8 = Clients(port, 8, o.runs);

    // Under load: 50 pages hold a websocket, 200 lists at once.
    asio::io_context io;
    std::vector<std::unique_ptr<beast::websocket::stream<asio::ip::tcp::socket>>> pages;
    for (int i = 0; i < 50; ++i) {
      auto w = std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(io);
      w->next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
      w->handshake("127.0.0.1:" + std::to_string(port), "/ws/page-" + std::to_string(i));
      pages.push_back(std::move(w));
    }
    std::atomic<long> peak{RssKb()};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), RssKb());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::atomic<int> failed{0};
    std::vector<double> conc(200);
    std::vector<std::thread> qs;
    auto c0 = Clock::now();
    for (int i = 0; i < 200; ++i)
      qs.emplace_back([&, i] {
        auto q0 = Clock::now();
        try {
          if (Get(port, "/api/list") != 200) ++failed;
        } catch (...) {
          ++failed;
        }
        conc[static_cast<size_t>(i)] = Ms(Clock::now() - q0);
      });
    for (auto& t : qs) t.join();
    const double wall = Ms(Clock::now() - c0);
    for (auto& w : pages) {
      beast::error_code ec;
      w->close(beast::websocket::close_code::normal, ec);
    }
    pages.clear();
    sampling = false;
    sampler.join();
    std::this_thread::sleep_for(kSettle);
    const long rss_after = RssKb();
    std::optional<FloodFigures> flooded;
    if (!o.flood.empty() && ::geteuid() == 0) flooded = UnderFlood(port, o);
    real.reset();

    // The Core's list alone, as the service asks it; its answer feeds the stub. Beside it the
    // two text lists of the same content.
    auto stub = std::make_shared<AnsweringCore>();
    std::vector<double> core_lat, core_text_lat;
    {
      auto core = cmd::NewCoreAPI();
      for (int i = 0; i < std::max(10, o.runs / 10); ++i) {
        auto c0 = Clock::now();
        auto listed = core->ListSelectableContent({{"packageIds", true}, {"json", true}});
        if (!listed || listed->second) Fail("Core list of the selectable content failed");
        core_lat.push_back(Ms(Clock::now() - c0));
        stub->records = std::move(listed->first);
      }
      for (int i = 0; i < std::max(10, o.runs / 10); ++i) {
        auto c0 = Clock::now();
        auto [ids, err] = core->List({{"packageIds", true}, {"json", true}});
        std::vector<std::string> list;
        if (err || kelt::json::Unmarshal(ids, list)) Fail("Core List of the ids failed");
        auto [content, cerr] = core->List(
            {{"packageIds", false}, {"json", true}, {"ids", cmd::ArgValue::StringList(list)}});
        if (cerr) Fail("Core List of the content failed: " + cerr.Message());
        core_text_lat.push_back(Ms(Clock::now() - c0));
      }
    }
    std::vector<double> stub_lat;
    {
      Served stubbed(StubServices(stub));
      for (int i = 0; i < 5; ++i) Get(stubbed.Port(), "/api/list");
      stub_lat = Sequential(stubbed.Port(), o.runs);
    }

    std::printf("list_cpu_ms=%.1f (CPU time of the process per sequential list)\n", cpu);
    std::printf("first_list_after_idle_ms=%.2f (the first of them, its memory given back before)\n",
                lat.front());
    std::printf("core_list_alone_p50_ms=%.2f core_list_alone_p99_ms=%.2f\n", Pct(core_lat, 0.5),
                Pct(core_lat, 0.99));
    std::printf("core_text_lists_alone_p50_ms=%.2f core_text_lists_alone_p99_ms=%.2f\n",
                Pct(core_text_lat, 0.5), Pct(core_text_lat, 0.99));
    std::printf("stub_core_list_p50_ms=%.2f stub_core_list_p99_ms=%.2f runs=%d\n",
                Pct(stub_lat, 0.5), Pct(stub_lat, 0.99), o.runs);
    std::printf(
        "concurrent_200_p50_ms=%.1f concurrent_200_p99_ms=%.1f concurrent_wall_ms=%.1f "
        "failed=%d\n",
        Pct(conc, 0.5), Pct(conc, 0.99), wall, failed.load());
    if (flooded) {
      const auto& f = *flooded;
      std::printf("flood from another account: %d connections for %d s, %s", o.flood_connections,
                  o.flood_seconds, f.report.c_str());
      std::printf(
          "flood_auth_status_p50_ms=%.2f flood_auth_status_p99_ms=%.2f "
          "flood_auth_status_worst_ms=%.2f requests=%zu (goals: p99 at most 100, worst at most "
          "1000)\n",
          Pct(f.status, 0.5), Pct(f.status, 0.99), Pct(f.status, 1), f.status.size());
      std::printf("flood_list_p50_ms=%.2f flood_list_p99_ms=%.2f lists=%zu\n", Pct(f.list, 0.5),
                  Pct(f.list, 0.99), f.list.size());
    } else if (!o.flood.empty()) {
      std::printf("flood case skipped: becoming another account needs root\n");
    }
    const double back_mb = static_cast<double>(rss_after - rss_idle) / 1024;
    std::printf("rss_idle_kb=%ld rss_peak_kb=%ld rss_after_5s_kb=%ld\n", rss_idle, peak.load(),
                rss_after);
    if (back_mb > 20)
      std::printf("memory NOT back: %.1f MB above idle 5 s after the burst (goal: at most 20)\n",
                  back_mb);
    std::printf(
        "list_p50_ms=%.2f list_p99_ms=%.2f memory_back_mb=%.1f list8_p50_ms=%.2f "
        "list8_p99_ms=%.2f\n",
        Pct(lat, 0.5), Pct(lat, 0.99), back_mb, Pct(lat8, 0.5), Pct(lat8, 0.99));
    return failed.load() ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelt_bench_web_queries: %s\n", e.what());
    return 1;
  }
}
