#include "platform/layout.hpp"

#include <cassert>

namespace libvexaloom::platform {

const Layout& Layout::system() {
  // Never destroyed: other threads may still build paths while the process exits.
  static const Layout* layout = new Layout(std::string());
  return *layout;
}

Layout Layout::rooted_at(std::filesystem::path root) {
  assert(root.is_absolute());
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") text.clear();
  return Layout(std::move(text));
}

std::filesystem::path Layout::path(std::string_view absolute) const {
  assert(!absolute.empty() && absolute.front() == '/');
  std::string out = root_;
  out.append(absolute);
  return out;
}

}  // namespace libvexaloom::platform
