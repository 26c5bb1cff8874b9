// Which packages a package's code may include. The router core steps on the records of the
// client services and the torrent engine, and on nothing else of theirs: a core that calls
// into services/ or torrent/ code ties the two together where only the record headers should
// meet. The codec packages (streaming/, sam/, bittorrent/) are pure and include none of the
// three packages that step on the router record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Include {
  std::string file;  // relative to the repository root
  std::string target;
};

// The targets of the quoted #include lines of every .h and .cpp file in the folder.
std::vector<Include> includes_of(const std::string& folder) {
  std::vector<Include> out;
  const fs::path root = ONDREL_SOURCE_DIR;
  for (const auto& entry : fs::directory_iterator(root / folder)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const auto first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line.compare(first, 8, "#include") != 0) continue;
      const auto open = line.find('"', first);
      const auto close = open == std::string::npos ? open : line.find('"', open + 1);
      if (close == std::string::npos) continue;
      out.push_back({folder + "/" + entry.path().filename().string(), line.substr(open + 1, close - open - 1)});
    }
  }
  return out;
}

bool in_package(const std::string& target, const std::string& package) { return target.starts_with(package + "/"); }

TEST(PackageIncludes, ReadingThisTreeFindsTheRouterCoresOwnIncludes) {
  // The scan itself works: the core includes its own headers, so an empty scan cannot pass
  // the checks below unnoticed.
  const auto found = includes_of("router");
  EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                          [](const Include& i) { return i.target == "router/router.h"; }));
}

TEST(PackageIncludes, TheRouterCoreIncludesOnlyTheRecordHeadersOfServicesAndTorrent) {
  // The record headers the router record is made of, and the only way in.
  const std::set<std::string> records = {"services/service_records.h", "services/http_connection.h",
                                         "torrent/engine_records.h"};
  for (const Include& i : includes_of("router")) {
    if (!in_package(i.target, "services") && !in_package(i.target, "torrent")) continue;
    EXPECT_TRUE(records.contains(i.target)) << i.file << " includes " << i.target;
  }
}

TEST(PackageIncludes, CodecPackagesIncludeNothingThatStepsOnTheRouterRecord) {
  for (const std::string folder : {"streaming", "sam", "bittorrent"}) {
    for (const Include& i : includes_of(folder)) {
      EXPECT_FALSE(in_package(i.target, "router") || in_package(i.target, "services") ||
                   in_package(i.target, "torrent"))
          << i.file << " includes " << i.target;
    }
  }
}

}  // namespace
