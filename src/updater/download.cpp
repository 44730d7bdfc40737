/*
 * Decides whether a release URL has the one accepted shape, and streams an image from a URL into a
 * freshly made private directory. The two are separate steps: download_update_image does not
 * consult the allowlist, so a caller that needs the check makes it first. During a download the
 * HTTP client hands body pieces to an ImageWriter, which creates the file on demand and remembers
 * its own failure. The download function then weighs that failure, the client's result and the
 * status in turn, and removes the directory if one of them is bad.
 */
#include "updater/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cerrno>
#include <optional>
#include <vector>

#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"
#include "qor_common/utf8.hpp"
#include "qors_http/http_client.hpp"

namespace libvexaloom::updater {

namespace fs = std::filesystem;
namespace http = qors_http::http_client;
using qor_common::fs::errno_text;
using qor_common::fs::UniqueFd;

namespace {

// Upper bound of one write call: a body piece of 20000 bytes goes out as 8192, 8192 and 3616 when
// the system takes each request whole.
constexpr std::size_t kPiece = 8 * 1024;

// ASCII only and without '%' or '/', so no escape or separator gets through. "." and ".." do pass,
// which is why the file name is also put through is_safe_path_segment.
bool is_plain_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The image file being written: created at the first piece (or at the end of an empty body).
struct ImageWriter {
  fs::path path;
  UniqueFd fd;
  // Records the attempt, not its success, so that creation is tried once; `error` tells whether it
  // worked.
  bool opened = false;
  std::optional<std::string> error;  // a failure to create or to write

  qor_common::Status open() {
    opened = true;
    // O_EXCL refuses a name that already exists and O_NOFOLLOW a final symlink, so the bytes land
    // in a file made here. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f < 0) return fail("cannot create " + path.string() + ": " + errno_text(errno));
    fd.reset(f);
    return {};
  }
  qor_common::Status write(std::string_view bytes) {
    if (!opened) {
      if (auto made = open(); !made) return made;
    }
    while (!bytes.empty()) {
      const std::size_t want = std::min(bytes.size(), kPiece);
      const ssize_t n = ::write(fd.get(), bytes.data(), want);
      // A signal before any byte was written is no failure; the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("cannot write " + path.string() + ": " + errno_text(errno));
      // Without this exit a write that takes nothing would loop forever.
      if (n == 0) return fail("failed to write whole buffer");
      // The system may take fewer bytes than asked, so the loop advances by what was really
      // written.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  qor_common::Status fail(std::string text) {
    // Copied before the move below empties `text`; the copy lets the download function report the
    // disk's reason after the client returns.
    error = text;
    return qor_common::fail(std::move(text));
  }
};

}  // namespace

bool is_safe_path_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return segment.find_first_of("/\\:") == std::string_view::npos;
}

// Checks the raw text and the parsed parts, so both readings of the URL must agree. The path
// "/vexaloom/vexaloom/releases/download/1.2.3/app.dmg" splits into six segments: four fixed words,
// the tag and the file name.
bool check_update_url_allowlist(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const std::string prefix = "https://" + std::string(kReleaseHost) + "/";
  if (!url.starts_with(prefix)) return false;
  // Nothing the parser would rewrite: the text is its own normal form.
  boost::urls::url normal(*parsed);
  // Normalizing resolves dot segments, so a URL holding "/download/../download/" differs from its
  // normal form and is refused.
  normal.normalize();
  if (normal.buffer() != url) return false;
  if (parsed->scheme() != "https" || parsed->encoded_host() != kReleaseHost || parsed->has_userinfo() ||
      parsed->has_port() || parsed->has_query() || parsed->has_fragment())
    return false;
  std::string_view path = parsed->encoded_path();
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  std::vector<std::string_view> segments;
  // Empty segments are kept: a trailing or doubled slash adds one, which makes seven and fails the
  // count below.
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.size() != 6) return false;
  if (segments[0] != "vexaloom" || segments[1] != "vexaloom" || segments[2] != "releases" || segments[3] != "download")
    return false;
  return is_plain_token(segments[4]) && is_plain_token(segments[5]) && is_safe_path_segment(segments[5]);
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A code outside the table, such as 299, comes back as the bare number.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  return std::to_string(status);
}

qor_common::Result<DownloadedImage> download_update_image(const std::string& url, const DownloadEnv& env) {
  // Built before anything touches the disk, so a URL the client refuses leaves nothing to clean
  // up.
  auto strict = http::create_strict_client(url);
  if (!strict) return strict.error();
  // The zero leaves the whole transfer without a time limit; the stall limit is what ends a dead
  // connection.
  const http::Client client =
      strict->with_timeouts(env.connect_timeout, std::chrono::milliseconds(0)).with_stall_limit(env.stall_limit);

  const platform::Layout& layout = *env.layout;
  const std::string template_path = (layout.tmp() / ".vexaloomdownload-XXXXXX").string();
  // mktemp replaces the X's with random characters and creates the directory in the same step, so
  // no existing directory is reused.
  auto made = env.runner->run(layout.path("/usr/bin/mktemp").string(), {"-d", template_path});
  if (!made) return made.error();
  if (!made->success()) {
    return qor_common::fail("[root-update] Failed to create private download directory: " +
                            std::string(qor_common::utf8::trim_white_space(platform::lossy_utf8(made->stderr_bytes))));
  }
  // This output becomes a path and must be exact, whereas stderr above is only quoted in a message
  // and may be converted with loss.
  if (auto invalid = qor_common::utf8::error_text(made->stdout_bytes))
    return qor_common::fail("[root-update] mktemp output error: " + *invalid);
  // Trimming takes off the newline that mktemp prints after the path.
  const fs::path directory(std::string(qor_common::utf8::trim_white_space(made->stdout_bytes)));
  if (directory.empty()) return qor_common::fail("[root-update] mktemp returned an empty download directory");

  // From here on a failure leaves nothing behind.
  auto failed = [&directory](std::string text) -> qor_common::Result<DownloadedImage> {
    (void)qor_common::fs::remove_tree(directory);
    return qor_common::fail(std::move(text));
  };
  if (::chmod(directory.c_str(), 0700) != 0) {
    // errno is turned into text while the argument is built, before the removal inside `failed`
    // can change it.
    return failed("cannot set the mode of " + directory.string() + ": " + errno_text(errno));
  }

  const auto slash = url.rfind('/');
  ImageWriter writer;
  // The part after the last slash names the file: ".../1.2.3/app.dmg" gives "app.dmg".
  writer.path = directory / (slash == std::string::npos ? url : url.substr(slash + 1));

  http::Request request;
  request.url = url;
  // The sink holds a reference, so `writer` has to outlive the send call.
  request.body_sink = [&writer](std::string_view piece) { return writer.write(piece); };
  auto response = client.send(request);
  // Looked at before the response, so that a full disk is reported as such and not as a broken
  // transfer.
  if (writer.error) return failed(*writer.error);
  if (!response) return failed(response.error().message);
  // A body sent with an error status may already be in the file; it goes with the directory.
  if (response->status < 200 || response->status > 299)
    return failed("[root-update] Failed to download: " + status_text(response->status));
  // An empty body may never reach the sink, yet the caller is promised an image path that exists.
  if (!writer.opened) {
    if (auto created = writer.open(); !created) return failed(created.error().message);
  }
  // Closing can report a write error that the earlier writes did not, so success is claimed only
  // after it.
  if (auto closed = writer.fd.close(); !closed)
    return failed("cannot write " + writer.path.string() + ": " + closed.error().message);
  QLOG_INFO(kLogTarget, "[root-update] Downloaded to {}", writer.path.string());
  return DownloadedImage{directory, writer.path};
}

qor_common::Result<DownloadedImage> download_update_image(const std::string& url) {
  return download_update_image(url, DownloadEnv{});
}

}  // namespace libvexaloom::updater
