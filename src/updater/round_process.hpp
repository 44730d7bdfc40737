#pragma once
// The locked steps of an update round in a short-lived child process: the service's own executable
// started with "--update-round". What the round's transfers page in (the HTTP and TLS libraries'
// code) and set up once (their global state, the trust stores) ends with the child, so the service
// does not keep it between rounds. The child hands back over its standard output, one line each,
// its log records, which the service writes as its own, and then the round's outcome:
//   log <level 1-5> <source line> <target> <source file> <message>
//   wait <seconds>
//   failed <message>
// the fields separated by a tab, with "\", tab and newline inside a field written "\\", "\t" and
// "\n". Module libvexaloom::updater.
#include "qor_common/log.hpp"
#include "qor_common/result.hpp"
#include "updater/scheduler.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace libvexaloom::updater {

/// The first argument that makes the service executable the round's child.
inline constexpr std::string_view kUpdateRoundArgument = "--update-round";

/// How long the child may run before it is killed: the version check gives up within a minute, but
/// the download has no limit on the whole transfer (only on a stall), so this leaves a slow link
/// hours for the image.
inline constexpr std::chrono::seconds kRoundProcessLimit{4 * 3600};

/// The child to start for a round.
struct RoundProcess {
  /// The program started (and its argv[0]); an error fails the round.
  std::function<qor_common::Result<std::string>()> program;
  std::vector<std::string> args;
  std::chrono::milliseconds limit = kRoundProcessLimit;
};

/// A SchedulerEnv::run_locked_round that starts the child (standard input on the null device,
/// standard error and the process group this process's, so that whatever stops the service stops
/// the round with it, as when the round ran in the service), writes the records it hands back
/// through this process's logger as they arrive, and gives its outcome once it has exited with
/// status 0. A child that cannot start, ends without an outcome or otherwise, writes a line that
/// does not read, or runs past the limit is a failed round whose message says which; a child
/// still running then is killed, and the child is always reaped.
std::function<qor_common::Result<std::chrono::seconds>()> round_in_child(RoundProcess process);

/// The child's side: takes its standard output as the channel (and puts the null device in its
/// place, so nothing the round starts writes into it), hands back every record that passes
/// `filter`, runs locked_round(env) and writes its outcome. Returns the exit status: 0 once the
/// outcome was written.
int update_round_role(const SchedulerEnv& env, qor_common::log::Filter filter);

}  // namespace libvexaloom::updater
