// The download that runs beside the loop, with a stand-in in place of curl
// (tests/support/curl_stand_in.sh): what the program writes, how it ends, and the limits that
// end it. Time is passed in; between steps the test waits on the download's own pipes, as
// the loop does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntcp2_net/clock.h"
#include "ntcp2_net/glue.h"
#include "ntcp2_net/https_download.h"
#include "ntcp2_net/poll_set.h"
#include "ntcp2_net/tcp_listener.h"
#include "test_util.h"

namespace {

using ntcp2_net::HttpsDownload;
using ntcp2_net::Now;
using ntcp2_net_test::lines_of;
using ntcp2_net_test::TempDir;

const std::string kStandIn = std::string(ONDREL_SOURCE_DIR) + "/tests/support/curl_stand_in.sh";
constexpr ntcp2_net::DownloadLimits kLimits{1000, 25'000};

std::string stand_in_url(const std::string& what) { return "https://stand-in.invalid/" + what; }

Result<HttpsDownload> start(const std::string& what, const Now& now, ntcp2_net::DownloadLimits limits = kLimits) {
  return ntcp2_net::start_https_download(stand_in_url(what), limits, now, kStandIn);
}

// Steps the download at the instant now until done() holds, waiting between steps on its
// pipes (or until its next look for the program's end); false when done() did not hold within
// 10 s of real time.
bool step_until(HttpsDownload& d, const Now& now, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (d.step(now)) continue;
    ntcp2_net::PollSet set;
    d.add_pipes(set, 0);
    const std::uint64_t wake = d.next_wake_ms().value_or(now.mono_ms);
    const auto wait = std::clamp<std::uint64_t>(wake > now.mono_ms ? wake - now.mono_ms : 0, 1, 100);
    if (!set.wait(static_cast<std::int32_t>(wait))) return false;
  }
  return true;
}

bool finish(HttpsDownload& d, const Now& now) {
  return step_until(d, now, [&] { return d.finished(); });
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// True once the process is no child of this one any more: its end was collected.
bool collected(int pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(HttpsDownload, RunsTheProgramWithCurlsArgumentsAndGivesTheBody) {
  const Now now = ntcp2_net::read_now();
  auto d = start("args", now);
  ASSERT_TRUE(d) << to_string(d.error());
  const int pid = d->program.pid();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(d->deadline_ms, now.mono_ms + 25'000);
  ASSERT_TRUE(finish(*d, now));
  ASSERT_TRUE(*d->outcome) << to_string(d->outcome->error());
  // "-q" first, the only place where curl takes it: no curl configuration file is read.
  EXPECT_EQ(
      lines_of(text(**d->outcome)),
      (std::vector<std::string>{"-q", "--globoff", "-fsSL", "-A", "Wget/1.11.4", "--max-time", "25", "--max-filesize",
                                "1000", "--proto", "=https", "--proto-redir", "=https", stand_in_url("args")}));
  EXPECT_FALSE(d->program.held());
  EXPECT_TRUE(collected(pid));
  EXPECT_EQ(d->next_wake_ms(), std::nullopt);
}

// curl's own bounds come from the download's limits alone: the body's bound as it is, the time
// in whole seconds rounded up, so that curl never ends a download before its deadline does.
TEST(HttpsDownload, CurlsBoundsAreTheDownloadsLimits) {
  struct Case {
    ntcp2_net::DownloadLimits limits;
    std::string max_time;
    std::string max_filesize;
  };
  const std::vector<Case> cases = {
      {{1000, 1}, "1", "1000"},
      {{2'097'152, 25'000}, "25", "2097152"},
      {{4'294'967'296, 25'001}, "26", "4294967296"},
      {{1000, 999}, "1", "1000"},
      {{1000, 2'147'483'647'000}, "2147483647", "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_time + " " + c.max_filesize);
    const Now now = ntcp2_net::read_now();
    auto d = start("args", now, c.limits);
    ASSERT_TRUE(d) << to_string(d.error());
    ASSERT_TRUE(finish(*d, now));
    ASSERT_TRUE(*d->outcome) << to_string(d->outcome->error());
    const std::vector<std::string> args = lines_of(text(**d->outcome));
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ(args[5], "--max-time");
    EXPECT_EQ(args[6], c.max_time);
    EXPECT_EQ(args[7], "--max-filesize");
    EXPECT_EQ(args[8], c.max_filesize);
  }
}

TEST(HttpsDownload, TheProgramReadsNothingAndInheritsOnlyItsPipes) {
  auto listener = ntcp2_net::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  const std::string host = "127.0.0.1";
  const int conn = ondrel_i2p_net_tcp_connect(ntcp2_net_test::u8(host), ntcp2_net_test::len32(host), listener->port);
  ASSERT_GE(conn, 0);

  const Now now = ntcp2_net::read_now();
  auto d = start("fds", now);
  ASSERT_TRUE(d) << to_string(d.error());
  ASSERT_TRUE(finish(*d, now));
  ondrel_i2p_net_tcp_close(conn);
  ASSERT_TRUE(*d->outcome) << to_string(d->outcome->error());
  std::map<std::string, std::string> fds;  // descriptor: where it leads
  for (const std::string& line : lines_of(text(**d->outcome))) {
    fds[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  }
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_TRUE(fds["1"].starts_with("pipe:")) << fds["1"];
  EXPECT_TRUE(fds["2"].starts_with("pipe:")) << fds["2"];
  EXPECT_NE(fds["1"], fds["2"]);
  // What the test's process holds itself (its listener and connection) stays there.
  for (const auto& [fd, target] : fds) EXPECT_FALSE(target.starts_with("socket:")) << fd << " " << target;
}

TEST(HttpsDownload, EachEndGivesTheBodyOrItsReason) {
  TempDir dir;
  const std::string file = dir / "bundle.su3";
  const Bytes bundle = ntcp2_net_test::pattern_bytes(1000, 5);
  ntcp2_net_test::write_text_file(file, text(bundle));

  struct Case {
    std::string what;
    std::optional<Bytes> body;  // none: fails
    NetError variant = NetError::Io;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"file" + file, bundle, NetError::Io, ""},
      {"bytes/1000", Bytes(1000, 0), NetError::Io, ""},  // exactly the bound
      {"bytes/0", Bytes(), NetError::Io, ""},
      {"bytes/1001", std::nullopt, NetError::Io, "more than 1000 bytes"},
      {"bytes/500000", std::nullopt, NetError::Io, "more than 1000 bytes"},
      {"exit/22", std::nullopt, NetError::Io, "exit status 22: stand-in: (22) failed on purpose"},
      {"no-such-case", std::nullopt, NetError::Io,
       "exit status 2: stand-in: no case for " + stand_in_url("no-such-case")},
      {"signal", std::nullopt, NetError::Io, "ended by signal 9"},
      // Its 100,000 bytes of message are read, so it never stalls, and 200 of them kept.
      {"noisy", std::nullopt, NetError::Io, "exit status 3: " + std::string(HttpsDownload::kMaxMessage, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Now now = ntcp2_net::read_now();
    auto d = start(c.what, now);
    ASSERT_TRUE(d) << to_string(d.error());
    const int pid = d->program.pid();
    ASSERT_TRUE(finish(*d, now));
    EXPECT_TRUE(collected(pid));
    const Result<Bytes>& outcome = *d->outcome;
    if (c.body) {
      ASSERT_TRUE(outcome) << to_string(outcome.error());
      EXPECT_EQ(*outcome, *c.body);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().is(c.variant)) << to_string(outcome.error());
      EXPECT_EQ(outcome.error().message(), c.reason);
    }
  }
}

TEST(HttpsDownload, AProgramStillRunningAtTheDeadlineIsEndedAndCollected) {
  const Now now = ntcp2_net::read_now();
  auto d = start("hang", now);
  ASSERT_TRUE(d) << to_string(d.error());
  const int pid = d->program.pid();
  // Its first bytes arrive while it runs; it has not ended.
  ASSERT_TRUE(step_until(*d, now, [&] { return d->body.size() >= 7; }));
  EXPECT_EQ(text(d->body), "partial");
  EXPECT_EQ(d->next_wake_ms(), now.mono_ms + 25'000);

  EXPECT_FALSE(d->step(now.after(24'999)));  // nothing more to read, the deadline not reached
  EXPECT_FALSE(d->finished());
  EXPECT_FALSE(d->killed);
  EXPECT_FALSE(collected(pid));

  const Now late = now.after(25'000);
  EXPECT_TRUE(d->step(late));
  EXPECT_TRUE(d->killed);
  ASSERT_TRUE(finish(*d, late));
  ASSERT_FALSE(*d->outcome);
  EXPECT_TRUE(d->outcome->error().is(NetError::Timeout));
  EXPECT_EQ(d->outcome->error().message(), "still running after 25 s");
  EXPECT_TRUE(collected(pid));
}

// Its pipes close at once, so nothing wakes the loop for it: the download looks for its end on
// a timer of its own, ever less often, and ends it at the deadline.
TEST(HttpsDownload, AProgramThatClosesItsPipesAndRunsOnIsLookedAtLessAndLessOften) {
  const Now now = ntcp2_net::read_now();
  auto d = start("quiet", now);
  ASSERT_TRUE(d) << to_string(d.error());
  const int pid = d->program.pid();
  ASSERT_TRUE(step_until(*d, now, [&] { return !d->body_pipe.is_open() && !d->message_pipe.is_open(); }));
  ASSERT_EQ(d->next_wake_ms(), now.mono_ms + 1);
  std::vector<std::uint64_t> looks;
  for (int i = 0; i < 11; ++i) {
    EXPECT_FALSE(d->step(now));
    looks.push_back(d->next_wake_ms().value_or(0) - now.mono_ms);
  }
  EXPECT_EQ(looks, (std::vector<std::uint64_t>{2, 4, 8, 16, 32, 64, 128, 256, 512, 1000, 1000}));
  EXPECT_FALSE(collected(pid));

  const Now late = now.after(25'000);
  ASSERT_TRUE(finish(*d, late));
  ASSERT_FALSE(*d->outcome);
  EXPECT_EQ(d->outcome->error().message(), "still running after 25 s");
  EXPECT_TRUE(collected(pid));
}

TEST(HttpsDownload, DroppingARunningDownloadEndsItsProgram) {
  const Now now = ntcp2_net::read_now();
  int pid = -1;
  {
    auto d = start("hang", now);
    ASSERT_TRUE(d) << to_string(d.error());
    pid = d->program.pid();
    const int body = d->body_pipe.get();
    const int message = d->message_pipe.get();
    d->limits.max_bytes = 7;
    d->deadline_ms = 12345;
    d->message = "m";
    d->next_reap_ms = 1;
    d->reap_backoff_ms = 2;
    // Moved into the record that holds it, as the router does: every field comes along, and
    // the moved-from one owns nothing.
    std::optional<HttpsDownload> held(std::move(*d));
    EXPECT_EQ(d->program.pid(), -1);
    EXPECT_EQ(d->body_pipe.get(), -1);
    EXPECT_EQ(d->message_pipe.get(), -1);
    EXPECT_EQ(held->program.pid(), pid);
    EXPECT_EQ(held->body_pipe.get(), body);
    EXPECT_EQ(held->message_pipe.get(), message);
    EXPECT_EQ(held->limits.max_bytes, 7u);
    EXPECT_EQ(held->limits.max_ms, kLimits.max_ms);
    EXPECT_EQ(held->deadline_ms, 12345u);
    EXPECT_EQ(held->message, "m");
    EXPECT_EQ(held->next_reap_ms, 1u);
    EXPECT_EQ(held->reap_backoff_ms, 2u);
    EXPECT_FALSE(collected(pid));

    // Assigned over a download that runs: that one's program is ended, this one's goes on.
    auto other = start("hang", now);
    ASSERT_TRUE(other) << to_string(other.error());
    const int replaced = held->program.pid();
    *held = std::move(*other);
    EXPECT_TRUE(collected(replaced));
    pid = held->program.pid();
    EXPECT_FALSE(collected(pid));
  }
  EXPECT_TRUE(collected(pid));
}

TEST(HttpsDownload, RefusedStartsRunNothing) {
  struct Case {
    std::string url;
    std::string program;
    std::string reason;
    ntcp2_net::DownloadLimits limits = kLimits;
  };
  const std::string scheme = "reseed URL must start with https://";
  const std::string control = "reseed URL contains control or whitespace character";
  const std::string longest = "https://stand-in.invalid/" + std::string(998, 'a');  // 1,023 bytes
  const std::vector<Case> cases = {
      {"http://stand-in.invalid/args", kStandIn, scheme},
      {"HTTPS://stand-in.invalid/args", kStandIn, scheme},
      {"ftp://stand-in.invalid/args", kStandIn, scheme},
      {"https://stand-in.invalid/a b", kStandIn, control},
      {"https://stand-in.invalid/a\tb", kStandIn, control},
      {"https://stand-in.invalid/a\nb", kStandIn, control},
      {"https://stand-in.invalid/a\rb", kStandIn, control},
      {std::string("https://stand-in.invalid/a\0b", 28), kStandIn, control},
      {"https://stand-in.invalid/a\x7f", kStandIn, control},
      {"https://stand-in.invalid/a\x1f", kStandIn, control},
      {"https://", kStandIn, "invalid https url"},  // 8 bytes
      {longest + "a", kStandIn, "invalid https url"},
      {stand_in_url("args"), "", "invalid download program"},
      {stand_in_url("args"), std::string("cu\0rl", 5), "invalid download program"},
      {stand_in_url("args"), std::string(256, 'c'), "invalid download program"},
      {stand_in_url("args"), "/nonexistent/curl", "cannot run /nonexistent/curl: No such file or directory"},
      {stand_in_url("args"), "ondrel-no-such-program", "cannot run ondrel-no-such-program: No such file or directory"},
      {stand_in_url("args"), kStandIn, "invalid download limits", {0, 25'000}},
      {stand_in_url("args"), kStandIn, "invalid download limits", {1000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.program);
    auto d = ntcp2_net::start_https_download(c.url, c.limits, ntcp2_net::read_now(), c.program);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(NetError::Io));
    EXPECT_EQ(d.error().message(), c.reason);
    // No child of this process exists.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // The longest URL, and bytes of 0x80 and above, are taken as they are.
  for (const std::string& url : {longest, stand_in_url("args\xc3\xa9\xff")}) {
    const Now now = ntcp2_net::read_now();
    auto d = ntcp2_net::start_https_download(url, kLimits, now, kStandIn);
    ASSERT_TRUE(d) << to_string(d.error());
    ASSERT_TRUE(finish(*d, now));
    // The stand-in ran, and knows no such case.
    ASSERT_FALSE(*d->outcome);
    EXPECT_TRUE(d->outcome->error().message().starts_with("exit status 2: stand-in: no case for " + stand_in_url("")))
        << d->outcome->error().message();
  }
}

TEST(ChildGlue, ReadsWithoutWaitingAndRefusesWhatItCannotDo) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::uint8_t buf[8];
  EXPECT_EQ(ondrel_i2p_net_read_nb(p[0], buf, sizeof buf), ONDREL_I2P_NET_READ_WOULD_BLOCK);
  ASSERT_EQ(::write(p[1], "ab", 2), 2);
  EXPECT_EQ(ondrel_i2p_net_read_nb(p[0], buf, sizeof buf), 2);
  ::close(p[1]);
  EXPECT_EQ(ondrel_i2p_net_read_nb(p[0], buf, sizeof buf), 0);
  ::close(p[0]);

  std::int32_t code = 0;
  struct Case {
    const char* call;
    std::function<std::int32_t()> run;
    std::string text;
  };
  const Case cases[] = {
      {"read without a buffer", [&] { return ondrel_i2p_net_read_nb(0, nullptr, 4); }, "invalid read arguments"},
      {"read of capacity 0", [&] { return ondrel_i2p_net_read_nb(0, buf, 0); }, "invalid read arguments"},
      {"read of a closed descriptor", [&] { return ondrel_i2p_net_read_nb(p[0], buf, 4); }, "Bad file descriptor"},
      {"reap of process 0", [&] { return ondrel_i2p_net_child_reap(0, &code); }, "invalid process id"},
      {"reap of a process that is no child", [&] { return ondrel_i2p_net_child_reap(1, &code); }, "No child processes"},
      {"kill of process -1", [] { return ondrel_i2p_net_child_kill(-1); }, "invalid process id"},
      {"end of process 0", [] { return ondrel_i2p_net_child_end(0); }, "invalid process id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), -1) << c.call;
    EXPECT_EQ(ntcp2_net_test::glue_error(), c.text) << c.call;
  }
}

}  // namespace
