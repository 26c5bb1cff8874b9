// .torrent files made by mktorrent and transmission-create over real files, read by us and by
// libtorrent's torrent_info: info hash, name, files, lengths, piece table and trackers agree.
// Hand-made info dictionaries cover every refusal.
#include "bittorrent/metainfo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bittorrent/bencode.h"
#include "encoding/text.h"
#include "tests/bittorrent/bt_test_support.h"

namespace bittorrent {
namespace {

using bt_test::B;

// The same line form the python side prints from libtorrent's view of a torrent.
std::string Describe(const TorrentMeta& m) {
  // Lines come in the python script's print order (hash, name, piece_length, total, files, pieces,
  // trackers), because each torrent's whole text is compared at once.
  std::string out = "hash " + encoding::hex_encode(m.info_hash) + "\nname " + m.name + "\npiece_length " +
                    std::to_string(m.piece_length) + "\ntotal " + std::to_string(m.total_length) + "\n";
  for (const TorrentFile& f : m.files) {
    std::string path;
    // Segments are joined with '/' and no leading slash, as libtorrent's file_path prints them;
    // our paths begin with the torrent name, so {"tree", "sub", "deep", "x.bin"} gives
    // "tree/sub/deep/x.bin".
    for (const std::string& s : f.path) path += (path.empty() ? "" : "/") + s;
    out += "file " + std::to_string(f.length) + " " + path + "\n";
  }
  for (const PieceHash& p : m.pieces) out += "piece " + encoding::hex_encode(p) + "\n";
  for (const std::string& t : m.trackers) out += "tracker " + t + "\n";
  return out;
}

// The inputs are a single file, a file of exactly three pieces at mktorrent's -l 15 (2^15 = 32768
// bytes), and a tree holding a three-byte file, a nested file and an empty one. The tracker lines
// follow the rule the parser is held to: announce first, then each tier in order, trimmed, with
// blanks and repeats skipped. The assert checks that libtorrent sees the same set.
constexpr const char* kMakeTorrents = R"(
import subprocess
def data(path, n, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    r = random.Random(seed)
    open(path, 'wb').write(bytes(r.randrange(256) for _ in range(n)))
data(DIR + '/in/single.bin', 100000, 1)
data(DIR + '/in/exact.bin', 3 * 32768, 2)
data(DIR + '/in/tree/a.txt', 3, 3)
data(DIR + '/in/tree/sub/deep/x.bin', 50000, 4)
data(DIR + '/in/tree/sub/empty', 0, 5)
data(DIR + '/in/tree/z.bin', 70000, 6)
def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
made = []
for name in ['single.bin', 'exact.bin', 'tree']:
    out = DIR + '/mk_' + name + '.torrent'
    run('mktorrent', '-l', '15', '-a', 'http://t1.i2p/a', '-a', 'http://t2.i2p/a,http://t3.i2p/a', '-o', out, DIR + '/in/' + name)
    made.append(out)
    out = DIR + '/tc_' + name + '.torrent'
    run('transmission-create', '-s', '16', '-t', 'http://t1.i2p/a', '-t', 'http://t2.i2p/b', '-o', out, DIR + '/in/' + name)
    made.append(out)
for f in made:
    ti = lt.torrent_info(f)
    fs = ti.files()
    print('torrent ' + os.path.basename(f))
    print('hash', ti.info_hashes().v1)
    print('name', ti.name())
    print('piece_length', ti.piece_length())
    print('total', ti.total_size())
    for i in range(fs.num_files()):
        print('file', fs.file_size(i), fs.file_path(i))
    for i in range(ti.num_pieces()):
        print('piece', ti.hash_for_piece(i).hex())
    # libtorrent shuffles each tier, so the file order comes from the raw dictionary.
    raw = lt.bdecode(open(f, 'rb').read())
    urls = [raw.get(b'announce', b'')] + [u for tier in raw.get(b'announce-list', []) for u in tier]
    seen = []
    for u in urls:
        u = u.decode().strip(' \t\r\n')
        if u and u not in seen:
            seen.append(u)
            print('tracker', u)
    assert sorted(seen) == sorted(t.url for t in ti.trackers())
    print('end')
)";

// Each torrent's expected text runs from its "torrent <basename>" line to its "end" line, and both
// markers are left out, since Describe prints neither.
TEST(Metainfo, TorrentsOfMktorrentAndTransmissionReadLikeLibtorrent) {
  TempDir dir;
  auto out = bt_test::RunPython(dir.path(), kMakeTorrents);
  ASSERT_TRUE(out.has_value());
  std::map<std::string, std::string> expected;
  std::string current;
  for (const std::string& line : bt_test::Lines(*out)) {
    // rfind at position 0 is a prefix test; substr(8) drops "torrent " and leaves the file name.
    if (line.rfind("torrent ", 0) == 0) {
      current = line.substr(8);
    } else if (line != "end") {
      expected[current] += line + "\n";
    }
  }
  // This is three inputs times two tools; a lost header or a repeated basename would leave fewer
  // entries.
  ASSERT_EQ(expected.size(), 6u);
  for (const auto& [file, description] : expected) {
    auto meta = parse_torrent_file(bt_test::ReadFile(dir.path() / file));
    ASSERT_TRUE(meta.has_value()) << file << ": " << to_string(meta.error());
    EXPECT_EQ(Describe(*meta), description) << file;
  }
}

// A torrent whose files are all empty: libtorrent refuses it, we take it as complete with no
// pieces. Its info hash is checked against python's SHA-1 of the info bytes.
TEST(Metainfo, EmptyTorrentHasNoPiecesToFetch) {
  TempDir dir;
  // The script prints the SHA-1 of the re-encoded info and the length of its pieces string, then
  // one line per file from the raw 'files' list.
  auto out = bt_test::RunPython(dir.path(), R"(
import subprocess
os.makedirs(DIR + '/in/tree/sub')
open(DIR + '/in/tree/a', 'wb').close()
open(DIR + '/in/tree/sub/b', 'wb').close()
subprocess.run(['mktorrent', '-o', DIR + '/empty.torrent', DIR + '/in/tree'], check=True, stdout=subprocess.DEVNULL)
info = lt.bdecode(open(DIR + '/empty.torrent', 'rb').read())[b'info']
print(hashlib.sha1(lt.bencode(info)).hexdigest(), len(info[b'pieces']))
for f in info[b'files']:
    print(f[b'length'], '/'.join(p.decode() for p in f[b'path']))
)");
  ASSERT_TRUE(out.has_value());
  auto lines = bt_test::Lines(*out);
  ASSERT_EQ(lines.size(), 3u);
  auto meta = parse_torrent_file(bt_test::ReadFile(dir.path() / "empty.torrent"));
  ASSERT_TRUE(meta.has_value()) << to_string(meta.error());
  // Our hash is of the info bytes as read, and python's is of a re-encoding, so they agree only
  // while the file's info is already in the form bencode writes; the " 0" requires an empty pieces
  // string.
  EXPECT_EQ(encoding::hex_encode(meta->info_hash) + " 0", lines[0]);
  EXPECT_EQ(meta->total_length, 0);
  EXPECT_TRUE(meta->pieces.empty());
  ASSERT_EQ(meta->files.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    std::string path;
    // Starting at segment 1 skips the torrent name that our paths begin with, because the raw
    // 'path' lists lack it: {"tree", "sub", "b"} gives "sub/b".
    for (std::size_t s = 1; s < meta->files[i].path.size(); ++s) path += (s > 1 ? "/" : "") + meta->files[i].path[s];
    EXPECT_EQ("0 " + path, lines[i + 1]);
  }
}

// Out-of-order top-level keys, an info dictionary with unsorted keys and a second "info"
// entry: the hash covers the first info value's own bytes, as libtorrent computes it too.
TEST(Metainfo, InfoHashIsOfTheExactBytes) {
  TempDir dir;
  // Inside the info, 'piece length' sorts before 'pieces' yet comes after it, and a second info
  // named y follows the first. Python prints the SHA-1 of the first info's raw bytes, libtorrent's
  // v1 hash and the raw length.
  auto out = bt_test::RunPython(dir.path(), R"(
info = b'd6:lengthi5e4:name1:x6:pieces20:' + b'p' * 20 + b'12:piece lengthi16384ee'
t = b'd8:announce12:http://x.i2p4:info' + info + b'4:infod4:name1:ye1:zi1ee'
open(DIR + '/odd.torrent', 'wb').write(t)
print(hashlib.sha1(info).hexdigest(), lt.torrent_info(t).info_hashes().v1, len(info))
)");
  ASSERT_TRUE(out.has_value());
  auto meta = parse_torrent_file(bt_test::ReadFile(dir.path() / "odd.torrent"));
  ASSERT_TRUE(meta.has_value()) << to_string(meta.error());
  const std::string hash = encoding::hex_encode(meta->info_hash);
  // All three agree only if info_bytes is exactly the first info value as written, unsorted, and
  // not a re-encoding.
  EXPECT_EQ(bt_test::Lines(*out).at(0), hash + " " + hash + " " + std::to_string(meta->info_bytes.size()));
  // The name comes from the first info, not from the later one named y.
  EXPECT_EQ(meta->name, "x");
  EXPECT_EQ(meta->trackers, std::vector<std::string>{"http://x.i2p"});
  // The slice starts at the dictionary's own 'd', not at the key before it.
  EXPECT_EQ(meta->info_bytes.front(), 'd');
}

TEST(Metainfo, TrackersFromAnnounceAndTiersWithoutRepeats) {
  // announce is two spaces, a tab and a newline, which is blank once trimmed. announce-list holds
  // a tier [http:, "  u"], a bare string, a tier ["  u", a lone 0xFF byte, "  v"] and an integer.
  // Only list tiers count, each URL is trimmed, and the repeat of u and the non-UTF-8 byte give
  // nothing.
  const std::string t =
      "d8:announce4:  \t\n13:announce-listll5:http:3:  ue6:ignorel3:  u1:\xFF"
      "3:  vei7ee"
      "4:infod6:lengthi0e4:name1:n12:piece lengthi1e6:pieces0:ee";
  auto meta = parse_torrent_file(B(t));
  ASSERT_TRUE(meta.has_value()) << to_string(meta.error());
  EXPECT_EQ(meta->trackers, (std::vector<std::string>{"http:", "u", "v"}));
  // Trackers passed in beside the info bytes keep their first-seen order, without the empty one or
  // the repeat of a.
  auto again = parse_info_dict(meta->info_bytes, {"a", "", "b", "a"});
  EXPECT_EQ(again->trackers, (std::vector<std::string>{"a", "b"}));
}

// Against the plain rule (append unless empty or in the list already): the same strings in the
// same order, for short strings held in place and long ones on the heap, many of each.
TEST(Metainfo, UniqueStringsKeepEachFirstPlace) {
  EXPECT_TRUE(unique_strings({}).empty());
  EXPECT_TRUE(unique_strings({"", ""}).empty());
  // Each string stays at the place where it first appears: a, b, c, neither sorted nor in
  // last-seen order.
  EXPECT_EQ(unique_strings({"a", "b", "a", "", "c", "b", "a"}), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> many, want;
  for (std::size_t i = 0; i < 6000; ++i) {
    // 7919 is prime and shares no factor with 2500, so i from 0 to 2499 meets every n once and the
    // later draws repeat them; every value appears at least twice. For i = 1, n = 419.
    const std::size_t n = i * 7919 % 2500;
    // The empty case is tested first, so multiples of 21, which are also multiples of 3, give an
    // empty string; other multiples of 3 give a short t-string, and the rest give a URL of over 60
    // characters.
    many.push_back(n % 21 == 0  ? std::string()
                   : n % 3 == 0 ? "t" + std::to_string(n)
                                : "http://tracker-" + std::string(40, 'x') + std::to_string(n) + ".i2p/a");
    // This is a linear search of want for each string: the slow reference the result must match
    // exactly, order included.
    if (!many.back().empty() && std::find(want.begin(), want.end(), many.back()) == want.end()) {
      want.push_back(many.back());
    }
  }
  EXPECT_EQ(unique_strings(many), want);
}

// An info dictionary in canonical key order from its parts.
std::string Info(const std::string& rest, const std::string& name = "4:name", const std::string& pl = "i16384e",
                 const std::string& pieces = "20:" + std::string(20, 'h')) {
  // Keys come out sorted only while rest's keys sort before "name", as "files" and "length" do;
  // Info("6:lengthi1e", "4:name1:n") gives d6:lengthi1e4:name1:n12:piece
  // lengthi16384e6:pieces20:hh...he.
  return "d" + rest + name + "12:piece length" + pl + "6:pieces" + pieces + "e";
}

TEST(Metainfo, EveryRefusalFromItsSmallestInput) {
  struct Case {
    std::string torrent;  // a whole .torrent, or an info dictionary when it starts with '!'
    std::string message;
  };
  const std::string h1 = "20:" + std::string(20, 'h');
  const std::string one = "6:lengthi1e";
  // Several cases sit on a boundary. "d4:infodeei1e" has three bytes after a ten-byte root.
  // 67108865 is one above the largest piece length, which is accepted below. A length of 16385 at
  // 16384 needs two hashes, not one. INT64_MAX plus one more byte overflows the total.
  const Case cases[] = {
      {"le", "torrent root must be a Bencode dictionary"},
      {"i1e", "torrent root must be a Bencode dictionary"},
      {"de", "torrent dictionary missing 'info' key"},
      {"d4:infoi1ee", "info value must be a dictionary"},
      {"d4:infodeei1e", "trailing bytes after bencode root: 3"},
      {"!d6:lengthi1e12:piece lengthi1e6:pieces20:" + std::string(20, 'h') + "e",
       "info dictionary missing UTF-8 'name'"},
      {"!" + Info(one, "4:namei1e"), "info dictionary missing UTF-8 'name'"},
      {"!" + Info(one, "4:name1:\xFF"), "info dictionary missing UTF-8 'name'"},
      {"!" + Info(one, "4:name2:.."), "unsafe path segment '..'"},
      {"!" + Info(one, "4:name1:."), "unsafe path segment '.'"},
      {"!" + Info(one, "4:name0:"), "unsafe path segment ''"},
      {"!" + Info(one, "4:name3:a/b"), "illegal character in torrent path segment 'a/b'"},
      {"!" + Info(one, "4:name3:a\\b"), "illegal character in torrent path segment 'a\\b'"},
      {"!" + Info(one, "4:name3:a\nb"), "illegal character in torrent path segment 'a\nb'"},
      {"!" + Info(one,
                  "4:name3:a\x1f"
                  "b"),
       "illegal character in torrent path segment 'a\x1f"
       "b'"},
      {"!" + Info(one, "4:name1:n", "i0e"), "info dictionary missing valid 'piece length'"},
      {"!" + Info(one, "4:name1:n", "i-1e"), "info dictionary missing valid 'piece length'"},
      {"!" + Info(one, "4:name1:n", "1:x"), "info dictionary missing valid 'piece length'"},
      {"!" + Info(one, "4:name1:n", "i67108865e"), "info dictionary has invalid 'piece length'"},
      {"!" + Info(one, "4:name1:n", "i16384e", "19:" + std::string(19, 'h')),
       "info dictionary has invalid 'pieces' blob"},
      {"!" + Info(one, "4:name1:n", "i16384e", "0:"), "info dictionary has invalid 'pieces' blob"},
      {"!" + Info(one, "4:name1:n", "i16384e", "i1e"), "info dictionary has invalid 'pieces' blob"},
      {"!" + Info("5:filesi1e", "4:name1:n"), "'files' entry must be a list"},
      {"!" + Info("5:filesle", "4:name1:n"), "multi-file torrent has empty 'files' list"},
      {"!" + Info("5:filesld4:pathl1:aeee", "4:name1:n"), "file entry missing valid 'length'"},
      {"!" + Info("5:filesld6:lengthi-1e4:pathl1:aeee", "4:name1:n"), "file entry missing valid 'length'"},
      {"!" + Info("5:filesld6:lengthi1eee", "4:name1:n"), "file entry missing 'path' list"},
      {"!" + Info("5:filesld6:lengthi1e4:path1:aee", "4:name1:n"), "file entry missing 'path' list"},
      {"!" + Info("5:filesld6:lengthi1e4:pathleee", "4:name1:n"), "file entry has empty 'path'"},
      {"!" + Info("5:filesld6:lengthi1e4:pathli1eeee", "4:name1:n"), "non-string element in file 'path'"},
      {"!" + Info("5:filesld6:lengthi1e4:pathl0:eee", "4:name1:n"), "unsafe path segment ''"},
      {"!" + Info("5:filesld6:lengthi1e4:pathl3:a/beee", "4:name1:n"),
       "illegal character in torrent path segment 'a/b'"},
      {"!" + Info("5:filesld6:lengthi1e4:pathl1:a2:..eee", "4:name1:n"), "unsafe path segment '..'"},
      {"!" + Info("", "4:name1:n"), "single-file torrent missing valid 'length'"},
      {"!" + Info("6:lengthi-1e", "4:name1:n"), "single-file torrent missing valid 'length'"},
      {"!" + Info("6:lengthi16385e", "4:name1:n"),
       "piece hash count 1 does not match length 16385 / piece_length 16384"},
      {"!" + Info("5:filesld6:lengthi9223372036854775807e4:pathl1:aeed6:lengthi1e4:pathl1:beee", "4:name1:n"),
       "total length of files out of range"},
  };
  for (const Case& c : cases) {
    // A leading '!' sends the rest to parse_info_dict with no trackers; everything else goes
    // through parse_torrent_file, which also makes the root and 'info' refusals.
    auto meta = c.torrent[0] == '!' ? parse_info_dict(B(c.torrent.substr(1)), {}) : parse_torrent_file(B(c.torrent));
    ASSERT_FALSE(meta.has_value()) << c.torrent;
    EXPECT_EQ(bt_test::Message(meta.error()), c.message) << c.torrent;
  }
  // A path element that is not UTF-8 is an encoding error.
  auto bad_utf8 = parse_info_dict(B(Info("5:filesld6:lengthi1e4:pathl1:\xFF"
                                         "eee",
                                         "4:name1:n")),
                                  {});
  ASSERT_FALSE(bad_utf8.has_value());
  // Unlike the refusals above, which are compared by message, this one is checked by its error
  // kind.
  EXPECT_TRUE(bad_utf8.error().is(BittorrentError::Encoding)) << to_string(bad_utf8.error());
}

TEST(Metainfo, PieceCountsAndLimits) {
  const std::string h = std::string(20, 'h');
  // Total 1 needs one hash, 16385 two, and the largest piece length is accepted.
  EXPECT_TRUE(parse_info_dict(B(Info("6:lengthi1e", "4:name1:n")), {}).has_value());
  // 16385 bytes at 16384 a piece is two pieces, so 40 bytes of hashes.
  EXPECT_TRUE(parse_info_dict(B(Info("6:lengthi16385e", "4:name1:n", "i16384e", "40:" + h + h)), {}).has_value());
  // 67108864 (2^26) is the largest piece length accepted, and one hash covers the whole file.
  auto big = parse_info_dict(B(Info("6:lengthi67108864e", "4:name1:n", "i67108864e")), {});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->piece_length, 67108864);
  // "files" decides over a top-level "length".
  auto multi = parse_info_dict(B(Info("5:filesld6:lengthi3e4:pathl1:a1:beed6:lengthi0e4:pathl1:ceee6:lengthi99e",
                                      "4:name1:n", "i2e", "40:" + h + h)),
                               {});
  ASSERT_TRUE(multi.has_value()) << to_string(multi.error());
  EXPECT_EQ(multi->total_length, 3);
  ASSERT_EQ(multi->files.size(), 2u);
  // A file's path is the torrent name followed by the file's own segments.
  EXPECT_EQ(multi->files[0].path, (std::vector<std::string>{"n", "a", "b"}));
  EXPECT_EQ(multi->files[1], (TorrentFile{{"n", "c"}, 0}));
  // A zero-length torrent with a piece table fetches nothing.
  auto empty = parse_info_dict(B(Info("6:lengthi0e", "4:name1:n")), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->pieces.empty());
  EXPECT_EQ(empty->files, (std::vector<TorrentFile>{{{"n"}, 0}}));
}

TEST(Metainfo, SafePathSegments) {
  // An accepted segment comes back unchanged; three dots, a leading dot, a colon, DEL (0x7f) and
  // UTF-8 letters all pass.
  for (const char* ok : {"a", "a b", "...", "a:b", "\x7f", "\xC3\xA9t\xC3\xA9", "-", ".hidden"}) {
    EXPECT_EQ(check_safe_path_segment(ok).value_or("refused"), ok);
  }
  // Refused: empty, . and .., either slash, and control bytes below 0x20 such as tab, NUL and
  // carriage return.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("/"),
                          std::string("a\\b"), std::string("\t"), std::string(1, '\0'), std::string("a\rb")}) {
    EXPECT_FALSE(check_safe_path_segment(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace bittorrent
