#include "torrent/piece_storage.h"

#include <algorithm>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <utility>

#include "ntcp2_net/files.h"

namespace router {

namespace {

// The sanitised segments [0, count) of a path joined by "/".
std::string rel_path(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += bt_sanitize_fs_segment(segments[i]);
  }
  return out;
}

// The path as the torrent gives it, for messages.
std::string shown_path(const std::vector<std::string>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// Creates the folder, then the file's folders below it without following links.
Result<void> make_file_dirs(const std::string& base, const std::vector<std::string>& path) {
  if (auto made = ntcp2_net::mkdir_p(base); !made) return made;
  if (path.size() < 2) return {};
  return ntcp2_net::mkdir_below(base, rel_path(path, path.size() - 1));
}

}  // namespace

std::int64_t bt_piece_size(const bittorrent::TorrentMeta& meta, std::int64_t index) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= meta.pieces.size() || meta.piece_length <= 0) return 0;
  const std::int64_t start = index * meta.piece_length;
  const std::int64_t rest = meta.total_length - start;
  return rest <= 0 ? 0 : std::min(meta.piece_length, rest);
}

PieceWriteOutcome bt_write_piece_to_files(const ActiveTorrent& torrent, std::int64_t index, ByteView piece) {
  if (!torrent.meta) return {false, "missing metainfo"};
  if (torrent.file_starts.size() != torrent.meta->files.size()) {
    return bt_write_piece_to_files(torrent.download_dir, *torrent.meta, index, piece);
  }
  return bt_write_piece_to_files(torrent.download_dir, *torrent.meta, torrent.file_starts, index, piece);
}

PieceWriteOutcome bt_write_piece_to_files(std::string_view download_dir, const bittorrent::TorrentMeta& meta,
                                          std::int64_t index, ByteView piece) {
  return bt_write_piece_to_files(download_dir, meta, bt_file_starts(meta), index, piece);
}

PieceWriteOutcome bt_write_piece_to_files(std::string_view download_dir, const bittorrent::TorrentMeta& meta,
                                          std::span<const std::int64_t> starts, std::int64_t index, ByteView piece) {
  // An index outside the piece table could only place bytes where no piece lies.
  if (index < 0 || static_cast<std::uint64_t>(index) >= meta.pieces.size()) return {false, "piece index out of range"};
  if (starts.size() != meta.files.size()) return {false, "file starts do not match the metainfo"};
  const std::string base = bt_normalize_dir(download_dir);
  const auto n = static_cast<std::int64_t>(piece.size());
  const std::int64_t p = index * meta.piece_length;
  std::int64_t written = 0;
  // The files that end before the piece are passed over at once (an empty file at its first
  // byte is kept: it is created), and those that start after its end are not looked at.
  const auto files = std::views::iota(std::size_t{0}, meta.files.size());
  const auto ended_before = [&](std::size_t k) { return starts[k] + meta.files[k].length < p; };
  for (auto i = static_cast<std::size_t>(std::ranges::partition_point(files, ended_before) - files.begin());
       i < meta.files.size() && starts[i] <= p + n; ++i) {
    const bittorrent::TorrentFile& file = meta.files[i];
    const std::int64_t start = starts[i];
    const std::int64_t end = start + file.length;
    // An empty file is created by every piece that reaches its position, so that empty
    // files at piece edges exist once the torrent is complete, like those inside a piece.
    const bool overlaps = file.length == 0 ? (p <= start && start <= p + n) : (start < p + n && p < end);
    if (overlaps) {
      // The platform's texts name the path (and the offset) already.
      if (auto made = make_file_dirs(base, file.path); !made) return {false, bt_net_err_msg(made.error())};
      const std::int64_t from = std::max(p, start);
      const std::int64_t to = std::min(p + n, end);
      const std::int64_t file_offset = from - start;
      const ByteView part = piece.subspan(static_cast<std::size_t>(from - p), static_cast<std::size_t>(to - from));
      if (auto wrote = ntcp2_net::write_file_below(base, rel_path(file.path, file.path.size()), file_offset, part);
          !wrote) {
        return {false, bt_net_err_msg(wrote.error())};
      }
      written += to - from;
    }
  }
  if (written != n) return {false, msg("short piece write (", written, "/", n, "B)")};
  return {true, ""};
}

std::optional<Bytes> bt_read_span_from_files(const ActiveTorrent& torrent, std::int64_t index, std::int64_t begin,
                                             std::int64_t length) {
  if (!torrent.meta) return std::nullopt;
  if (torrent.file_starts.size() != torrent.meta->files.size()) {
    return bt_read_span_from_files(torrent.download_dir, *torrent.meta, index, begin, length);
  }
  return bt_read_span_from_files(torrent.download_dir, *torrent.meta, torrent.file_starts, index, begin, length);
}

std::optional<Bytes> bt_read_span_from_files(std::string_view download_dir, const bittorrent::TorrentMeta& meta,
                                             std::int64_t index, std::int64_t begin, std::int64_t length) {
  return bt_read_span_from_files(download_dir, meta, bt_file_starts(meta), index, begin, length);
}

std::optional<Bytes> bt_read_span_from_files(std::string_view download_dir, const bittorrent::TorrentMeta& meta,
                                             std::span<const std::int64_t> starts, std::int64_t index,
                                             std::int64_t begin, std::int64_t length) {
  if (length <= 0 || begin < 0 || index < 0 || static_cast<std::uint64_t>(index) >= meta.pieces.size() ||
      starts.size() != meta.files.size()) {
    return std::nullopt;
  }
  const std::int64_t size = bt_piece_size(meta, index);
  if (begin > size || length > size - begin) return std::nullopt;
  const std::string base = bt_normalize_dir(download_dir);
  const std::int64_t s = index * meta.piece_length + begin;
  Bytes out(static_cast<std::size_t>(length));
  std::int64_t got = 0;
  // The files that end at or before the span are passed over at once, and those that start at
  // or after its end are not looked at: neither holds a byte of it.
  const auto files = std::views::iota(std::size_t{0}, meta.files.size());
  const auto ends_by_then = [&](std::size_t k) { return starts[k] + meta.files[k].length <= s; };
  auto i = static_cast<std::size_t>(std::ranges::partition_point(files, ends_by_then) - files.begin());
  for (; i < meta.files.size() && starts[i] < s + length; ++i) {
    const bittorrent::TorrentFile& file = meta.files[i];
    const std::int64_t start = starts[i];
    const std::int64_t end = start + file.length;
    // An empty file holds no byte of any span, so it is never opened.
    if (file.length > 0 && s < end) {
      const std::int64_t from = std::max(s, start);
      const std::int64_t to = std::min(s + length, end);
      const std::span<std::uint8_t> into(out.data() + (from - s), static_cast<std::size_t>(to - from));
      auto read = ntcp2_net::read_file_below(base, rel_path(file.path, file.path.size()), from - start, into);
      if (!read || *read != into.size()) return std::nullopt;
      got += to - from;
    }
  }
  if (got != length) return std::nullopt;
  return out;
}

std::vector<std::int64_t> bt_file_starts(const bittorrent::TorrentMeta& meta) {
  std::vector<std::int64_t> starts;
  starts.reserve(meta.files.size());
  std::int64_t start = 0;
  for (const bittorrent::TorrentFile& file : meta.files) {
    starts.push_back(start);
    start += file.length;
  }
  return starts;
}

std::string bt_sanitize_fs_segment(std::string_view segment) {
  std::string out(segment);
  for (char& c : out) {
    switch (c) {
      case '"':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '|': c = '_'; break;
      default: break;
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out.push_back('_');
  return out;
}

std::string bt_join_rel_path(std::string_view folder, const std::vector<std::string>& segments) {
  std::string out = bt_normalize_dir(folder);
  for (const std::string& segment : segments) {
    out += '/';
    out += bt_sanitize_fs_segment(segment);
  }
  return out;
}

std::string bt_normalize_dir(std::string_view folder) {
  if (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

std::string bt_net_err_msg(const Error& error) {
  const std::optional<NetError> variant = error.as<NetError>();
  if (!variant) return to_string(error);
  switch (*variant) {
    case NetError::Peer:
    case NetError::Io: return std::string(error.message());
    case NetError::Common: return "common error";
    case NetError::Protocol: return "protocol error";
    case NetError::Closed: return "closed";
    case NetError::Timeout: return "timeout";
    case NetError::Noise: return "noise error";
  }
  return to_string(error);
}

namespace {

// The names the files' paths take on disk as a tree: a node for each folder or file name
// (a sanitised segment cut at each "/"), found under its parent in an ordered map, and the
// first file written at it. Two paths take one name exactly when they reach one node, and
// walking a path costs its length, where building and hashing the text of each of its
// folders would cost the square of its depth.
class DiskNames {
 public:
  static constexpr std::size_t kRoot = 0;

  // The node of the segment below `node`; none when it is not there yet and add is false.
  std::optional<std::size_t> below(std::size_t node, std::string_view segment, bool add) {
    const std::string name = bt_sanitize_fs_segment(segment);
    std::size_t from = 0;
    for (;;) {
      const std::size_t slash = name.find('/', from);
      const std::optional<std::size_t> next = child(node, name.substr(from, slash - from), add);
      if (!next) return std::nullopt;
      node = *next;
      if (slash == std::string::npos) return node;
      from = slash + 1;
    }
  }

  // The node of a whole path, added as needed. A path without segments takes the name "".
  std::size_t add_path(const std::vector<std::string>& segments) {
    if (segments.empty()) return *child(kRoot, "", true);
    std::size_t node = kRoot;
    for (const std::string& segment : segments) node = *below(node, segment, true);
    return node;
  }

  std::optional<std::size_t>& file_at(std::size_t node) { return file_at_[node]; }

 private:
  std::optional<std::size_t> child(std::size_t node, std::string_view name, bool add) {
    const auto it = children_.find(std::pair<std::size_t, std::string_view>(node, name));
    if (it != children_.end()) return it->second;
    if (!add) return std::nullopt;
    const std::size_t created = file_at_.size();
    file_at_.emplace_back();
    children_.emplace(std::pair<std::size_t, std::string>(node, name), created);
    return created;
  }

  // Ordered by parent, then by name; looked up with a view of the name.
  struct Less {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return a.first != b.first ? a.first < b.first : std::string_view(a.second) < std::string_view(b.second);
    }
  };
  std::map<std::pair<std::size_t, std::string>, std::size_t, Less> children_;
  std::vector<std::optional<std::size_t>> file_at_ = std::vector<std::optional<std::size_t>>(1);
};

}  // namespace

Result<void> bt_check_file_paths(const std::vector<bittorrent::TorrentFile>& files) {
  DiskNames names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<std::size_t>& first = names.file_at(names.add_path(files[i].path));
    if (first) {
      return fail(RouterError::Message, msg("conflicting file paths in torrent: \"", shown_path(files[*first].path),
                                            "\" and \"", shown_path(files[i].path), "\" are both written as \"",
                                            rel_path(files[i].path, files[i].path.size()), "\""));
    }
    first = i;
  }
  for (const bittorrent::TorrentFile& file : files) {
    std::size_t node = DiskNames::kRoot;
    for (std::size_t depth = 1; depth < file.path.size(); ++depth) {
      node = *names.below(node, file.path[depth - 1], false);  // every path was added whole
      const std::optional<std::size_t> other = names.file_at(node);
      if (!other) continue;
      return fail(RouterError::Message, msg("conflicting file paths in torrent: \"", shown_path(files[*other].path),
                                            "\" is a file, but \"", shown_path(file.path), "\" needs it as a folder"));
    }
  }
  return {};
}

}  // namespace router
