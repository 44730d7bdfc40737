// The test binary's entry. Started with "--check-hwcodec-config" it is the child of a check run
// instead, doing what ZORLAP_CHECK_CHILD says:
//   "exit <code> <ms>"      exit with code after ms milliseconds
//   "after <path> <mode>"   wait until path exists, then do what mode says
//   "hang"                  never end on its own
//   "crash <signal>"        end by the signal (without a core file)
//   "fds <path>"            write "<fd> <target>" lines for its open descriptors to path, exit 0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

int child_role() {
  const char* what = std::getenv("ZORLAP_CHECK_CHILD");
  std::istringstream words(what ? what : "");
  std::string mode;
  words >> mode;
  while (mode == "after") {
    std::string path;
    words >> path >> mode;
    while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (mode == "exit") {
    int code = 0, ms = 0;
    words >> code >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return code;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "crash") {
    int sig = 0;
    words >> sig;
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 99;
  }
  if (mode == "fds") {
    std::string path;
    words >> path;
    std::string lines;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 98;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      std::error_code ec;
      lines += name + " " + std::filesystem::read_symlink("/proc/self/fd/" + name, ec).string() + "\n";
    }
    ::closedir(dir);
    std::ofstream(path) << lines;
    return 0;
  }
  return 97;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--check-hwcodec-config") return child_role();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
