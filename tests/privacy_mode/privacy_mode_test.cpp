/*
 * Checks two layers: MacPrivacyMode, which keeps one owning connection id over a switch function,
 * and Registry, which builds the current implementation on first use from an option value and a
 * map of creators. Most tests hand in a scripted switch that logs its calls, so comparing the log
 * shows both what was called and in which order. One test puts a PrivacyUnit on fake macOS calls
 * behind the switch, to tie ownership to what the unit did. Destroying a mode also logs a
 * switch-off, so tests clear the log between steps and end scopes on purpose.
 */
#include "privacy_mode/privacy_mode.hpp"

#include "macos_api/testing/fake_api.hpp"
#include "macos_api/testing/main_queues.hpp"
#include "macos_api/testing/virtual_clock.hpp"
#include "privacy_mode/privacy_unit.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace libvexaloom::privacy_mode {
namespace {

/// The native switch as the implementation sees it: answers from a script (true once it runs
/// out) and records each call into `log` as "unit on|off KEY".
struct ScriptedUnit {
  // Borrowed, not owned; while it is null, calls are answered but not recorded.
  std::vector<std::string>* log = nullptr;
  // Taken from the front, one per call, whether the call is on or off. An answer that no call has
  // used waits for the next one, even if that comes from a destructor.
  std::deque<bool> answers;

  // The returned function holds `this`, so the unit must stay in place and outlive each mode built
  // on it. Functions for different keys share one log and one queue of answers.
  SetPrivacyMode for_key(std::string key) {
    return [this, key](bool on) {
      // Logged before the answer is chosen, so a call that answers false is in the log too.
      if (log) log->push_back(std::string(on ? "unit on " : "unit off ") + key);
      if (answers.empty()) return true;
      bool a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

// ---- the owner rules of the macOS implementation

enum class Op { turn_on, turn_off, check_on, check_off, clear };

// One row: the owner before, one operation, then the expected result, owner and switch calls.
// Owner 0 stands for nobody.
struct OwnerCase {
  const char* name;
  std::int32_t owner;  // made owner first (the unit answering true)
  Op op;
  std::int32_t conn_id;
  // Scripted for the operation alone. When the operation does not reach the unit, the destructor
  // takes this answer instead.
  bool unit_answer;
  std::string_view error;  // "" for success
  bool value;              // turn_on and check_on on success
  std::int32_t owner_after;
  // Calls made by the operation only; those of the setup and of the destructor are kept out.
  std::vector<std::string> unit_calls;
};

TEST(MacPrivacyModeOwner, RulesAndTheirExactTexts) {
  // Connection 0 is special in both directions. Turning on as 0 with no owner succeeds without a
  // unit call and leaves the owner at 0, while turning off as 0 gets past any owner: with owner 5
  // it logs "unit off k" and ends at 0. A failed switch leaves the owner as it was, and the check
  // operations touch neither owner nor unit.
  const std::vector<OwnerCase> cases = {
      {"on by 0 with nobody", 0, Op::turn_on, 0, true, "", true, 0, {}},
      {"on by 5 with nobody", 0, Op::turn_on, 5, true, "", true, 5, {"unit on k"}},
      {"on failing", 0, Op::turn_on, 5, false, kTurnOnError, false, 0, {"unit on k"}},
      {"on by the owner", 5, Op::turn_on, 5, true, "", true, 5, {}},
      {"on by another", 5, Op::turn_on, 6, true, kOccupiedError, false, 5, {}},
      {"on by 0 while owned", 5, Op::turn_on, 0, true, kOccupiedError, false, 5, {}},
      {"off by 0 while owned", 5, Op::turn_off, 0, true, "", false, 0, {"unit off k"}},
      {"off by the owner", 5, Op::turn_off, 5, true, "", false, 0, {"unit off k"}},
      {"off by another", 5, Op::turn_off, 6, true, kNotOwnerError, false, 5, {}},
      {"off while off", 0, Op::turn_off, 7, true, "", false, 0, {"unit off k"}},
      {"off failing", 5, Op::turn_off, 5, false, kTurnOffError, false, 5, {"unit off k"}},
      {"off failing while off", 0, Op::turn_off, 0, false, kTurnOffError, false, 0, {"unit off k"}},
      {"check on with nobody", 0, Op::check_on, 7, true, "", false, 0, {}},
      {"check on by the owner", 5, Op::check_on, 5, true, "", true, 5, {}},
      {"check on by another", 5, Op::check_on, 6, true, kOccupiedError, false, 5, {}},
      {"check on by 0 while owned", 5, Op::check_on, 0, true, kOccupiedError, false, 5, {}},
      {"check off with nobody", 0, Op::check_off, 7, true, "", false, 0, {}},
      {"check off by another", 5, Op::check_off, 6, true, kNotOwnerError, false, 5, {}},
      {"check off by 0 while owned", 5, Op::check_off, 0, true, "", false, 5, {}},
      {"check off by the owner", 5, Op::check_off, 5, true, "", false, 5, {}},
      {"clear ignores a failing unit", 5, Op::clear, 0, false, "", false, 0, {"unit off k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    ScriptedUnit unit{&log, {}};
    {
      MacPrivacyMode mode("k", unit.for_key("k"));
      if (c.owner != 0) {
        ASSERT_TRUE(mode.turn_on(c.owner).has_value());
      }
      ASSERT_EQ(mode.owner_conn_id(), c.owner);
      // Drops the setup's "unit on k", which would otherwise count as a call of the operation.
      log.clear();
      // Set only after the setup: a false queued earlier would be used up by the first turn_on,
      // and the row would never reach its starting owner.
      unit.answers = {c.unit_answer};

      std::string error;
      // turn_off, check_off and clear yield no bool, so this stays false and their rows expect
      // false.
      bool value = false;
      switch (c.op) {
        case Op::turn_on: {
          auto r = mode.turn_on(c.conn_id);
          if (r)
            value = *r;
          else
            error = r.error().message;
          break;
        }
        case Op::turn_off: {
          auto r = mode.turn_off(c.conn_id, PrivacyOff::off_by_peer);
          if (!r) error = r.error().message;
          break;
        }
        case Op::check_on: {
          auto r = mode.check_on_conn_id(c.conn_id);
          if (r)
            value = *r;
          else
            error = r.error().message;
          break;
        }
        case Op::check_off: {
          auto r = mode.check_off_conn_id(c.conn_id);
          if (!r) error = r.error().message;
          break;
        }
        case Op::clear:
          mode.clear();
          break;
      }
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(mode.owner_conn_id(), c.owner_after);
      EXPECT_EQ(log, c.unit_calls);
      // Emptied before the scope closes, so what the log holds afterwards comes from the
      // destructor alone.
      log.clear();
    }
    // Going, it switches off once whatever the unit answers and whoever owns it.
    EXPECT_EQ(log, std::vector<std::string>{"unit off k"});
  }
}

TEST(MacPrivacyModeOwner, CreationSwitchesNothingAndTheOtherSlotsAreFixed) {
  std::vector<std::string> log;
  ScriptedUnit unit{&log, {}};
  std::string key = "privacy_mode_impl_macos";
  // The mode's key and the "k" logged by its switch differ on purpose: impl_key() must answer the
  // first, and the log shows the second.
  auto mode = std::make_unique<MacPrivacyMode>(key, unit.for_key("k"));
  // Changing the caller's string would show through if the mode kept a view of it and not a copy.
  key.assign("changed");
  EXPECT_EQ(mode->impl_key(), "privacy_mode_impl_macos");
  EXPECT_TRUE(mode->init().has_value());
  EXPECT_FALSE(mode->query_flag());
  EXPECT_EQ(mode->owner_conn_id(), 0);
  EXPECT_TRUE(log.empty());
  // A refused switch-off during destruction is neither retried nor reported; the log still gets
  // exactly one line.
  unit.answers = {false};
  mode.reset();
  EXPECT_EQ(log, std::vector<std::string>{"unit off k"});
}

TEST(MacPrivacyModeOverTheUnit, OwnerFollowsWhatTheUnitReallyDid) {
  macos_api::testing::VirtualClock clock;
  macos_api::testing::FakeApi fake{clock};
  macos_api::testing::ManualMainQueue queue{clock};
  ::privacy_mode::PrivacyUnit unit{fake, queue};
  fake.add_display({1, "UUID-A", 4, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}});
  {
    // The mode lives in an inner scope and refers to `unit`, so its destructor runs while the unit
    // can still be switched and examined.
    MacPrivacyMode mode(std::string(kMacImplKey), [&unit](bool on) { return unit.set_privacy_mode(on); });

    // With the tap refused the unit answers false, and the mode must then record no owner. That is
    // what lets connection 5 try again below.
    fake.set_event_tap_creation_fails(true);
    auto r = mode.turn_on(5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kTurnOnError);
    EXPECT_EQ(mode.owner_conn_id(), 0);
    EXPECT_FALSE(unit.state().active);

    fake.set_event_tap_creation_fails(false);
    r = mode.turn_on(5);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(mode.owner_conn_id(), 5);
    EXPECT_TRUE(unit.state().active);
    EXPECT_TRUE(fake.tap_installed());

    // Connection 6 is refused by the owner rule before the switch is called, so the unit stays
    // active.
    EXPECT_FALSE(mode.turn_off(6, PrivacyOff::off_by_peer).has_value());
    EXPECT_TRUE(unit.state().active);
  }
  // Going, it switched the unit off: the tap and the callback are gone, nothing is left held.
  queue.run_pending();
  EXPECT_FALSE(unit.state().active);
  EXPECT_FALSE(fake.tap_installed());
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
  EXPECT_EQ(fake.live_handles(), 0u);
}

// ---- the registry and its current implementation

/// A registry over a scripted unit: the option reader answers `option` and records the read, the
/// creators are the macOS key and "other", each created object keeps its own log line.
class RegistryTest : public ::testing::Test {
 protected:
  // Building a registry logs nothing; both functions run at its first use. They capture the
  // fixture, so the registry must not outlive it. Without factories the creator map is empty.
  std::unique_ptr<Registry> make(std::string option, bool with_factories = true) {
    return std::make_unique<Registry>(
        [this, option](std::string_view key) {
          log.push_back("read " + std::string(key));
          return option;
        },
        [this, with_factories] {
          log.push_back("creators");
          ImplCreators creators;
          if (!with_factories) return creators;
          // Both keys build the same class, so only the key in the log lines tells the
          // implementations apart.
          for (std::string key : {std::string(kMacImplKey), std::string("other")}) {
            creators.emplace(key, [this](std::string_view k) -> std::unique_ptr<PrivacyModeImpl> {
              log.push_back("create " + std::string(k));
              auto mode = std::make_unique<MacPrivacyMode>(std::string(k), unit.for_key(std::string(k)));
              // A plain pointer to the newest mode, which the caller of the creator owns; it
              // dangles once that mode is destroyed.
              last = mode.get();
              return mode;
            });
          }
          return creators;
        });
  }

  // Hands over the lines and leaves the log empty, so each check sees only what happened since the
  // previous take.
  std::vector<std::string> take_log() { return std::exchange(log, {}); }

  std::vector<std::string> log;
  ScriptedUnit unit{&log, {}};
  MacPrivacyMode* last = nullptr;
};

const std::string kMac(kMacImplKey);

TEST_F(RegistryTest, FirstUseReadsTheOptionThenMakesTheCreatorsThenTheMacImplementation) {
  for (const char* first : {"turn_off_current", "switch_impl same", "switch_impl unknown"}) {
    SCOPED_TRACE(first);
    auto registry = make("");
    const std::string call = first;
    if (call == "turn_off_current") {
      // The answer has two layers: the outer one is empty when there is no current implementation,
      // the inner one is that implementation's own success or error.
      auto r = registry->turn_off_current(0, PrivacyOff::off_by_peer);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->has_value());
      EXPECT_EQ(take_log(), (std::vector<std::string>{"read privacy-mode-impl-key", "creators", "create " + kMac,
                                                      "unit off " + kMac}));
    } else {
      // Neither key leads to a switch here: the first use creates the macOS implementation, and
      // the request then finds the same key or no creator.
      registry->switch_impl(call == "switch_impl same" ? kMac : "unknown");
      EXPECT_EQ(take_log(), (std::vector<std::string>{"read privacy-mode-impl-key", "creators", "create " + kMac}));
    }
    // Created once: later calls read nothing and create nothing.
    EXPECT_EQ(registry->current_impl_key(), kMac);
    ASSERT_TRUE(registry->turn_off_current(0, PrivacyOff::off_by_peer).has_value());
    EXPECT_EQ(take_log(), std::vector<std::string>{"unit off " + kMac});
    // Destroying the registry destroys its mode, which logs a switch-off; the log is cleared so
    // the next round starts empty.
    registry.reset();
    log.clear();
  }
}

TEST_F(RegistryTest, AnyOptionValueButTheMacKeyFallsBackToIt) {
  // "other" is registered here and still not taken: only the macOS key is read from the option.
  for (const std::string& option : std::vector<std::string>{std::string(""), std::string("x"), std::string("other"),
                                                            kMac + " ", std::string("PRIVACY_MODE_IMPL_MACOS"), kMac}) {
    auto registry = make(option);
    // All six values must give the same key and the same three log lines, so a creator run for
    // another key would show up as an extra or different line.
    EXPECT_EQ(registry->current_impl_key(), kMac) << option;
    EXPECT_EQ(take_log(), (std::vector<std::string>{"read privacy-mode-impl-key", "creators", "create " + kMac}))
        << option;
    registry.reset();
    log.clear();
  }
}

TEST_F(RegistryTest, NoFactoryForTheKeyLeavesNothingCurrent) {
  auto registry = make("", false);
  EXPECT_FALSE(registry->turn_off_current(0, PrivacyOff::off_by_peer).has_value());
  registry->switch_impl("other");
  EXPECT_EQ(registry->current_impl_key(), "");
  // Three calls were made but the log has one read and one "creators": the first use is not
  // repeated, even though it produced no implementation.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"read privacy-mode-impl-key", "creators"}));
}

TEST_F(RegistryTest, TurnOffCurrentAnswersTheImplementationsOutcome) {
  auto registry = make("");
  // This call also forces the creation, so `last` is set before the next line uses it.
  ASSERT_EQ(registry->current_impl_key(), kMac);
  // Turned on directly at the mode, which makes connection 5 the owner without going through the
  // registry.
  ASSERT_TRUE(last->turn_on(5).has_value());
  take_log();

  auto r = registry->turn_off_current(6, PrivacyOff::off_by_peer);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().message, kNotOwnerError);
  EXPECT_TRUE(take_log().empty());

  // Connection 0 passes the owner rule, so the one false answer comes back as kTurnOffError and 5
  // stays owner. The script is then empty and answers true, so the same call repeated below
  // succeeds.
  unit.answers = {false};
  r = registry->turn_off_current(0, PrivacyOff::off_by_peer);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().message, kTurnOffError);
  EXPECT_EQ(last->owner_conn_id(), 5);

  r = registry->turn_off_current(0, PrivacyOff::off_by_peer);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(last->owner_conn_id(), 0);
}

TEST_F(RegistryTest, SwitchingToTheSameOrAnUnknownKeyTouchesNothing) {
  auto registry = make("");
  ASSERT_EQ(registry->current_impl_key(), kMac);
  MacPrivacyMode* first = last;
  ASSERT_TRUE(first->turn_on(5).has_value());
  take_log();
  for (const std::string& key :
       std::vector<std::string>{kMac, std::string("unknown"), std::string(""), kMac.substr(0, 22)}) {
    registry->switch_impl(key);
    // `last` changes only when a creator runs, so an equal pointer shows that nothing was built
    // and that `first` is still the current object.
    EXPECT_EQ(last, first) << key;
    EXPECT_EQ(first->owner_conn_id(), 5) << key;
    EXPECT_EQ(registry->current_impl_key(), kMac) << key;
  }
  EXPECT_TRUE(take_log().empty());  // no creation and no call into the unit
}

TEST_F(RegistryTest, SwitchingToAnotherKeyCreatesTheNewOneThenSwitchesTheOldOneOffOnce) {
  auto registry = make("");
  ASSERT_EQ(registry->current_impl_key(), kMac);
  ASSERT_TRUE(last->turn_on(5).has_value());
  take_log();

  unit.answers = {false};  // the old one's answer is ignored
  registry->switch_impl("other");
  // The order matters: the new implementation exists before the old one goes. A single "unit off"
  // line also rules out an explicit clear() followed by the destructor, which would log two.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"create other", "unit off " + kMac}));
  EXPECT_EQ(registry->current_impl_key(), "other");

  // The new one starts with nobody owning privacy mode.
  EXPECT_EQ(last->owner_conn_id(), 0);
  // With no owner any connection may switch off, and the call still reaches the unit.
  auto r = registry->turn_off_current(6, PrivacyOff::off_by_peer);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(take_log(), std::vector<std::string>{"unit off other"});

  registry->switch_impl("other");
  EXPECT_TRUE(take_log().empty());
  registry->switch_impl(kMac);
  // Going back builds a new macOS object; the one used earlier was not kept.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"create " + kMac, "unit off other"}));
}

}  // namespace
}  // namespace libvexaloom::privacy_mode
