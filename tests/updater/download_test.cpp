// The allowlist of download URLs, the strict client and the download into a private directory,
// against the loopback HTTPS servers of the HTTP client tests.
#include "updater/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/command_runner.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/tls.hpp"
#include "qors_http/http_client.hpp"
#include "support/http_tls_env.hpp"
#include "support/scripted_command_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = libvexaloom::qors_http::http_client;
using namespace libvexaloom;
using namespace std::chrono_literals;

// Ends with a slash, so a row that adds "/a.dmg" has an empty segment where the tag belongs. With
// a tag and a file name added, the path has six segments.
const std::string kBase = "https://releases.vexaloom.net/vexaloom/vexaloom/releases/download/";

// The rejected rows change a part of an accepted URL: scheme, port, user info, query, fragment,
// host, number of segments or a character inside one. The match is on the text as written: port
// 443 is refused although it is the default for https, and so is the host in capitals although DNS
// ignores case. The tag may hold a plus sign and an underscore, as the second row shows.
TEST(UpdateAllowlist, Table) {
  const struct {
    std::string url;
    bool passes;
  } cases[] = {
      {kBase + "1.4.3/vexaloom-1.4.3-x86_64.dmg", true},
      {kBase + "v1.4.3+build_2/vexaloom-1.4.3-x86_64.dmg", true},
      {"http://releases.vexaloom.net/vexaloom/vexaloom/releases/download/1.4.3/a.dmg", false},
      {"https://releases.vexaloom.net:443/vexaloom/vexaloom/releases/download/1.4.3/a.dmg", false},
      {"https://releases.vexaloom.net:8443/vexaloom/vexaloom/releases/download/1.4.3/a.dmg", false},
      {"https://user:pw@releases.vexaloom.net/vexaloom/vexaloom/releases/download/1.4.3/a.dmg", false},
      {"https://user@releases.vexaloom.net/vexaloom/vexaloom/releases/download/1.4.3/a.dmg", false},
      {kBase + "1.4.3/a.dmg?x=1", false},
      {kBase + "1.4.3/a.dmg#f", false},
      {"https://RELEASES.vexaloom.net/vexaloom/vexaloom/releases/download/1.4.3/a.dmg", false},
      {"https://releases.vexaloom.net.evil.example/vexaloom/vexaloom/releases/download/1.4.3/a.dmg", false},
      {"https://example.com/vexaloom/vexaloom/releases/download/1.4.3/a.dmg", false},
      {"https://releases.vexaloom.net/vexaloom/releases/download/1.4.3/a.dmg", false},  // five segments
      {kBase + "1.4.3/extra/a.dmg", false},                                             // seven
      {kBase + "/a.dmg", false},                                                        // empty tag
      {kBase + "1.4.3/a.dmg/", false},                                                  // trailing "/"
      {"https://releases.vexaloom.net/other/vexaloom/releases/download/1.4.3/a.dmg", false},
      {"https://releases.vexaloom.net/vexaloom/vexaloom/releases/tag/1.4.3/a.dmg", false},  // not "download"
      {kBase + "1.4.3/.", false},
      {kBase + "1.4.3/..", false},
      {kBase + "../a.dmg", false},
      {kBase + "1.4.3/a\\b.dmg", false},
      {kBase + "1.4.3/a:b.dmg", false},
      {kBase + "1.4.3/a\tb.dmg", false},
      {kBase + "1.4\t.3/a.dmg", false},
      {kBase + "1.4.3\n/a.dmg", false},
      {kBase + "1.4%2F3/a.dmg", false},
      {kBase + "1.4.3/a%2Eb.dmg", false},
      {kBase + "1.4 3/a.dmg", false},
      {kBase + "1.4.3/a.dmg ", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(updater::check_update_url_allowlist(c.url), c.passes);
  }
}

// Dots are refused only when they are the whole segment "." or "..", so "..." and "a..b" pass. The
// backslash and the colon are refused like the slash.
TEST(UpdateAllowlist, SafePathSegment) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "/"})
    EXPECT_FALSE(updater::is_safe_path_segment(bad)) << bad;
  for (const char* good : {"vexaloom-1.4.3-x86_64.dmg", "...", "a..b", ".hidden"})
    EXPECT_TRUE(updater::is_safe_path_segment(good)) << good;
}

// 299 has no registered reason phrase, so the text is the bare number without a trailing blank.
TEST(UpdateDownloadStatus, ReasonPhrases) {
  EXPECT_EQ(updater::status_text(404), "404 Not Found");
  EXPECT_EQ(updater::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(updater::status_text(299), "299");
}

// Gives each test the HTTPS servers of the base class and a temporary system root in which
// downloads make their directories. Tests that leave env_.runner alone run the real mktemp; the
// others put a scripted runner there.
class UpdateDownload : public vexaloom::testing::HttpTlsEnv {
 protected:
  void SetUp() override {
    HttpTlsEnv::SetUp();
    fs::create_directories(layout_.tmp());
    fs::create_directories(layout_.path("/usr/bin"));
    // The layout looks for mktemp under the temporary root, so a link there leads to the machine's
    // own program.
    fs::create_symlink("/usr/bin/mktemp", layout_.path("/usr/bin/mktemp"));
    env_.layout = &layout_;
    // Short, so that the stalled body in the failure table ends after about a second, well inside
    // the 15 s bound checked there.
    env_.stall_limit = 1s;
  }

  // Lists what downloads have left in the temporary directory: the returned directory after a
  // success, nothing after a failure. The prefix is the fixed part of the template given to
  // mktemp.
  std::vector<fs::path> work_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(layout_.tmp()))
      if (e.path().filename().string().starts_with(".vexaloomdownload-")) out.push_back(e.path());
    return out;
  }

  // Must stay declared before layout_: members are initialised in declaration order, and layout_
  // is built from this path.
  qor_common::testing::TempDir root_{"vexaloom_dl_"};
  platform::Layout layout_ = platform::Layout::rooted_at(root_.path());
  updater::DownloadEnv env_;
};

TEST_F(UpdateDownload, StreamsTheBodyIntoAPrivateDirectory) {
  qor_common::log::CaptureLog cap;
  const std::size_t size = 300'000;  // many pieces
  // The last segment of the URL becomes the file name, so /big/300000 is stored as a file called
  // 300000.
  auto got = updater::download_update_image(builtin_server().url("/big/" + std::to_string(size)), env_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(work_dirs(), std::vector<fs::path>{got->directory});
  EXPECT_EQ(got->image, got->directory / std::to_string(size));
  EXPECT_EQ(got->directory.parent_path(), layout_.tmp());

  std::ifstream in(got->image, std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(body, std::string(size, 'a'));
  struct stat st {};
  ASSERT_EQ(::stat(got->directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the image is expected to have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat(got->image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_TRUE(cap.contains("[root-update] Downloaded to " + got->image.string()));

  // Redirects within https are followed; only the last reply's body is the image.
  auto moved = updater::download_update_image(builtin_server().url("/redirect/2"), env_);
  ASSERT_TRUE(moved) << moved.error().message;
  std::ifstream moved_in(moved->image, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved_in), std::istreambuf_iterator<char>()), "arrived");

  // An empty body still gives an (empty) image.
  auto empty = updater::download_update_image(builtin_server().url("/big/0"), env_);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(fs::file_size(empty->image), 0u);
}

TEST_F(UpdateDownload, FailuresRemoveTheDirectory) {
  // The plain http target is placed behind the /to/ path of the HTTPS server, which answers with a
  // redirect to it.
  const std::string http_target = plain_server().url("/big/10");
  const struct {
    std::string path;
    std::string error_part;
  } cases[] = {
      {"/status/404", "[root-update] Failed to download: 404 Not Found"},
      {"/status/500", "[root-update] Failed to download: 500 Internal Server Error"},
      // A 3xx answer that is no redirect to follow is no image either, whatever its body.
      {"/status/300", "[root-update] Failed to download: 300 Multiple Choices"},
      {"/status/304", "[root-update] Failed to download: 304 Not Modified"},
      {"/status/302", "[root-update] Failed to download: 302 Found"},  // without Location
      {"/stall-body", "error reading response"},                       // stalled for longer than the limit
      {"/to/" + http_target, "\"http\" not supported"},                // a redirect off https
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    auto got = updater::download_update_image(builtin_server().url(c.path), env_);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.error_part), std::string::npos) << got.error().message;
    // Checked in each round, so a directory left by one case is reported under that case's path.
    EXPECT_TRUE(work_dirs().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
  // The redirect was never followed.
  for (const auto& r : plain_server().requests()) EXPECT_NE(r.path, "/big/10");

  // A file name the file system refuses: the error names the file.
  const std::string long_name = std::string(300, '0') + "10";
  // The name has 302 characters, more than the 255 bytes a name may have on common file systems,
  // so creating the file fails after the directory was made.
  auto got = updater::download_update_image(builtin_server().url("/big/" + long_name), env_);
  ASSERT_FALSE(got);
  // mktemp picks the rest of the directory name, so the message is compared in two parts, before
  // and after it.
  const std::string prefix = "cannot create " + (layout_.tmp() / ".vexaloomdownload-").string();
  EXPECT_EQ(got.error().message.substr(0, prefix.size()), prefix) << got.error().message;
  EXPECT_TRUE(got.error().message.ends_with("/" + long_name + ": File name too long")) << got.error().message;
  EXPECT_TRUE(work_dirs().empty());
}

// With no TLS kind remembered (as after every start), the strict client's probe follows no redirect
// to plain http either: no plaintext request, no success line and nothing remembered, for one
// redirect and for a target that redirects nine times more.
TEST_F(UpdateDownload, StrictProbeRefusesRedirectsToHttp) {
  for (const std::string& target : {plain_server().url("/big/10"), plain_server().url("/redirect/9")}) {
    SCOPED_TRACE(target);
    const std::string url = builtin_server().url("/to/" + target);
    // The servers keep their request lists between rounds, so the checks compare with counts taken
    // here and not with zero.
    const auto plain_before = plain_server().requests().size();
    const auto tls_before = builtin_server().requests().size();
    qor_common::tls::reset_tls_type_cache();
    qor_common::log::CaptureLog cap;
    auto client = hc::create_strict_client(url);
    ASSERT_TRUE(client) << client.error().message;
    // Shows that the probe did reach the HTTPS server; without a request, the checks that nothing
    // was logged or remembered would pass for no reason.
    EXPECT_GT(builtin_server().requests().size(), tls_before);
    EXPECT_FALSE(cap.contains("Successfully connected")) << cap.all_text();
    EXPECT_EQ(qor_common::tls::get_cached_tls_type(url), std::nullopt);
    EXPECT_FALSE(client->accepts_invalid_certs());

    // Cleared again so that the download also starts with no kind remembered, whatever creating
    // the client did.
    qor_common::tls::reset_tls_type_cache();
    auto got = updater::download_update_image(url, env_);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("\"http\" not supported"), std::string::npos) << got.error().message;
    EXPECT_TRUE(work_dirs().empty());
    // Compared with the count from before the client was made, so this covers both the probe and
    // the download.
    EXPECT_EQ(plain_server().requests().size(), plain_before);
  }
}

// The scheme is checked before any work is done: the scripted runner sees no call, so not even the
// directory is requested.
TEST_F(UpdateDownload, OnlyHttps) {
  platform::ScriptedCommandRunner runner;
  env_.runner = &runner;
  const std::string url = plain_server().url("/big/10");
  auto got = updater::download_update_image(url, env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Strict HTTP client requires HTTPS: " + url);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(plain_server().requests().empty() || plain_server().requests().back().path != "/big/10");
}

// Each round scripts one result of mktemp and runs a download against it. It covers blank output,
// a failing status, output that is not UTF-8, a program that does not start, and a directory that
// already holds the file.
TEST_F(UpdateDownload, MktempOutcomes) {
  platform::ScriptedCommandRunner runner;
  env_.runner = &runner;
  const std::string mktemp = layout_.path("/usr/bin/mktemp").string();
  const std::string url = builtin_server().url("/big/10");
  auto answer = [&](std::string out, std::string err, int status) {
    platform::CommandOutput o;
    o.exit_code = status;
    o.stdout_bytes = std::move(out);
    o.stderr_bytes = std::move(err);
    runner.script(mktemp, o);
  };
  // Status 0 with only white space: the output is trimmed before it is tested for being empty.
  answer(" \n\t", "", 0);
  auto got = updater::download_update_image(url, env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "[root-update] mktemp returned an empty download directory");
  ASSERT_FALSE(runner.calls().empty());
  // The template lies in the layout's temporary directory, and mktemp replaces its six X
  // characters.
  EXPECT_EQ(runner.calls().back().args,
            (std::vector<std::string>{"-d", (layout_.tmp() / ".vexaloomdownload-XXXXXX").string()}));

  // The byte FF is not valid UTF-8. In an error text it is replaced by U+FFFD, the bytes EF BF BD
  // expected below, and the final newline is trimmed.
  answer("", "mktemp: failed \xff\n", 1);
  got = updater::download_update_image(url, env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "[root-update] Failed to create private download directory: mktemp: failed \xEF\xBF\xBD");

  // In output that names the directory the same byte is an error: a replaced character would give
  // a different path.
  answer("/tmp/\xff\n", "", 0);
  got = updater::download_update_image(url, env_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("[root-update] mktemp output error: ")) << got.error().message;

  // Here the runner itself reports the failure, and its message is passed on with no prefix.
  runner.script_failure(mktemp, "No such file or directory");
  got = updater::download_update_image(url, env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "No such file or directory");

  // The image is created exclusively: a file already there fails the download, which then removes
  // the directory as on every failure after it was made.
  const fs::path dir = layout_.tmp() / ".vexaloomdownload-given";
  // The directory mktemp will name is made beforehand with a file called 10, the name the download
  // takes from /big/10.
  fs::create_directories(dir);
  std::ofstream(dir / "10") << "planted";
  answer(dir.string() + "\n", "", 0);
  got = updater::download_update_image(url, env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "cannot create " + (dir / "10").string() + ": File exists");
  // The directory goes together with the file that was already in it.
  EXPECT_FALSE(fs::exists(dir));
}

// Follows the strict client through the remembered TLS kinds: an entry that checks certificates is
// used as it is, while one that accepts invalid certificates is set aside and probing starts over.
TEST_F(UpdateDownload, StrictClientTlsKind) {
  const std::string url = platform_server().url("/");
  // Remembered without accepting invalid certificates: reused, no probe.
  qor_common::tls::upsert_tls_cache(url, hc::TlsType::platform_tls, false);
  // Taken after the entry is stored, so an equal count later means that creating the client sent
  // nothing.
  const auto before = platform_server().requests().size();
  auto cached = hc::create_strict_client(url);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->tls_type(), hc::TlsType::platform_tls);
  EXPECT_FALSE(cached->accepts_invalid_certs());
  EXPECT_EQ(platform_server().requests().size(), before);

  // Remembered as accepting invalid certificates: starts again from the built-in profile with a
  // probe, and never accepts one.
  allow_insecure(true);
  qor_common::tls::upsert_tls_cache(url, hc::TlsType::platform_tls, true);
  // Also the index of the first profile built from here on, which the last check of this part
  // reads to see where probing began.
  const std::size_t built_before = profiles_built().size();
  auto probed = hc::create_strict_client(url);
  ASSERT_TRUE(probed);
  EXPECT_FALSE(probed->accepts_invalid_certs());
  EXPECT_GT(platform_server().requests().size(), before);
  // Covers the profiles built earlier in this test as well; insecure connections are allowed by
  // now, yet no profile may have been built to accept them.
  for (const auto& [kind, invalid] : profiles_built()) EXPECT_FALSE(invalid);
  // Has to be an ASSERT, because the next line indexes the list at built_before.
  ASSERT_GT(profiles_built().size(), built_before);
  EXPECT_EQ(profiles_built()[built_before].first, hc::TlsType::builtin_tls);

  // A self-signed server is never accepted.
  auto self = updater::download_update_image(self_signed_server().url("/big/10"), env_);
  EXPECT_FALSE(self);
  EXPECT_TRUE(work_dirs().empty());

  // Text that does not parse as a URL gives an error and no client.
  auto bad = hc::create_strict_client("::nonsense");
  EXPECT_FALSE(bad);
}

}  // namespace
