#include "ui_interface/ui_interface.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace libvexaloom::ui_interface {
namespace {

TEST(PublicServerHost, TheDomainAndNamesUnderItInAnyWrittenForm) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"vexaloom.net", true},
      {"rs-ny.vexaloom.net", true},
      {"rs-ny.vexaloom.net.", true},
      {"rs-ny.vexaloom.net:21116", true},
      {"https://rs-ny.vexaloom.net:21114/api", true},
      {"http://vexaloom.net./", true},
      {"RS.Vexaloom.NET", true},
      {"evilvexaloom.net", false},  // ends with the text, not under the domain
      {"vexaloom.net.example.org", false},
      {"rs.example.org", false},
      {"198.51.100.7:21116", false},
      {"", false},
      {"http://", false},
  };
  for (const auto& [address, want] : rows) EXPECT_EQ(is_public_server_host(address), want) << address;
}

}  // namespace
}  // namespace libvexaloom::ui_interface
