// Writer of the file jobs: {"t": variant name, "c": content}, the content a record with every
// member in declaration order, or for SendConfirm the byte string itself.
#include "ipc/fs_types.hpp"

#include "ipc/encode.hpp"

namespace libvexaloom::ipc::json_out {
void write(std::string& out, const FS& v) {
  ObjectWriter o(out);
  o.field("t", fs_name(v));
  std::visit(
      [&](const auto& job) {
        if constexpr (requires { job.value; })
          write(o.member("c"), job.value);  // SendConfirm: the byte string itself
        else
          write(o.member("c"), job);
      },
      v);
  o.close();
}

}  // namespace libvexaloom::ipc::json_out
