#pragma once
// What the tests of the WebRTC stack share: engine settings that keep candidates on 127.0.0.1, the
// names of this process's threads, and a channel waited open and detached on the I/O runtime.
#include <dirent.h>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "qor_common/testing/asio_run.hpp"
#include "qor_common/webrtc/stack.hpp"
#include "qor_common/webrtc/stream.hpp"

namespace qor_common::testing {

/// Settings whose address filter lets only 127.0.0.1 into candidates.
inline webrtc::EngineSettings loopback_settings() {
  webrtc::EngineSettings s;
  s.address_filter = [](const boost::asio::ip::address& a) { return a == boost::asio::ip::make_address("127.0.0.1"); };
  return s;
}

/// The names of this process's threads, as /proc lists them.
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  ::closedir(d);
  return names;
}

/// The channel once it has opened, detached (none, with a test failure, when either fails).
inline std::shared_ptr<webrtc::DetachedChannel> open_and_detach(const std::shared_ptr<webrtc::DataChannel>& ch) {
  auto opened = std::make_shared<std::atomic<bool>>(false);
  ch->on_open([opened] { opened->store(true); });
  EXPECT_TRUE(eventually([&] { return opened->load(); })) << ch->label();
  auto d = run_on(*webrtc::io_runtime(), ch->detach());
  EXPECT_TRUE(d) << ch->label();
  return d ? *d : nullptr;
}

}  // namespace qor_common::testing
