// Install benchmark: serves a generated tree as zip and as tar.xz from a loopback HTTPS
// server and times kelt's install of each on the road the tool takes (InstallPackage with the
// options of the tool's adapter: the resumable download with its SHA-256 check, and the
// unpack into the archive cache while the archive downloads) against curl -o + openssl dgst +
// unzip / tar -xJf on the same file. Besides, kelt's download and check against curl -o alone,
// and for the tar.xz the floor of curl -o plus xz -d -T0. Every comparison is made in pairs,
// kelt right after its baseline, round after round (at least three); the figures are the
// medians. Prints each time, the most RSS the tar.xz install held with its decompressor and
// tar (sampled over the process and its children), and last "zip_ratio=<kelt/baseline>
// tar_ratio=<kelt/baseline>", the medians of the rounds' ratios.
//
// Besides, the memory an install takes per archive entry: a zip and a tar.xz of many small
// files (--many-files, default 300,000) and of a thousand such files are each installed by the
// built program (`kelt install`, --kelt) from a catalogue the site serves, in a fresh HOME, on
// the streamed road (unpacked while it downloads) and on the file road (an archive already in
// the cache); the difference of the peak RSS over the difference of the entries is the cost of
// one entry above the fixed cost.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../bench_common.h"
#include "../catalogue_site.h"
#include "base/format.h"
#include "vask/v_api/download_options.h"
#include "vask/v_api/state.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/install.h"
#include "vask/v_http/download.h"
#include "vask/v_http/hash.h"

namespace fs = std::filesystem;
using namespace kelt;

namespace {

using bench::Fail;
using bench::Rng;

struct Options : bench::ServedArgs {
  uint64_t size_mib = 1024;
  uint64_t many_files = 300000;
  std::string kelt;  // the built program, for the memory case
};

constexpr int kMinRounds = 3;

Options ParseArgs(int argc, char** argv) {
  uint64_t size = 1024, many = 300000;
  std::string kelt;
  Options o;
  static_cast<bench::ServedArgs&>(o) = bench::ParseServedArgs(
      argc, argv,
      {{"--size-mib", [&](const std::string& v) { size = std::stoull(v); }},
       {"--many-files", [&](const std::string& v) { many = std::stoull(v); }},
       {"--kelt", [&](const std::string& v) { kelt = v; }}},
      kMinRounds);
  o.size_mib = size;
  o.many_files = many;
  o.kelt = kelt;
  if (o.many_files > 1000 && o.kelt.empty()) Fail("--kelt is needed for --many-files");
  o.runs = std::max(o.runs, kMinRounds);
  return o;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Content that deflate compresses moderately: blocks of hexadecimal words, of plain hex
// digits and of raw random bytes.
void FillContent(Rng& rng, std::string& buf, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  buf.resize(size);
  size_t at = 0;
  while (at < size) {
    const size_t block = std::min<size_t>(4096, size - at);
    const uint64_t kind = rng.Below(10);
    char* p = buf.data() + at;
    if (kind < 5) {
      for (size_t i = 0; i < block;) {
        uint64_t r = rng.Next();
        const char word[12] = {'0',
                               'x',
                               kHex[r & 15],
                               kHex[(r >> 4) & 15],
                               kHex[(r >> 8) & 15],
                               kHex[(r >> 12) & 15],
                               kHex[(r >> 16) & 15],
                               kHex[(r >> 20) & 15],
                               kHex[(r >> 24) & 15],
                               kHex[(r >> 28) & 15],
                               ',',
                               (r >> 32) % 8 == 0 ? '\n' : ' '};
        for (char c : word) {
          if (i == block) break;
          p[i++] = c;
        }
      }
    } else if (kind < 8) {
      for (size_t i = 0; i < block; i += 16) {
        uint64_t r = rng.Next();
        for (size_t j = 0; j < 16 && i + j < block; ++j) p[i + j] = kHex[(r >> (4 * j)) & 15];
      }
    } else {
      for (size_t i = 0; i < block; i += 8) {
        uint64_t r = rng.Next();
        for (size_t j = 0; j < 8 && i + j < block; ++j) p[i + j] = static_cast<char>(r >> (8 * j));
      }
    }
    at += block;
  }
}

// Many files of mixed sizes below root/bench; returns the number of files.
size_t MakeTree(const std::string& root, uint64_t total) {
  Rng rng;
  std::string buf;
  uint64_t written = 0;
  size_t files = 0;
  while (written < total) {
    const uint64_t r = rng.Below(1000);
    uint64_t size = r < 750   ? 512 + rng.Below(8 * 1024)
                    : r < 970 ? 8 * 1024 + rng.Below(248 * 1024)
                    : r < 997 ? 256 * 1024 + rng.Below(4 * 1024 * 1024)
                              : 4 * 1024 * 1024 + rng.Below(28 * 1024 * 1024);
    size = std::min(size, total - written);
    const std::string dir =
        root + "/bench/d" + std::to_string(files / 512) + "/s" + std::to_string(files / 64 % 8);
    fs::create_directories(dir);
    FillContent(rng, buf, size);
    std::ofstream(dir + "/f" + std::to_string(files) + ".dat", std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    written += size;
    ++files;
  }
  return files;
}

void MakeZip(const std::string& tree, const std::string& out) {
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) Fail("zip_open " + out);
  std::vector<fs::path> entries;
  for (auto& e : fs::recursive_directory_iterator(tree)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    const std::string name = fs::relative(p, tree).string();
    zip_int64_t idx;
    if (fs::is_directory(p)) {
      idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      if (idx >= 0)
        zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (S_IFDIR | 0755u) << 16);
    } else {
      zip_source_t* src = zip_source_file(za, p.c_str(), 0, -1);
      idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (idx >= 0) {
        zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16);
        zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0);
      }
    }
    if (idx < 0) Fail("zip add " + name + ": " + zip_strerror(za));
  }
  if (zip_close(za) != 0) Fail(std::string("zip_close: ") + zip_strerror(za));
}

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) Fail("failed: " + cmd);
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// The peak RSS (bytes) of `xz -dc <args> <file>` writing to the null device: xz as it unpacks
// with nothing to bound its threads' memory.
uint64_t XzPeak(const std::string& file, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"xz", "-dc"};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back(file);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "xz", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Fail("cannot start xz");
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("xz -dc failed on " + file);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

std::string Sha256Hex(const std::string& file) {
  auto [d, err] = vask::v_http::hashFile(file);
  if (err) Fail(err.Message());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

// Files served from one folder, streamed from disk (ranges answered by the server library).
class Server {
 public:
  Server(const std::string& cert, const std::string& key, std::string dir)
      : server_(cert.c_str(), key.c_str()), dir_(std::move(dir)) {
    if (!server_.is_valid()) Fail("cannot start the HTTPS server");
    server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server_.Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string file = dir_ + "/" + req.matches[1].str();
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      if (ec || file.find("..") != std::string::npos) {
        res.status = 404;
        return;
      }
      auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
      res.set_content_provider(
          size, "application/octet-stream",
          [in, buf = std::make_shared<std::vector<char>>(1 << 20)](size_t offset, size_t length,
                                                                   httplib::DataSink& sink) {
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buf->data(), static_cast<std::streamsize>(std::min(length, buf->size())));
            const auto n = in->gcount();
            return n > 0 && sink.write(buf->data(), static_cast<size_t>(n));
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) Fail("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  httplib::SSLServer server_;
  std::string dir_;
  int port_ = 0;
  std::thread thread_;
};

using Clock = std::chrono::steady_clock;

// When the library said the download (with its check) was done, in the current kelt run.
std::atomic<Clock::time_point::rep> g_downloaded_at{0};

double Seconds(const std::function<void()>& f) {
  ::sync();  // the previous run's write-back does not land on this one
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// The total, and how it splits (first phase, rest); `download` is the download alone (curl -o)
// or with its check (kelt), `extra` a figure beside the total (xz -d -T0).
struct Timing {
  double total = 0, first = 0, download = 0, extra = 0;
  uint64_t peak = 0;  // kelt: the most RSS this process and its children held together
};

// The RSS (bytes) of process `pid` and of every process below it, now.
uint64_t TreeRss(pid_t pid) {
  uint64_t sum = 0;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    const std::string proc = "/proc/" + std::to_string(p);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) sum += std::stoull(line.substr(6)) * 1024;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) todo.push_back(child);
    }
  }
  return sum;
}

// Samples TreeRss of this process every few milliseconds while it lives; Peak() the most.
class TreePeak {
 public:
  TreePeak()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max<uint64_t>(peak_, TreeRss(::getpid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  uint64_t Peak() {
    sampler_.request_stop();
    sampler_.join();
    return peak_;
  }

 private:
  std::atomic<uint64_t> peak_{0};
  std::jthread sampler_;
};

Timing KeltInstall(const Server& server, const std::string& name, const std::string& digest,
                   const std::string& cache) {
  fs::remove_all(cache);
  fs::create_directories(cache);
  vask::v_api::VaskPackage pkg;
  pkg.Id = "bench";
  pkg.Version = "1.0.0";
  pkg.Url = server.Url(name);
  pkg.Hash = "sha256-" + digest;
  // As the tool's adapter calls it: percentage output on, no proxy.
  const vask::v_api::DownloadOptions opts = vask::v_api::DefaultSecurityOptions();
  std::string install;
  Clock::time_point t0;
  TreePeak peak;
  const double s = Seconds([&] {
    t0 = Clock::now();
    auto [rec, err] = vask::v_go::InstallPackage(cache, pkg.Id, pkg.Version, false, {}, &opts,
                                                 nullptr, nullptr, &pkg);
    if (err) Fail("kelt install of " + name + ": " + err.Message());
    if (!rec) Fail("kelt install of " + name + " gave no record");
    install = rec->InstallPath;
  });
  if (!fs::exists(install + "/d0")) Fail("kelt install of " + name + " left no tree at " + install);
  const uint64_t most = peak.Peak();
  const double downloaded = Since(t0, Clock::time_point(Clock::duration(g_downloaded_at.load())));
  return {s, downloaded, downloaded, 0, most};
}

Timing Baseline(const Server& server, const std::string& name, const std::string& digest,
                const std::string& dir, const std::string& unpack) {
  fs::remove_all(dir);
  fs::create_directories(dir + "/out");
  const std::string file = dir + "/" + name;
  const std::string sum = dir + "/sum";
  Clock::time_point t0, fetched, unpacking;
  const double s = Seconds([&] {
    t0 = Clock::now();
    Run("curl -sS --cacert " + Quoted(std::getenv("SSL_CERT_FILE")) + " -o " + Quoted(file) + " " +
        Quoted(server.Url(name)));
    fetched = Clock::now();
    Run("openssl dgst -sha256 " + Quoted(file) + " > " + Quoted(sum));
    unpacking = Clock::now();
    Run(unpack + " " + Quoted(file) + (unpack[0] == 'u' ? " -d " : " -C ") + Quoted(dir + "/out"));
  });
  std::ifstream in(sum);
  std::string line;
  std::getline(in, line);
  if (line.size() < digest.size() || line.substr(line.size() - digest.size()) != digest)
    Fail("baseline digest of " + name + " differs: " + line);
  if (!fs::exists(dir + "/out/bench/d0")) Fail("baseline unpack of " + name + " left no tree");
  Timing t{s, Since(t0, unpacking), Since(t0, fetched), 0};
  if (unpack[0] == 't') {
    t.extra = Seconds([&] { Run("xz -dc -T0 " + Quoted(file) + " > /dev/null"); });
  }
  return t;
}

// The download alone: curl -o, and kelt's resumable download with its SHA-256 check.
double CurlDownload(const Server& server, const std::string& name, const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  return Seconds([&] {
    Run("curl -sS --cacert " + Quoted(std::getenv("SSL_CERT_FILE")) + " -o " +
        Quoted(dir + "/" + name) + " " + Quoted(server.Url(name)));
  });
}

double KeltDownload(const Server& server, const std::string& name, const std::string& digest,
                    const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const vask::v_api::DownloadOptions opts = vask::v_api::DefaultSecurityOptions();
  return Seconds([&] {
    Error err = vask::v_http::GrabDownloadFileFromUrl(server.Url(name), dir + "/" + name, &opts,
                                                      "sha256-" + digest);
    if (err) Fail("kelt download of " + name + ": " + err.Message());
  });
}

// `count` files of a few bytes below root/bench, 500 to a folder.
void MakeSmallTree(const std::string& root, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const std::string dir = root + "/bench/d" + std::to_string(i / 500);
    if (i % 500 == 0) fs::create_directories(dir);
    std::ofstream(dir + "/file-" + std::to_string(i) + ".txt") << i << '\n';
  }
}

// The peak RSS (bytes) of process `pid` so far (its own, not its children's); 0 once it has
// ended.
uint64_t PeakRss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The peak RSS (bytes) of the built program's `kelt install <id>` in a fresh HOME whose one
// catalogue is served at `base`, as the program's own process has it (the programs it starts,
// tar and its decompressor, are not counted): sampled until it ends, which is long after the
// peak of the unpack. With `archive` the archive is in the cache already, under the name its
// install gives it, so it is unpacked from its file instead of while it downloads.
uint64_t InstallPeak(const Options& o, const std::string& base, const std::string& id,
                     const std::string& archive, const std::string& ext) {
  const std::string home = o.work + "/home";
  fs::remove_all(home);
  bench::ConfigureHome(home, base, o.cert, true);
  const std::string cache = home + "/.varnel/kelt/installs/archive";
  fs::create_directories(cache);
  if (!archive.empty()) fs::copy_file(archive, cache + "/" + id + "-v1.0.0." + ext);
  ::setenv("KELT_CI", "true", 1);
  std::vector<std::string> args = {o.kelt, "install", id};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = o.work + "/install.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  ::sync();
  pid_t pid;
  const int rc = posix_spawn(&pid, o.kelt.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Fail("cannot start " + o.kelt);
  uint64_t peak = 0;
  int status = 0;
  for (;;) {
    peak = std::max(peak, PeakRss(pid));
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) Fail("waitpid");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    Fail("kelt install " + id + " failed:\n" + std::string(std::istreambuf_iterator<char>(in), {}));
  }
  if (!fs::exists(cache + "/" + id + "-v1.0.0/bench/d0"))
    Fail("kelt install " + id + " left no tree");
  fs::remove_all(home);
  if (peak == 0) Fail("no peak read of kelt install " + id);
  return peak;
}

// The catalogue id of the memory case's package of `files` files.
std::string ManyId(uint64_t files, bool zip) {
  return "many-" + std::string(zip ? "zip-" : "txz-") + std::to_string(files);
}

// Peak RSS per archive entry above the fixed cost, for a zip and a tar.xz on both roads; gives
// the figures for the last line.
std::string ManyFiles(const Server& server, const Options& o, const std::string& serve) {
  constexpr uint64_t kFew = 1000;
  struct Made {
    uint64_t files;
    std::string zip, txz, zip_sum, txz_sum;
  };
  std::vector<Made> made;
  for (uint64_t n : {kFew, o.many_files}) {
    const std::string tree = o.work + "/many-tree", tag = std::to_string(n);
    fs::remove_all(tree);
    MakeSmallTree(tree, n);
    Made m{n, "many-" + tag + ".zip", "many-" + tag + ".tar.xz", "", ""};
    MakeZip(tree, serve + "/" + m.zip);
    Run("XZ_OPT='-1 -T0' tar -C " + Quoted(tree) + " -cJf " + Quoted(serve + "/" + m.txz) +
        " bench");
    fs::remove_all(tree);
    m.zip_sum = Sha256Hex(serve + "/" + m.zip);
    m.txz_sum = Sha256Hex(serve + "/" + m.txz);
    made.push_back(m);
  }
  // The catalogue: one package for each archive, as the site serves it.
  std::string entries;
  for (const Made& m : made) {
    for (const bool zip : {true, false}) {
      const std::string name = zip ? m.zip : m.txz;
      entries += std::string(entries.empty() ? "" : ",") + "{\"id\": \"" + ManyId(m.files, zip) +
                 "\", \"installerType\": \"archive\", \"version\": \"1.0.0\", " +
                 "\"description\": \"many small files\", \"packageType\": \"tools\", " +
                 "\"archives\": [{\"os\": \"linux\", \"arch\": \"amd64\", \"url\": \"" +
                 server.Url(name) + "\", \"signature\": \"sha256-" + (zip ? m.zip_sum : m.txz_sum) +
                 "\"}]}";
    }
  }
  const std::string listed = o.work + "/catalogue";
  fs::remove_all(listed);
  bench::WriteFile(listed + "/manifest/many.json", "[" + entries + "]");
  fs::create_directories(serve + "/ga");
  MakeZip(listed, serve + "/ga/manifest.zip");
  bench::WriteFile(serve + "/ga/manifest.zip.timestamp", "1000");
  bench::WriteFile(serve + "/ga/packages_types.json", "[]");
  bench::WriteFile(serve + "/ga/packages_types.json.timestamp", "1000");
  fs::remove_all(listed);
  const std::string base = server.Url("");
  std::printf("many files: %llu and %llu files of a few bytes; zip %.1f MiB, tar.xz %.1f MiB\n",
              static_cast<unsigned long long>(kFew), static_cast<unsigned long long>(o.many_files),
              fs::file_size(serve + "/" + made[1].zip) / 1048576.0,
              fs::file_size(serve + "/" + made[1].txz) / 1048576.0);
  std::string last;
  for (const bool fromFile : {false, true}) {
    for (const bool zip : {true, false}) {
      uint64_t peak[2];
      for (int i = 0; i < 2; ++i) {
        const Made& m = made[i];
        peak[i] = InstallPeak(o, base.substr(0, base.size() - 1), ManyId(m.files, zip),
                              fromFile ? serve + "/" + (zip ? m.zip : m.txz) : "",
                              zip ? "zip" : "tar.xz");
      }
      const double slope = (static_cast<double>(peak[1]) - static_cast<double>(peak[0])) /
                           static_cast<double>(o.many_files - kFew);
      const char* kind = zip ? "zip" : "tar.xz";
      const char* road = fromFile ? "file" : "streamed";
      std::printf(
          "%-7s %-8s peak RSS %.1f MiB for %llu files, %.1f MiB for %llu: %.0f bytes "
          "per entry\n",
          kind, road, peak[1] / 1048576.0, static_cast<unsigned long long>(o.many_files),
          peak[0] / 1048576.0, static_cast<unsigned long long>(kFew), slope);
      std::fflush(stdout);
      last += Sprintf(" %s_%s_bytes_per_entry=%.0f", zip ? "zip" : "tar", road, slope);
    }
  }
  for (const Made& m : made) fs::remove(serve + "/" + m.zip), fs::remove(serve + "/" + m.txz);
  fs::remove_all(serve + "/ga");
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = ParseArgs(argc, argv);
    ::setenv("SSL_CERT_FILE", o.cert.c_str(), 1);
    vask::v_api::SetLineConsumer([](const std::string& line) {
      if (line.rfind("Package bench downloaded in ", 0) == 0)
        g_downloaded_at = Clock::now().time_since_epoch().count();
    });

    const std::string tree = o.work + "/tree", serve = o.work + "/serve";
    fs::create_directories(serve);
    auto t0 = std::chrono::steady_clock::now();
    const size_t files = MakeTree(tree, o.size_mib << 20);
    MakeZip(tree, serve + "/tree.zip");
    // xz's default preset, as toolchains are packed: its blocks (24 MiB, one per thread when
    // unpacked in parallel) are what the unpack's memory grows with.
    Run("XZ_OPT='-6 -T0' tar -C " + Quoted(tree) + " -cJf " + Quoted(serve + "/tree.tar.xz") +
        " bench");
    fs::remove_all(tree);
    const std::string zip_sum = Sha256Hex(serve + "/tree.zip");
    const std::string txz_sum = Sha256Hex(serve + "/tree.tar.xz");
    std::printf("tree: %llu MiB in %zu files; zip %.1f MiB, tar.xz %.1f MiB (made in %.1f s)\n",
                static_cast<unsigned long long>(o.size_mib), files,
                fs::file_size(serve + "/tree.zip") / 1048576.0,
                fs::file_size(serve + "/tree.tar.xz") / 1048576.0,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::printf("processors: %u, rounds: %d (kelt right after its baseline; medians count)\n",
                std::thread::hardware_concurrency(), o.runs);
    std::fflush(stdout);

    Server server(o.cert, o.key, serve);
    std::vector<double> kz, bz, kt, bt, kzd, bzd, floor, zipRatio, tarRatio, downloadRatio,
        floorRatio, txzPeak;
    auto show = [](const char* kind, const char* tool, const char* first, const Timing& k,
                   const Timing& b) {
      std::printf("%-7s kelt %.3f s (%s %.3f, rest of the unpack + record %.3f)\n", kind, k.total,
                  first, k.first, k.total - k.first);
      std::printf("%-7s curl + openssl dgst + %s %.3f s (curl -o %.3f, digest %.3f, unpack %.3f)\n",
                  kind, tool, b.total, b.download, b.first - b.download, b.total - b.first);
      std::fflush(stdout);
    };
    for (int run = 0; run < o.runs; ++run) {
      std::printf("round %d\n", run + 1);
      const double curl = CurlDownload(server, "tree.zip", o.work + "/base");
      const double kelt = KeltDownload(server, "tree.zip", zip_sum, o.work + "/cache");
      std::printf("zip     download: kelt download + check %.3f s, curl -o %.3f s\n", kelt, curl);
      kzd.push_back(kelt), bzd.push_back(curl), downloadRatio.push_back(kelt / curl);

      Timing b = Baseline(server, "tree.zip", zip_sum, o.work + "/base", "unzip -q");
      Timing k = KeltInstall(server, "tree.zip", zip_sum, o.work + "/cache");
      show("zip", "unzip -q", "download + check, unpacking meanwhile", k, b);
      kz.push_back(k.total), bz.push_back(b.total), zipRatio.push_back(k.total / b.total);

      b = Baseline(server, "tree.tar.xz", txz_sum, o.work + "/base", "tar -xJf");
      k = KeltInstall(server, "tree.tar.xz", txz_sum, o.work + "/cache");
      show("tar.xz", "tar -xJf", "download + check, unpacking meanwhile", k, b);
      std::printf("tar.xz  curl -o + xz -d -T0 (no unpack) %.3f s (%.3f + %.3f)\n",
                  b.download + b.extra, b.download, b.extra);
      std::printf("tar.xz  kelt peak RSS with its xz and tar %.0f MiB\n", k.peak / 1048576.0);
      txzPeak.push_back(static_cast<double>(k.peak));
      kt.push_back(k.total), bt.push_back(b.total), tarRatio.push_back(k.total / b.total);
      floor.push_back(b.download + b.extra), floorRatio.push_back(k.total / floor.back());
    }
    std::printf("medians of %d rounds:\n", o.runs);
    std::printf("zip download: kelt download + check %.3f s, curl -o %.3f s (ratio %.2f)\n",
                Median(kzd), Median(bzd), Median(downloadRatio));
    std::printf("zip: kelt %.3f s, curl + openssl dgst + unzip -q %.3f s\n", Median(kz),
                Median(bz));
    std::printf("tar.xz: kelt %.3f s, curl + openssl dgst + tar -xJf %.3f s\n", Median(kt),
                Median(bt));
    std::printf("tar.xz: kelt %.3f s, curl -o + xz -d -T0 %.3f s (ratio %.2f)\n", Median(kt),
                Median(floor), Median(floorRatio));
    std::printf(
        "tar.xz: kelt peak RSS with its xz and tar %.0f MiB (most of %d rounds); "
        "xz -dc -T0 alone %.0f MiB\n",
        *std::max_element(txzPeak.begin(), txzPeak.end()) / 1048576.0, o.runs,
        XzPeak(serve + "/tree.tar.xz", {"-T0"}) / 1048576.0);
    fs::remove_all(o.work + "/base");
    fs::remove_all(o.work + "/cache");
    const std::string perEntry = o.many_files > 1000 ? ManyFiles(server, o, serve) : "";
    std::printf("zip_ratio=%.2f tar_ratio=%.2f%s\n", Median(zipRatio), Median(tarRatio),
                perEntry.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install-archive: %s\n", e.what());
    return 1;
  }
}
