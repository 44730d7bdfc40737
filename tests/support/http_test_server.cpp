/*
 * Makes short-lived certificates with the openssl tool and runs a Python server as a child
 * process, with which it shares files in one temporary directory. The constructor hands over the
 * paths and waits for the port file. After that set_reply writes the next answer as the files
 * "status" and "body", and requests reads the log back, so neither needs a connection to the
 * server.
 */
#include "support/http_test_server.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "qor_common/json.hpp"
#include "qor_common/testing/run_program.hpp"
#include "qor_common/testing/source_dir.hpp"

namespace vexaloom::testing {

namespace fs = std::filesystem;

namespace {
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// -nodes leaves the private key unencrypted, so openssl never stops to ask for a passphrase.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
constexpr const char* kSan = "subjectAltName=DNS:localhost,IP:127.0.0.1";
}  // namespace

TestPki::TestPki() = default;

// Runs the tool to its end with empty input. An empty result means that it was not started; a
// non-zero exit code puts its error output into the exception.
void TestPki::openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{qor_common::testing::kOpenssl};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = qor_common::testing::run_program(argv, "");
  if (!out || out->exit_code != 0) throw std::runtime_error("openssl failed: " + (out ? out->err : "not started"));
}

// Takes three runs that build on each other: the CA, then the server's key and signing request,
// then the CA's signature on that request. The paths come from the name: "platform" gives
// platform-ca.pem, platform.pem and platform.key, so a second call with the same name writes to
// the same paths.
TestCertificate TestPki::issued_by_new_ca(const std::string& name) {
  const fs::path d = dir();
  const auto ca = (d / (name + "-ca.pem")).string(), ca_key = (d / (name + "-ca.key")).string();
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kEcKey.begin(), kEcKey.end());
  args.insert(args.end(), {"-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=" + name + " test CA", "-addext",
                           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(args);
  TestCertificate c{d / (name + ".pem"), d / (name + ".key"), ca};
  const auto csr = (d / (name + ".csr")).string();
  args = {"req"};
  args.insert(args.end(), kEcKey.begin(), kEcKey.end());
  args.insert(args.end(), {"-keyout", c.key.string(), "-out", csr, "-subj", "/CN=localhost"});
  openssl(args);
  const auto ext = d / (name + ".ext");
  // The signing step takes the certificate's extensions from this file; without it the certificate
  // would carry no names for a client to match. The temporary stream closes at the end of the
  // statement, so the text is on disk before openssl reads it.
  std::ofstream(ext) << kSan << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", c.cert.string(), "-days",
           "2", "-extfile", ext.string()});
  return c;
}

TestCertificate TestPki::self_signed(const std::string& name) {
  const fs::path d = dir();
  // The certificate is its own trust anchor, so cert and trust are the same path.
  TestCertificate c{d / (name + ".pem"), d / (name + ".key"), d / (name + ".pem")};
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kEcKey.begin(), kEcKey.end());
  args.insert(args.end(), {"-keyout", c.key.string(), "-out", c.cert.string(), "-days", "2", "-subj", "/CN=localhost",
                           "-addext", kSan});
  openssl(args);
  return c;
}

std::optional<std::string> SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Equal lengths keep name[i] in range below. The comparison ignores case, so "content-type"
    // finds "Content-Type", and of repeated headers the first one wins.
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size(); ++i) same = same && std::tolower(k[i]) == std::tolower(name[i]);
    if (same) return v;
  }
  return std::nullopt;
}

TestHttpServer::TestHttpServer(const std::optional<TestCertificate>& cert) : tls_(cert.has_value()) {
  const fs::path d = dir_.path();
  const auto script = fs::path(qor_common::testing::source_dir()) / "tests/qors_http/http_test_server.py";
  std::vector<std::string> args{script.string(), "--port-file", (d / "port").string(), "--log", (d / "log").string(),
                                "--reply-dir",   d.string()};
  if (cert) args.insert(args.end(), {"--cert", cert->cert.string(), "--key", cert->key.string()});
  // Opening the log this way empties it, so it has to happen before the server starts and can
  // write to it.
  std::ofstream(d / "log").flush();
  if (!process_.start("/usr/bin/python3", args, d / "server.out")) throw std::runtime_error("python3 did not start");
  // The port file is the sign that the server is up. 1000 polls of 10 ms give it about ten
  // seconds; after that the server's own output goes into the exception.
  for (int i = 0; i < 1000 && !fs::exists(d / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(d / "port")) throw std::runtime_error("test server did not start: " + read_file(d / "server.out"));
  port_ = static_cast<std::uint16_t>(std::stoi(read_file(d / "port")));
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
}

void TestHttpServer::set_reply(int status, const std::string& body) const {
  // Status and body are two separate writes, so a reply should be set before the request that is
  // to receive it is sent.
  std::ofstream(dir_.path() / "status") << status;
  std::ofstream(dir_.path() / "body", std::ios::binary) << body;
}

std::vector<SeenRequest> TestHttpServer::requests() const {
  std::vector<SeenRequest> out;
  std::ifstream in(dir_.path() / "log");
  std::string line;
  while (std::getline(in, line)) {
    auto v = qor_common::json::parse(line);
    // A line that does not parse is skipped rather than failing the whole read.
    if (!v) continue;
    SeenRequest r;
    // A missing member, or one that is not a string, becomes an empty string.
    auto text = [&](const qor_common::json::Value* m) { return m && m->as_string() ? *m->as_string() : std::string(); };
    r.method = text(v->find("method"));
    r.path = text(v->find("path"));
    r.body = text(v->find("body"));
    // Only two-element arrays count as headers; their order and any repeats are kept.
    if (const auto* hs = v->find("headers"); hs && hs->as_array())
      for (const auto& h : *hs->as_array())
        if (const auto* pair = h.as_array(); pair && pair->size() == 2)
          r.headers.emplace_back(text(&(*pair)[0]), text(&(*pair)[1]));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vexaloom::testing
