// Failed accepts of the listeners: one "warning: " line at once, then at most one a minute
// per listener, counting the failures in between; and a router whose SAM listener cannot
// accept says so on standard output, without taking the failure for work.
#include "router/accept_warnings.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ntcp2_net/clock.h"
#include "router/router.h"

namespace router {
namespace {

TEST(AcceptWarnings, OneLineAMinutePerListenerWithTheFailuresBetween) {
  const Error io(NetError::Io, "accept failed: Too many open files");
  const Error closed(NetError::Closed);
  struct Step {
    std::uint64_t at_ms;
    const Error* error;
    std::optional<std::string> line;
  };
  const std::vector<Step> steps = {
      {1'000, &io, "warning: SAM listener: accept failed: Too many open files"},
      {1'001, &io, std::nullopt},
      {30'000, &closed, std::nullopt},
      {60'999, &io, std::nullopt},
      {61'000, &closed, "warning: SAM listener: NetError::Closed (3 more since the last warning)"},
      {200'000, &io, "warning: SAM listener: accept failed: Too many open files"},
  };
  AcceptWarnings sam;
  AcceptWarnings other;
  for (const Step& s : steps) {
    EXPECT_EQ(accept_failure_line(sam, "SAM", *s.error, s.at_ms), s.line) << s.at_ms;
  }
  // Each listener counts on its own.
  EXPECT_EQ(accept_failure_line(other, "NTCP2", io, 200'001),
            "warning: NTCP2 listener: accept failed: Too many open files");
}

TEST(AcceptWarnings, ARouterTellsTheFailedAcceptsOfItsSamListener) {
  StartOptions options;
  options.sam_port = 0;
  auto r = Router::start(options);
  ASSERT_TRUE(r);
  // A socket that does not listen: accept fails on it with EINVAL.
  const int not_listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(not_listening, 0);
  ::close(r->sam_listener.fd);
  r->sam_listener.fd = not_listening;

  const ntcp2_net::Now now = ntcp2_net::read_now();
  std::vector<std::string> printed;
  for (const std::uint64_t later_ms : {std::uint64_t{0}, std::uint64_t{1'000}, kAcceptWarningIntervalMs}) {
    testing::internal::CaptureStdout();
    r->step_pass(now.after(later_ms));
    printed.push_back(testing::internal::GetCapturedStdout());
  }
  EXPECT_EQ(printed, (std::vector<std::string>{"warning: SAM listener: accept failed: Invalid argument\n", "",
                                               "warning: SAM listener: accept failed: Invalid argument "
                                               "(1 more since the last warning)\n"}));
  EXPECT_TRUE(r->sam_clients.empty());
  r->close();
}

}  // namespace
}  // namespace router
