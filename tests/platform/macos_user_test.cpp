/*
 * Checks the lookup of user names by uid and the extraction of the console device's owner from ls
 * output. The lookup runs against the account database of the real machine, while ls is answered
 * by a scripted runner under a made-up root.
 */
#include "platform/macos/macos.hpp"

#include "support/scripted_command_runner.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include <string>
#include <vector>

namespace libvexaloom::platform::macos {
namespace {

TEST(UserName, NameOfUidOrUnknown) {
  EXPECT_EQ(user_name_for_uid(0), "root");
  // Searches upwards for a uid without an account, as a fixed number might be in use on some
  // machine.
  uid_t missing = 54321;
  while (::getpwuid(missing) != nullptr) ++missing;
  EXPECT_EQ(user_name_for_uid(missing), "unknown");
  passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(current_user_name(), self->pw_name);
}

TEST(ConsoleOwnerWords, ThirdWordOfTheFirstLineThatHasOne) {
  const Layout layout = Layout::rooted_at("/tmp/console_root");
  struct Case {
    const char* output;
    const char* expected;
  };
  // In "a b\r\nc d e\r\n" the first line has two words once the carriage return is dropped, so the
  // third word comes from the next line: e.
  const Case cases[] = {
      {"crw-------  1 501  0    0,   0 Dec 21 09:00 /dev/console\n", "501"},
      {"short line\ncrw--w----  1  alice  tty  0, 0 x\n", "alice"},
      {"a b\r\nc d e\r\n", "e"},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c d\n",
       "c"},                                             // no-break space and ideographic space split words
      {"a b \xFF\xFEz\n", "\xEF\xBF\xBD\xEF\xBF\xBDz"},  // invalid UTF-8 replaced
      {"one two\n\nthree\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ScriptedCommandRunner runner;
    runner.script("/tmp/console_root/bin/ls", CommandOutput{1, 0, c.output, "ignored"});
    EXPECT_EQ(console_owner_words("-n", runner, layout), c.expected) << c.output;
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The caller's flag comes first, then the console device under the layout's root.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", "/tmp/console_root/dev/console"}));
  }
  ScriptedCommandRunner broken;
  broken.script_failure("/tmp/console_root/bin/ls", "Permission denied");
  EXPECT_EQ(console_owner_words("-n", broken, layout), "");
}

}  // namespace
}  // namespace libvexaloom::platform::macos
