#pragma once
// A scratch folder of a benchmark under /tmp, named after it, removed with everything in it
// when the value goes. The path is empty when the folder could not be made.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench_support {

struct Scratch {
  std::filesystem::path path;
  explicit Scratch(const std::string& name) {
    std::string tmpl = "/tmp/bench_" + name + "_XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

}  // namespace bench_support
