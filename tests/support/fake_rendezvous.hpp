#pragma once
// One run of tests/common/fake_rendezvous.py: a loopback rendezvous server for one client that
// does the server side of the signed key exchange (and, in its "proxy..." scenarios, answers one
// TcpProxyRequest). The destructor waits for the program to exit.
#include <cstdio>
#include <string>

namespace vexaloom::testing {

/// True when python3 with the nacl bindings is there to run the server.
bool have_fake_rendezvous();

class FakeRendezvous {
 public:
  explicit FakeRendezvous(const std::string& scenario);
  ~FakeRendezvous();
  FakeRendezvous(const FakeRendezvous&) = delete;
  FakeRendezvous& operator=(const FakeRendezvous&) = delete;

  int port() const { return port_; }
  /// "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// The server's long-term public key in Base64.
  const std::string& key() const { return key_; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  std::string key_;
};

}  // namespace vexaloom::testing
