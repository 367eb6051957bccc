// Speed of the spool and of list over a kivery of 1,000 perches, each with a record, a ready
// marker and a spool of 10 messages. Runs in a temporary QOR_HOME; the spools keep SQLite's
// default durability settings.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/home.h"
#include "common/spool.h"
#include "kiv/list.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPerches = 1000;
constexpr int kMessagesPerPerch = 10;

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One home for the whole run, built on first use and removed at exit.
class BenchHome {
 public:
  BenchHome() {
    root_ = fs::temp_directory_path() / ("kiv-bench-" + std::to_string(std::random_device()()));
    ::setenv("QOR_HOME", (root_ / "home").c_str(), 1);
    kivery_ = kiv::kivery_dir();
    enqueue_kivery_ = root_ / "enqueue-kivery";  // kept apart so list's spools stay at 10
    const std::string pid = std::to_string(::getpid());
    for (int p = 0; p < kPerches; ++p) {
      const std::string id = "perch-" + std::to_string(p);
      fs::create_directories(kivery_ / id);
      write(kivery_ / id / "info.json", R"({"kiv_id":")" + id +
                                            R"(","started":"s","mode":"m","pid":)" + pid +
                                            R"(,"session_id":"s","state":"listener"})");
      write(kivery_ / id / "ready", "");
      for (int m = 0; m < kMessagesPerPerch; ++m) {
        if (!kiv::enqueue_message(id, "bench", "message " + std::to_string(m), kivery_)) {
          std::abort();
        }
      }
    }
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& kivery() const { return kivery_; }
  const fs::path& enqueue_kivery() const { return enqueue_kivery_; }

 private:
  fs::path root_, kivery_, enqueue_kivery_;
};

BenchHome& home() {
  static BenchHome instance;
  return instance;
}

void BM_enqueue_message(benchmark::State& state) {
  const fs::path& kivery = home().enqueue_kivery();
  for (auto _ : state) {
    auto r =
        kiv::enqueue_message("target", "bench", "a message of some forty bytes of text", kivery);
    if (!r) state.SkipWithError(kiv::error_text(r.error()).c_str());
  }
}
BENCHMARK(BM_enqueue_message)->Unit(benchmark::kMicrosecond);

void BM_pending_count(benchmark::State& state) {
  const fs::path& kivery = home().kivery();
  for (auto _ : state) {
    auto r = kiv::pending_count("perch-500", kivery);
    if (!r || *r != kMessagesPerPerch) state.SkipWithError("wrong pending count");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_pending_count)->Unit(benchmark::kMicrosecond);

void BM_list_result(benchmark::State& state) {
  home();
  for (auto _ : state) {
    auto outcome = kiv::list_result(false, false, false);
    if (outcome.online.size() != kPerches) state.SkipWithError("wrong number of rows");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_list_result)->Unit(benchmark::kMillisecond);

}  // namespace
