// Decoding items: every accepted XZ form gives what `xz -dc` gives; every other stream,
// an empty item, an item outside the archive and a failed write give their codes.
#include "updater/vpk_extract.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/updater/vpk_test_util.h"
#include "updater/vpk_index.h"

namespace updater_test {
namespace {

// Python helpers shared by the tables: test payloads and stream surgery.
constexpr const char* kPayloads = R"(
import random
rng = random.Random(7)
words = [bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(300)]
text = b' '.join(rng.choice(words) for _ in range(120000))[:700000]
code = bytes(rng.choice([0xE8, 0x00, 0x12, 0x34, 0xEB, 0x90, 0x48, 0x8B]) for _ in range(300000))

def check_offset(stream):
    # A one-block stream: the check sits right before the index, whose size the footer holds.
    backward = (int.from_bytes(stream[-8:-4], 'little') + 1) * 4
    return len(stream) - 12 - backward

def flip(stream, at):
    s = bytearray(stream)
    s[at] ^= 0x01
    return bytes(s)

def archive(name, item, **kw):
    out(name, Vpk(items=[Item('f', item, **kw)]).build())
)";

// Extracts item "f" of the archive into a temporary file and returns the result and bytes.
std::pair<UpdaterError, std::string> extract_f(const TempDir& dir, const std::string& archive) {
  // open_vpk saves the bytes as "update.vpk" in dir and opens them as the process-wide archive.
  // Each setup step that fails before extraction returns its own not_a_step_result value, so a
  // broken fixture is never mistaken for a code of the extractor.
  if (open_vpk(dir, archive) != OK) return {not_a_step_result(), ""};
  VpkItem* item = vpk_find_item(vpk_archive(), "f");
  if (item == nullptr) return {not_a_step_result(1), ""};
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return {not_a_step_result(2), ""};
  UpdaterError rv = vpk_extract_item(item, out);
  // Flush and rewind before reading back: buffered output may not have reached the file yet, and
  // the position sits at its end after writing.
  std::fflush(out);
  std::rewind(out);
  std::string bytes;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0) bytes.append(chunk, n);
  std::fclose(out);
  // The bytes are returned even when rv is an error, so a test can check how much of a refused
  // stream was written.
  return {rv, bytes};
}

TEST(VpkExtract, AcceptedStreamsDecodeLikeXz) {
  const char* cases[] = {"check_none",
                         "check_crc32",
                         "check_crc64",
                         "x86",
                         "arm",
                         "dict_64MiB",
                         "x86_dict_64MiB",
                         "two_streams",
                         "trailing_bytes",
                         "one_byte",
                         "small_buffers_of_xz"};
  // Each case saves two outputs: its archive under the case name, and under "<name>.ref" what xz
  // decodes. For "two_streams" and "trailing_bytes" the reference is only the first stream, so
  // anything after it must be ignored.
  auto files = vpk_writer(std::string(kPayloads) + R"(
def case(name, stream, ref=None):
    archive(name, stream)
    out(name + '.ref', unxz(stream) if ref is None else ref)
case('check_none', xz(text, '--check=none'))
case('check_crc32', xz(text, '--check=crc32'))
case('check_crc64', xz(text, '--check=crc64'))
case('x86', xz(code, '--x86', '--lzma2=preset=6'))
case('arm', xz(code, '--arm', '--lzma2=preset=6'))
# A 64 MiB dictionary is the largest accepted: the block header says so.
case('dict_64MiB', set_lzma2_dict_property(xz(text[:5000], '--check=crc64'), 28))
case('x86_dict_64MiB', set_lzma2_dict_property(xz(code[:5000], '--x86', '--lzma2=preset=1'), 28))
first = xz(text[:3000])
case('two_streams', first + xz(b'second stream'), unxz(first))
case('trailing_bytes', first + b'\x00garbage after the stream', unxz(first))
case('one_byte', xz(b'x'))
case('small_buffers_of_xz', xz(text[:200000], '--block-size=50000'))
)");
  // Eleven cases give 22 outputs; a misnamed case fails here instead of as an empty lookup further
  // down.
  ASSERT_EQ(files.size(), 2 * std::size(cases));
  TempDir dir;
  ArchiveCloser closer;
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // operator[] yields an empty string for a name the writer never saved, which the next
    // assertion catches.
    const std::string& ref = files[std::string(c) + ".ref"];
    ASSERT_FALSE(ref.empty());
    // The same dir is reused: open_vpk overwrites "update.vpk", and opening it replaces the
    // previous archive.
    auto [rv, bytes] = extract_f(dir, files[c]);
    EXPECT_EQ(rv, OK);
    // Compared with == so that a mismatch prints only the two sizes, not payloads of up to 700,000
    // bytes.
    EXPECT_TRUE(bytes == ref) << "decoded " << bytes.size() << " bytes, xz gives " << ref.size();
  }
}

TEST(VpkExtract, RefusedStreamsGiveExtractError) {
  const char* cases[] = {"truncated",  "flipped_check", "flipped_data", "sha256_check",
                         "dict_96MiB", "claims_3GiB",   "not_xz",       "header_only"};
  auto files = vpk_writer(std::string(kPayloads) + R"(
good = xz(text[:100000], '--check=crc64')
archive('truncated', good[:-30])
archive('flipped_check', flip(good, check_offset(good)))
archive('flipped_data', flip(good, len(good) // 2))
archive('sha256_check', xz(text[:1000], '--check=sha256'))
# The next dictionary size after 64 MiB, and a tiny stream whose block header claims 3 GiB.
archive('dict_96MiB', set_lzma2_dict_property(xz(text[:5000]), 29))
archive('claims_3GiB', set_lzma2_dict_property(xz(b'tiny'), 39))
archive('not_xz', b'this is not an xz stream at all')
archive('header_only', good[:12])
)");
  // One archive per case and no references: only the result code is checked.
  ASSERT_EQ(files.size(), std::size(cases));
  TempDir dir;
  ArchiveCloser closer;
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto [rv, bytes] = extract_f(dir, files[c]);
    EXPECT_EQ(rv, EXTRACT_ERROR);
  }
  // Refused at once, before anything of the stream was decoded.
  EXPECT_EQ(extract_f(dir, files["claims_3GiB"]).second, "");
  EXPECT_EQ(extract_f(dir, files["dict_96MiB"]).second, "");
  EXPECT_EQ(extract_f(dir, files["sha256_check"]).second, "");
}

// Both offset cases point outside the archive. For "offset_at_end", 0xFFFFFFF0 + 0x20 =
// 0x100000010 passes 2^32, so the end does not fit 32 bits.
TEST(VpkExtract, ItemsOutsideTheArchiveAreReadErrorsAndEmptyItemsTheirOwn) {
  auto files = vpk_writer(std::string(kPayloads) + R"(
good = xz(text[:100000])
archive('empty', b'')
archive('offset_past_end', b'', offset=100000, length=10)
archive('offset_at_end', b'', offset=0xFFFFFFF0, length=0x20)
# The stream is cut by the end of the archive while the stated length runs on.
v = Vpk(items=[Item('f', good[:len(good) // 2], length=len(good))])
v.index_first = True
out('cut_by_end', v.build())
)");
  TempDir dir;
  ArchiveCloser closer;
  // An empty item has a code of its own, separate from READ_ERROR.
  EXPECT_EQ(extract_f(dir, files["empty"]).first, EMPTY_ITEM_ERROR);
  EXPECT_EQ(extract_f(dir, files["offset_past_end"]).first, READ_ERROR);
  EXPECT_EQ(extract_f(dir, files["offset_at_end"]).first, READ_ERROR);
  // Half a stream is stored while its stated length is the full one, so the decoder reaches the
  // archive's end before the stream's end.
  auto [rv, bytes] = extract_f(dir, files["cut_by_end"]);
  EXPECT_EQ(rv, READ_ERROR);
}

// A stated length past the end of the archive does not matter when the stream ends first.
TEST(VpkExtract, AStreamThatEndsBeforeTheArchiveDoesDecodesWhateverItsStatedLength) {
  auto files = vpk_writer(std::string(kPayloads) + R"(
good = xz(text[:1000])
v = Vpk(items=[Item('f', good, length=len(good) + 5000)])
v.index_first = True
out('long', v.build())
out('long.ref', unxz(good))
)");
  TempDir dir;
  ArchiveCloser closer;
  // The decoder stops at the stream's end, here 5,000 bytes before the stated length runs out.
  auto [rv, bytes] = extract_f(dir, files["long"]);
  EXPECT_EQ(rv, OK);
  EXPECT_EQ(bytes, files["long.ref"]);
}

TEST(VpkExtract, AShortWriteIsAnExtractWriteError) {
  auto files = vpk_writer(std::string(kPayloads) + "archive('a', xz(text))\n");
  TempDir dir;
  ArchiveCloser closer;
  ASSERT_EQ(open_vpk(dir, files["a"]), OK);
  VpkItem* item = vpk_find_item(vpk_archive(), "f");
  ASSERT_NE(item, nullptr);
  // Every write to /dev/full fails with no space left.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Unbuffered, so the first failing write reaches vpk_extract_item instead of waiting in a stdio
  // buffer until fclose.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(vpk_extract_item(item, full), EXTRACT_WRITE_ERROR);
  std::fclose(full);
}

}  // namespace
}  // namespace updater_test
