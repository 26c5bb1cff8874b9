// The download waited for to its end, as the start-up runs it: the real curl against a local
// HTTPS server (python3's http.server behind ssl), and what it makes of redirects, bounds, the
// URL and the user's curl configuration.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntcp2_net/https.h"
#include "test_util.h"
#include "tests/support/https_server.h"

using ntcp2_net_test::TempDir;
using ntcp2_net_test::write_text_file;

namespace {

constexpr std::int32_t kReseedBuffer = 2097152;
constexpr ntcp2_net::DownloadLimits kLimits{kReseedBuffer, 25'000};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

Result<Bytes> fetch(const std::string& url, std::size_t max_bytes = kReseedBuffer) {
  return ntcp2_net::fetch_https(url, {max_bytes, kLimits.max_ms});
}

std::string reason(const Result<Bytes>& r) { return r ? std::string("a body") : std::string(r.error().message()); }

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// ---- the real curl against a local HTTPS server -----------------------------------

constexpr char kServer[] = R"(import http.server, os, ssl, sys, threading
root, cert, key = sys.argv[1:4]
os.chdir(root)
ports = {}

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def redirect(self, url):
        self.send_response(302)
        self.send_header("Location", url)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self.path == "/to-http":
            return self.redirect("http://127.0.0.1:%d/small.bin" % ports["plain"])
        if self.path == "/to-https":
            return self.redirect("https://127.0.0.1:%d/small.bin" % ports["secure"])
        if self.path == "/stream-over":
            # No Content-Length: the size is only known at the end.
            with open("over.bin", "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        return super().do_GET()

plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
ports["plain"] = plain.server_address[1]
ports["secure"] = secure.server_address[1]
threading.Thread(target=plain.serve_forever, daemon=True).start()
print(ports["secure"], ports["plain"], flush=True)
secure.serve_forever()
)";

class RealCurl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string files = *dir_ / "www";
    mkdir(files.c_str(), 0755);
    small_ = ntcp2_net_test::pattern_bytes(3000, 7);
    exact_ = ntcp2_net_test::pattern_bytes(kReseedBuffer, 8);
    Bytes over = ntcp2_net_test::pattern_bytes(kReseedBuffer + 1, 9);
    write_text_file(files + "/small.bin", std::string(small_.begin(), small_.end()));
    write_text_file(files + "/exact.bin", std::string(exact_.begin(), exact_.end()));
    write_text_file(files + "/over.bin", std::string(over.begin(), over.end()));
    // A URL with a range in brackets names this file, unless curl globs it into the others.
    write_text_file(files + "/g[1-2].bin", "literal");
    write_text_file(files + "/g1.bin", "one");
    write_text_file(files + "/g2.bin", "two");
    server_ = new test_support::LocalHttpsServer(files, kServer);
    secure_port_ = server_->port(0);
    plain_port_ = server_->port(1);
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_GT(secure_port_, 0) << "local HTTPS server did not start";
    ca_ = std::make_unique<ScopedEnv>("CURL_CA_BUNDLE", server_->ca_file().c_str());
    // Where curl would look for a configuration file before HOME.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "CURL_HOME", "XDG_CONFIG_HOME"}) {
      proxies_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }

  static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(secure_port_) + path; }

  static inline TempDir* dir_ = nullptr;
  static inline test_support::LocalHttpsServer* server_ = nullptr;
  static inline int secure_port_ = 0;
  static inline int plain_port_ = 0;
  static inline Bytes small_;
  static inline Bytes exact_;
  std::unique_ptr<ScopedEnv> ca_;
  std::vector<std::unique_ptr<ScopedEnv>> proxies_;
};

TEST_F(RealCurl, OkAnswerGivesTheBody) {
  auto body = fetch(url("/small.bin"));
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(*body, small_);
}

TEST_F(RealCurl, NotFoundFailsWithCurlsExitStatusAndMessage) {
  auto body = fetch(url("/missing.su3"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(NetError::Io));
  // curl's own words after its exit status; their wording is curl's.
  EXPECT_TRUE(body.error().message().starts_with("exit status 22: curl: (22) ")) << reason(body);
  EXPECT_NE(body.error().message().find("404"), std::string::npos) << reason(body);
}

TEST_F(RealCurl, ExactlyTheLimitSucceeds) {
  auto body = fetch(url("/exact.bin"));
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(*body, exact_);
}

// A body one byte over the bound fails, whether its length is announced (curl refuses it by
// --max-filesize) or only known at its end (the download's own bound ends curl).
TEST_F(RealCurl, OverTheLimitFails) {
  for (const char* path : {"/over.bin", "/stream-over"}) {
    auto body = fetch(url(path));
    EXPECT_FALSE(body) << path;
  }
  auto cut = fetch(url("/small.bin"), 2999);
  EXPECT_FALSE(cut);
}

TEST_F(RealCurl, RedirectsStayOnHttps) {
  auto body = fetch(url("/to-https"));
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(*body, small_);
  EXPECT_FALSE(fetch(url("/to-http")));
  // The plain server itself answers; only the downgrade is refused.
  const std::string plain = "http://127.0.0.1:" + std::to_string(plain_port_) + "/small.bin";
  std::string cmd = "curl -q -fsS -o /dev/null '" + plain + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(RealCurl, UntrustedCertificateFails) {
  ScopedEnv no_ca("CURL_CA_BUNDLE", "/nonexistent-ca-bundle.pem");
  EXPECT_FALSE(fetch(url("/small.bin")));
}

// The URL is fetched as written: "[1-2]" is part of the path, not a range of URLs that curl
// would fetch one after the other into the same body.
TEST_F(RealCurl, BracketsInTheUrlAreNoRange) {
  auto body = fetch(url("/g[1-2].bin"));
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(std::string(body->begin(), body->end()), "literal");
}

// A curl configuration file in the home folder of the user running the router is not read:
// each one here would change the download (its body written to a file instead of the pipe, a
// certificate nobody vouches for taken). HOME is a scratch folder beside the test program.
TEST_F(RealCurl, TheUsersCurlConfigurationIsNotRead) {
  const std::filesystem::path home =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / ("curlrc_home_" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  ASSERT_TRUE(std::filesystem::create_directories(home));
  ScopedEnv scoped_home("HOME", home.c_str());
  const std::string diverted = (home / "diverted").string();

  write_text_file((home / ".curlrc").string(), "output = \"" + diverted + "\"\n");
  auto body = fetch(url("/small.bin"));
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(*body, small_);
  EXPECT_FALSE(exists(diverted));

  // The system's certificates do not vouch for the server's.
  write_text_file((home / ".curlrc").string(), "insecure\n");
  {
    ScopedEnv system_ca("CURL_CA_BUNDLE", nullptr);
    auto untrusted = fetch(url("/small.bin"));
    EXPECT_FALSE(untrusted);
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

const std::string kStandIn = std::string(ONDREL_SOURCE_DIR) + "/tests/support/curl_stand_in.sh";

// A program that runs on is ended at the deadline, whether it keeps its pipes open or closed
// them; the wait returns then with the reason.
TEST(HttpsFetch, AProgramThatRunsOnIsEndedAtTheDeadline) {
  for (const std::string what : {"hang", "quiet"}) {
    SCOPED_TRACE(what);
    auto body = ntcp2_net::fetch_https("https://stand-in.invalid/" + what, {1000, 1'000}, kStandIn);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is(NetError::Timeout));
    EXPECT_EQ(body.error().message(), "still running after 1 s");
  }
  // No program is left behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A refused URL, and a program that cannot run, give the refusal alone.
TEST(HttpsFetch, ARefusedStartGivesItsReason) {
  auto plain = ntcp2_net::fetch_https("http://127.0.0.1/x.su3", kLimits);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(NetError::Io));
  EXPECT_EQ(plain.error().message(), "reseed URL must start with https://");
  auto missing = ntcp2_net::fetch_https("https://127.0.0.1/x.su3", kLimits, "/nonexistent/curl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot run /nonexistent/curl: No such file or directory");
}

}  // namespace
