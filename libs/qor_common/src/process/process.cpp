/*
 * Prepares everything posix_spawn needs in the constructor, so that start only checks the saved
 * error and makes the call. The strings, the pointer arrays and the spawn settings belong to the
 * object and must stay unchanged while start can be called. A failure during preparation is kept
 * and returned by start.
 */
#include "qor_common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace qor_common::process {

struct PreparedSpawn::Posix {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Posix() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Posix() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

namespace {

int set_stream(posix_spawn_file_actions_t& actions, int target, const Stream& s) {
  switch (s.kind) {
    case Stream::Kind::inherit:
      return 0;
    case Stream::Kind::null_device:
      // Standard input is opened for reading, the other two for writing.
      return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stream::Kind::descriptor:
      return posix_spawn_file_actions_adddup2(&actions, s.fd, target);
  }
  return 0;
}

int prepare_attributes(posix_spawnattr_t& attr, bool new_group) {
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default action. The
  // signal mask is inherited as well and is therefore emptied.
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child the leader of a new group whose number is its own process ID.
  if (rc == 0 && new_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  return rc;
}

}  // namespace

PreparedSpawn::PreparedSpawn(const std::string& program, const std::vector<std::string>& args,
                             const SpawnOptions& options)
    : posix_(std::make_unique<Posix>()), program_(program) {
  strings_.reserve(args.size() + (options.environment ? options.environment->size() : 0));
  strings_.insert(strings_.end(), args.begin(), args.end());
  if (options.environment) strings_.insert(strings_.end(), options.environment->begin(), options.environment->end());
  // Pointers are taken only after the last insertion, since a growing vector would move the
  // strings and leave the pointers dangling.
  argv_.push_back(program_.data());
  for (std::size_t i = 0; i < args.size(); ++i) argv_.push_back(strings_[i].data());
  argv_.push_back(nullptr);
  if (options.environment) {
    for (std::size_t i = args.size(); i < strings_.size(); ++i) envp_.push_back(strings_[i].data());
    // An environment that was given but is empty still gets this null entry, which lets start tell
    // it from one not given and avoid passing on the parent's.
    envp_.push_back(nullptr);
  }
  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target)
    rc = set_stream(posix_->actions, target, options.streams[static_cast<std::size_t>(target)]);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Actions run in the order they were added, so descriptors above 2 are closed only after the
  // streams have been duplicated from them.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&posix_->actions, 3);
#endif
  if (rc == 0) rc = prepare_attributes(posix_->attr, options.new_process_group);
  error_ = rc;
}

// Defined here because destroying the unique_ptr needs the complete Posix type.
PreparedSpawn::~PreparedSpawn() = default;

// Returns 0 or an error number. The program path is used as given, without a search through PATH.
int PreparedSpawn::start(pid_t& pid) const {
  if (error_ != 0) return error_;
  return ::posix_spawn(&pid, program_.c_str(), &posix_->actions, &posix_->attr, argv_.data(),
                       envp_.empty() ? environ : envp_.data());
}

}  // namespace qor_common::process
