// Writers of the nested payload types that are still placeholders in ipc/data.hpp. Each writes
// null until its type and writer are completed in their own files; remove an entry here when its
// real writer lands.
#include "ipc/encode.hpp"

namespace libvexaloom::ipc::json_out {

void write(std::string& out, const FS&) { out.append("null"); }
void write(std::string& out, const DataKeyboard&) { out.append("null"); }
void write(std::string& out, const DataKeyboardResponse&) { out.append("null"); }
void write(std::string& out, const DataMouse&) { out.append("null"); }
void write(std::string& out, const DataControl&) { out.append("null"); }
void write(std::string& out, const DataPortableService&) { out.append("null"); }
void write(std::string& out, const PrivacyModeState&) { out.append("null"); }
void write(std::string& out, const SwitchSidesUuidMode&) { out.append("null"); }
void write(std::string& out, const CustomEvent&) { out.append("null"); }

}  // namespace libvexaloom::ipc::json_out
