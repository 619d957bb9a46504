// /api/list of the web service over a 10,000-entry catalogue: latency of the whole road
// (request, the Core's answer read into web records, installed flags, envelope, reply),
// against reading the same answer alone; and the service's memory idle, under 50 pages and
// 200 concurrent queries, and after.
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../web_list.h"
#include "kelt_core/commands/core.h"
#include "kelt_web_server/app/app.h"
#include "kelt_web_server/service/install/install.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace cmd = kelt::kelt_core::commands;
namespace ws = kelt::kelt_web_server;
using Clock = std::chrono::steady_clock;

namespace {

// A Core whose List answers the catalogue; every other operation is unused here.
struct CatalogueCore : cmd::Core {
  std::string ids, packages;
  std::pair<std::string, kelt::Error> List(const cmd::Args& a) override {
    if (std::get<bool>(a.at("packageIds").v)) return {ids, kelt::Error()};
    return {packages, kelt::Error()};
  }
};

struct NoDistraction : ws::service::DistractionServiceAPI {
  std::pair<std::vector<ws::presenter::Distraction>, kelt::Error> FetchDistractions() override {
    return {{}, kelt::Error()};
  }
};
struct NoAuth : ws::service::AuthServiceAPI {
  std::pair<ws::presenter::AuthStatusResponse, kelt::Error> CheckAuthStatus() override {
    return {{}, kelt::Error()};
  }
  std::pair<ws::presenter::DeviceCodeResponse, kelt::Error> FetchDeviceCode() override {
    return {{}, kelt::Error()};
  }
  kelt::Error Logout() override { return kelt::Error(); }
};
struct NoAssets : kelt::kelt_libs::assets::AssetsAPI {
  std::pair<std::string, kelt::Error> SyncAssetByType(const std::string&) override {
    return {"", kelt::Error::New("offline")};
  }
  std::pair<std::string, kelt::Error> SyncAssetByURL(const std::string&, const std::string&,
                                                     const std::string&) override {
    return {"", kelt::Error::New("offline")};
  }
};

int Get(int port, const std::string& target, size_t* size) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::connection, "close");
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(256 * 1024 * 1024);
  bhttp::read(sock, buf, p);
  if (size) *size = p.get().body().size();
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

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int entries = 10000, runs = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--entries")
      entries = std::stoi(argv[++i]);
    else if (a == "--runs")
      runs = std::stoi(argv[++i]);
  }
  auto core = std::make_shared<CatalogueCore>();
  kelt::json::Value ids = kelt::json::Value::array();
  for (int i = 0; i < entries; ++i) ids.push_back("pkg-" + std::to_string(i));
  core->ids = kelt::json::Dump(ids);
  core->packages = kelt::json::Dump(kelt::bench::WebPackageList(entries));

  ws::app::Services s;
  s.install = [core](ws::hub::SendFn send) {
    ws::service::install::Options o;
    o.send = send;
    o.newCore = [core] { return core; };
    o.webutil = std::make_shared<ws::service::webutil::WebUtil>(
        send, [core] { return core; }, std::make_shared<NoAssets>());
    return std::make_shared<ws::service::install::Service>(std::move(o));
  };
  s.distraction = [] { return std::make_shared<NoDistraction>(); };
  s.auth = [](ws::hub::SendFn) { return std::make_shared<NoAuth>(); };
  auto [fd, port, err] = ws::http::Listen("127.0.0.1", 0);
  if (err) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  ws::app::App app(port, s);
  std::thread server([&, fd = fd] { app.Serve(fd); });

  // Baseline: reading the Core's answer into web records, nothing else.
  std::vector<double> parse;
  for (int i = 0; i < std::max(10, runs / 10); ++i) {
    auto t0 = Clock::now();
    std::vector<ws::presenter::Pkg> out;
    (void)kelt::json::Unmarshal(core->packages, out);
    parse.push_back(Ms(Clock::now() - t0));
  }
  // The service's List alone, and the envelope alone, without the HTTP road.
  std::vector<double> svc_lat, env_lat;
  {
    ws::service::install::Options o;
    o.newCore = [core] { return core; };
    o.webutil = std::make_shared<ws::service::webutil::WebUtil>(
        nullptr, [core] { return core; }, std::make_shared<NoAssets>());
    ws::service::install::Service svc(std::move(o));
    for (int i = 0; i < std::max(10, runs / 10); ++i) {
      auto t0 = Clock::now();
      auto [list, lerr] = svc.List();
      auto t1 = Clock::now();
      std::string text = ws::presenter::ListSuccessResponse(list).Json();
      svc_lat.push_back(Ms(t1 - t0));
      env_lat.push_back(Ms(Clock::now() - t1));
    }
  }
  size_t body = 0;
  for (int i = 0; i < 5; ++i) Get(port, "/api/list", &body);  // warm up
  const long rss_idle = RssKb();
  std::vector<double> lat;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (Get(port, "/api/list", nullptr) != 200) return 1;
    lat.push_back(Ms(Clock::now() - t0));
  }

  // Under load: 50 pages hold a websocket, 200 queries at once.
  std::vector<std::unique_ptr<beast::websocket::stream<asio::ip::tcp::socket>>> pages;
  asio::io_context io;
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
      auto t0 = Clock::now();
      try {
        if (Get(port, "/api/list", nullptr) != 200) ++failed;
      } catch (...) {
        ++failed;
      }
      conc[static_cast<size_t>(i)] = Ms(Clock::now() - t0);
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
  // The server hands freed memory back once it has been idle for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const long rss_after = RssKb();

  std::printf("list_p50_ms=%.2f list_p99_ms=%.2f\n", Pct(lat, 0.5), Pct(lat, 0.99));
  std::printf(
      "read_answer_only_p50_ms=%.2f service_list_p50_ms=%.2f envelope_p50_ms=%.2f "
      "list_body_bytes=%zu entries=%d runs=%d\n",
      Pct(parse, 0.5), Pct(svc_lat, 0.5), Pct(env_lat, 0.5), body, entries, runs);
  std::printf(
      "concurrent_200_p50_ms=%.2f concurrent_200_p99_ms=%.2f concurrent_wall_ms=%.1f "
      "failed=%d\n",
      Pct(conc, 0.5), Pct(conc, 0.99), wall, failed.load());
  std::printf("rss_idle_kb=%ld rss_peak_kb=%ld rss_after_kb=%ld\n", rss_idle, peak.load(),
              rss_after);
  app.Shutdown();
  server.join();
  return failed.load() ? 1 : 0;
}
