/*
 * Gives the program's start arguments, and a process control that ends the process through
 * std::exit and starts programs through the system command runner. Both objects are made on first
 * use and not deleted, so references to them stay valid while static destructors run.
 */
#include "platform/process.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace libvexaloom::platform {
namespace {

class System final : public ProcessControl {
 public:
  void terminate_app() override {}
  void exit_process(int status) override { std::exit(status); }
  CommandRunner& command_runner() override { return system_command_runner(); }
};

}  // namespace

const std::vector<std::string>& process_arguments() {
  static const auto* a = [] {
    auto* p = new std::vector<std::string>();
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    while (start < all.size()) {
      // Each argument ends in a NUL: "a\0\0b\0" gives "a", "" and "b", and the closing NUL adds no
      // empty entry.
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      p->push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return p;
  }();
  return *a;
}

ProcessControl& system_process_control() {
  static auto* s = new System();
  return *s;
}

}  // namespace libvexaloom::platform
