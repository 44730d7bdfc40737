/*
 * Gives a test a fixed machine identity, made of one uid and one link address, and a freshly reset
 * Config. TearDown undoes this in turn.
 */
#include "qor_common/testing/secrets_env.hpp"

#include "qor_common/config/link_address.hpp"
#include "qor_common/machine_uid.hpp"

#include <chrono>
#include <vector>

namespace qor_common::testing {

void SecretsEnv::SetUp() {
  machine_uid::testing::set_query(machine_uid::testing::fixed(kTestUid));
  // One millisecond instead of the 50 that TearDown sets keeps repeated attempts short.
  machine_uid::testing::set_retry_pause(std::chrono::milliseconds(1));
  machine_uid::testing::reset();
  config::link_address::testing::set_source([]() -> Result<std::vector<config::link_address::Entry>> {
    return std::vector<config::link_address::Entry>{{"en0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}};
  });
  config::Config::reset_for_testing();
}

void SecretsEnv::TearDown() {
  // Comes first, while the fixed sources are still installed, because threads that are still
  // running could otherwise meet them half replaced.
  config::Config::reset_for_testing();  // also waits for key-pair store threads
  machine_uid::testing::reset();
  machine_uid::testing::set_query(nullptr);
  machine_uid::testing::set_user_name("");
  machine_uid::testing::set_retry_pause(std::chrono::milliseconds(50));
  config::link_address::testing::set_source(nullptr);
  config::link_address::testing::set_host_name_source(nullptr);
}

void SecretsEnv::use_uid(std::string uid) {
  machine_uid::testing::set_query(machine_uid::testing::fixed(std::move(uid)));
  machine_uid::testing::reset();
}

}  // namespace qor_common::testing
