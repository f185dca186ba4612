// In-process hashing figures: the product's two file hashers (inspectFile, stableFileSha256Hex)
// against the bare read-and-hash loop with the same 16 KiB buffer, on files whose pages are
// already cached. Usage: ota-bench-hash --data-dir=DIR [Google Benchmark flags]; DIR holds
// the files to hash, one per size, named by their byte count ("1024", "41943039").
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bare_read_hash.h"
#include "inspect/file_snapshot.h"
#include "store/stable_file_hash.h"

namespace {

struct DataFile {
  std::string path;
  long long size;
};

std::vector<DataFile> listDataFiles(const std::string& dir) {
  std::vector<DataFile> files;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) {
    return files;
  }
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    files.push_back({dir + "/" + name, std::atoll(name.c_str())});
  }
  std::sort(files.begin(), files.end(), [](const DataFile& a, const DataFile& b) { return a.size < b.size; });
  return files;
}

// The three hashers must agree on every file before any of them is timed: a fast wrong answer
// is no figure. Also brings every page into the page cache.
bool hashersAgree(const DataFile& file) {
  const std::string bare = ota::bench::bareReadHashHex(file.path);
  std::string stable;
  const bool stableOk = ota::stableFileSha256Hex(file.path, &stable);
  std::string inspected;
  try {
    inspected = ota::inspectFile(file.path).sha256;
  } catch (const std::exception& refusal) {
    std::fprintf(stderr, "inspectFile refused %s: %s\n", file.path.c_str(), refusal.what());
    return false;
  }
  if (bare.size() != 64 || !stableOk || stable != bare || inspected != bare) {
    std::fprintf(stderr, "digests differ for %s: bare %s, stable %s, inspectFile %s\n", file.path.c_str(), bare.c_str(),
                 stable.c_str(), inspected.c_str());
    return false;
  }
  return true;
}

void bareReadHash(benchmark::State& state, const DataFile& file) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ota::bench::bareReadHashHex(file.path));
  }
  state.SetBytesProcessed(state.iterations() * file.size);
}

void inspectFile(benchmark::State& state, const DataFile& file) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ota::inspectFile(file.path));
  }
  state.SetBytesProcessed(state.iterations() * file.size);
}

void stableFileSha256Hex(benchmark::State& state, const DataFile& file) {
  std::string hex;
  for (auto _ : state) {
    if (!ota::stableFileSha256Hex(file.path, &hex)) {
      state.SkipWithError("stableFileSha256Hex failed");
      break;
    }
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(state.iterations() * file.size);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string dataDir;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--data-dir=", 11) == 0) {
      dataDir = argv[i] + 11;
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  const std::vector<DataFile> files = dataDir.empty() ? std::vector<DataFile>() : listDataFiles(dataDir);
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s --data-dir=DIR (files named by their byte count)\n", argv[0]);
    return 2;
  }
  for (const DataFile& file : files) {
    if (!hashersAgree(file)) {
      return 1;
    }
  }
  for (const DataFile& file : files) {
    const std::string size = std::to_string(file.size);
    benchmark::RegisterBenchmark(("bare_read_hash/" + size).c_str(), bareReadHash, file)->UseRealTime();
    benchmark::RegisterBenchmark(("inspect_file/" + size).c_str(), inspectFile, file)->UseRealTime();
    benchmark::RegisterBenchmark(("stable_file_sha256_hex/" + size).c_str(), stableFileSha256Hex, file)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
