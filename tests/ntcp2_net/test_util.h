/*
 * Test helpers: a temporary folder removed with its contents when it goes out of scope, byte views
 * of strings for the glue's byte-pointer calls, the glue's last-error text, file writing,
 * splitting text into lines, and repeatable pseudo-random bytes.
 */
#pragma once
// Helpers shared by the platform-layer tests.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/bytes.h"
#include "ntcp2_net/glue.h"
#include "tests/support/test_data.h"

namespace ntcp2_net_test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ondrel_net_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself; if it fails, path_ stays empty
    // and the destructor removes nothing.
    char* made = mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing inside the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline const std::uint8_t* u8(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
inline std::int32_t len32(std::string_view s) { return static_cast<std::int32_t>(s.size()); }

// The glue's last-error text, read directly.
inline std::string glue_error() {
  // The buffer is sized from the reported length first, so the copy call fills exactly that many
  // bytes.
  std::string text(static_cast<std::size_t>(ondrel_i2p_net_last_error_len()), '\0');
  ondrel_i2p_net_last_error_copy(reinterpret_cast<std::uint8_t*>(text.data()), static_cast<std::int32_t>(text.size()));
  return text;
}

inline void write_text_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

using test_support::read_text_file;

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A final line feed adds no empty last line: "a\n\nb\n" gives "a", "", "b".
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline Bytes pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
  Bytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    // Linear congruential step keeping the top byte; the same seed always gives the same bytes.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace ntcp2_net_test
