#include "platform/process.hpp"

#include <fstream>
#include <iterator>

namespace libvexaloom::platform {

const std::vector<std::string>& process_arguments() {
  static const auto* a = [] {
    auto* p = new std::vector<std::string>();
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      p->push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return p;
  }();
  return *a;
}

}  // namespace libvexaloom::platform
