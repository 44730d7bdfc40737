/*
 * Opens the listening Unix socket of an IPC postfix in a directory that it first checks and, where
 * needed, repairs. new_listener drives the work: it derives the paths, prepares the directory,
 * probes for a running server, clears stale entries, binds, sets the socket mode and records the
 * pid. That order matters, because entries may go only after the probe found no server, and the
 * bind needs the name free. The directory's state when found decides whether the probe is skipped
 * and how thoroughly old entries are cleared. A replaceable process-wide layout, guarded by a
 * mutex, can move every path under another root.
 */
#include "ipc/ipc_fs/socket_dir.hpp"

#include "ipc/ipc_auth/auth.hpp"
#include "ipc/connection.hpp"
#include "platform/peer.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace libvexaloom::ipc {

namespace {

// Log target for starting the server and its failures; messages about directory and entry handling
// go to kLogTarget instead.
constexpr std::string_view kIpcTarget = "libvexaloom::ipc";

// The process-wide layout override. An empty optional means that the system layout applies; the
// mutex guards every read and write of it.
struct LayoutCell {
  std::mutex mutex;
  std::optional<platform::Layout> layout;
};

LayoutCell& layout_cell() {
  // Allocated once and never destroyed, so code that still runs during static destruction finds a
  // valid mutex.
  static auto* cell = new LayoutCell();
  return *cell;
}

std::string errno_text(int e) { return qor_common::fs::errno_text(e); }

std::string errno_detail(int e) { return qor_common::fs::errno_detail(e); }

}  // namespace

platform::Layout layout() {
  auto& cell = layout_cell();
  // The layout is returned by value, so the caller goes on using its copy without the lock while
  // set_layout replaces the stored one.
  std::lock_guard lock(cell.mutex);
  return cell.layout ? *cell.layout : platform::system_layout();
}

// Affects later calls of layout() only; a path already computed from the former layout stays as it
// is.
void set_layout(platform::Layout l) {
  auto& cell = layout_cell();
  std::lock_guard lock(cell.mutex);
  cell.layout = std::move(l);
}

std::string socket_path(std::string_view postfix) {
  // The configuration names the path on the real system; a test layout moves it under its root.
  std::string path = qor_common::config::Config::ipc_path(postfix);
  const platform::Layout l = layout();
  // Only an absolute path is moved under a non-empty root; a relative one is returned as
  // configured.
  if (!l.root().empty() && path.starts_with("/")) path = l.path(path).string();
  return path;
}

std::string console_path() { return layout().dev_console().string(); }

namespace ipc_fs {
namespace {

using platform::UniqueFd;
using qor_common::fail;
using qor_common::Result;
using qor_common::Status;

// The names new_listener works with, all cut from the socket path. For "/run/a/ipc_x" the
// directory is "/run/a", the entry "ipc_x" and the pid file "/run/a/ipc_x.pid".
struct Paths {
  std::string socket;
  std::string dir;
  std::string entry;
  std::string pid_file;
};

// Fails when the last component is a link or no directory; links in earlier components are still
// followed. On failure errno is left for the caller, which tells a missing directory (ENOENT) from
// other errors.
UniqueFd open_dir_nofollow(const std::string& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct DirState {
  // Set when owner or mode had to be changed. Either flag makes new_listener scrub the socket and
  // pid file entries if no server answers.
  bool repaired = false;
  bool untrusted = false;  // re-owned, or writable by group or others when found
};

// Creates or repairs the directory; every check and change after the open goes through its
// descriptor, so a name swapped for a link in between is never followed.
Result<DirState> prepare_directory(const Paths& p, std::string_view postfix, bool is_protected) {
  // 0711 lets other users reach a protected socket by name without listing the directory; 0700
  // keeps everyone but the owner out.
  const mode_t want_mode = is_protected ? 0711 : 0700;
  const uid_t euid = ::geteuid();
  DirState state;

  UniqueFd fd = open_dir_nofollow(p.dir);
  if (!fd && errno == ENOENT) {
    // EEXIST is no failure: another process may have made the directory since the open, and the
    // second open and the checks below judge whatever is there now.
    if (::mkdir(p.dir.c_str(), want_mode) != 0 && errno != EEXIST) {
      return fail(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}", postfix, p.dir,
                              errno_text(errno)));
    }
    fd = open_dir_nofollow(p.dir);
  }
  if (!fd) {
    return fail(fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}", postfix, p.dir,
                            errno_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(
        fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, p.dir, errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return fail(fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, p.dir));
  // Must be read before fchmod changes the mode, or the evidence would be gone. 0777 & 022 is 022,
  // so untrusted; 0755 & 022 is 0.
  if ((st.st_mode & 022) != 0) state.untrusted = true;

  // Only root can take over a directory from another owner, and does so only for protected
  // postfixes. The group stays unchanged, as -1 asks. If the chown fails, the owner check further
  // down refuses the directory.
  if (euid == 0 && st.st_uid != 0 && is_protected) {
    const int rc = ::fchown(fd.get(), 0, static_cast<gid_t>(-1));
    if (rc != 0) {
      const int e = errno;
      QLOG_WARN(kLogTarget, "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}",
                p.dir, postfix, euid, rc, errno_detail(e));
    } else {
      state.untrusted = true;
      // The owner check below looks at `st`, so it has to be read again after the chown. If this
      // read fails, the old owner remains in `st` and the directory is refused.
      struct stat again {};
      if (::fstat(fd.get(), &again) == 0) {
        st = again;
        state.repaired = true;
      }
    }
  }
  if (st.st_uid != euid) {
    return fail(fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}", postfix, euid,
                            st.st_uid, p.dir));
  }
  // Compares the special bits too, so 01777 differs from 0711 although group and others can be cut
  // down separately. A fresh directory can also land here: under umask 077, mkdir with 0711 yields
  // 0700, which is then corrected and counted as repaired.
  if ((st.st_mode & 07777) != want_mode) {
    if (::fchmod(fd.get(), want_mode) != 0) {
      return fail(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}", postfix, p.dir,
                              errno_text(errno)));
    }
    state.repaired = true;
  }
  return state;
}

// The pid recorded by an earlier server; 0 when none can be read.
std::uint32_t read_pid_file(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO placed under this name; the regular-file
  // check then turns it down.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char buf[64];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 1) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // from_chars accepts no leading plus, so one is dropped here: "+42\n" gives 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be a number that fits 32 bits. "12a" stops before the end and "4294967296"
  // is out of range, so both give 0, as does a file of spaces only.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return pid;
}

// Removes just the socket entry, by descriptor. A missing directory or entry counts as success,
// since nothing is then in the way of the bind.
Status remove_stale_socket(const Paths& p) {
  if (p.entry.empty()) return fail("invalid ipc path: " + p.socket);
  UniqueFd fd = open_dir_nofollow(p.dir);
  if (!fd) {
    if (errno == ENOENT) return {};
    return fail(
        fmt::format("failed to open ipc parent dir for stale socket cleanup (no-follow): path={}, parent={}, err={}",
                    p.socket, p.dir, errno_text(errno)));
  }
  return remove_stale_parent_entry(fd.get(), p.dir, p.entry);
}

// Removes a directory entry with everything under it, through descriptors only: no link is
// followed and nothing outside the entry is touched (qor_common::fs::empty_directory_at).
Status remove_stale_parent_tree(int dir_fd, const std::string& dir, const std::string& name) {
  const auto failed = [&](const std::string& err) {
    return fail(fmt::format("failed to remove preexisting ipc parent dir tree by fd: parent={}, entry={}, err={}", dir,
                            name, err));
  };
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failed(errno_text(errno));
  }
  // Anything but a directory has nothing beneath it and is unlinked directly; a link is removed
  // itself, not its target.
  if (!S_ISDIR(st.st_mode)) return remove_stale_parent_entry(dir_fd, dir, name);

  // unlinkat removes a directory only when it is empty, so the contents have to go first.
  if (auto emptied = qor_common::fs::empty_directory_at(dir_fd, name); !emptied) return failed(emptied.error().message);
  return remove_stale_parent_entry(dir_fd, dir, name);
}

// A name in the socket directory that nobody else can guess: a planted tree is moved there.
std::string aside_name(const std::string& name) {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  // The number is padded to 16 hex digits: entry "ipc_x" with r = 31 becomes
  // ".ipc_x.stale-000000000000001f".
  return fmt::format(".{}.stale-{:016x}", name, r);
}

// Frees the name of a planted directory at once, however fast its planter keeps growing it: the
// directory is renamed within its parent (not followed, nothing replaced) under a fresh name and
// removed later. Returns that name; none when the entry was no directory and went at once.
Result<std::optional<std::string>> move_stale_parent_tree_aside(int dir_fd, const std::string& dir,
                                                                const std::string& name) {
  const auto failed = [&](const std::string& err) {
    return fail(fmt::format("failed to remove preexisting ipc parent dir tree by fd: parent={}, entry={}, err={}", dir,
                            name, err));
  };
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failed(errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (auto r = remove_stale_parent_entry(dir_fd, dir, name); !r) return r.error();
    return std::optional<std::string>();
  }
  // Only a name that is already taken (EEXIST) leads to another round, each with a fresh name;
  // after eight such collisions the call fails.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string to = aside_name(name);
    if (::renameat2(dir_fd, name.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return std::optional(to);
    // The entry vanished between the stat and the rename, so the name is free and nothing is left
    // to remove later.
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == EINVAL) {
      // A file system that cannot rename without replacing: removed in place instead.
      if (auto r = remove_stale_parent_tree(dir_fd, dir, name); !r) return r.error();
      return std::optional<std::string>();
    }
    if (errno != EEXIST) return failed(errno_text(errno));
  }
  return failed(errno_text(EEXIST));
}

// What a scrub moved aside, and the directory it lies in.
struct MovedAside {
  // Kept open so that the later removal works in the same directory, even if its path has come to
  // name another one.
  UniqueFd dir;
  std::vector<std::string> names;
};

// Removes the socket and pid file entries; `whole`: directories found there are moved aside whole.
Result<MovedAside> scrub(const Paths& p, std::string_view postfix, bool whole) {
  MovedAside moved;
  moved.dir = open_dir_nofollow(p.dir);
  if (!moved.dir) {
    return fail(fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, err={}",
                            postfix, p.dir, errno_text(errno)));
  }
  const std::string base = "ipc" + std::string(postfix);
  for (const std::string& name : {base, base + ".pid"}) {
    // One unlink or rmdir for each entry: a directory that is not empty makes the scrub fail here,
    // while `whole` would move it aside.
    if (!whole) {
      if (auto r = remove_stale_parent_entry(moved.dir.get(), p.dir, name); !r) return r.error();
      continue;
    }
    auto aside = move_stale_parent_tree_aside(moved.dir.get(), p.dir, name);
    if (!aside) return aside.error();
    // The outer Result is known to hold a value here; the inner optional is empty when the entry
    // is already gone.
    if (*aside) moved.names.push_back(std::move(**aside));
  }
  return moved;
}

// What was moved aside goes now, within a short time; a tree that someone still grows stays
// behind under its fresh name.
constexpr std::chrono::milliseconds kMovedAsideRemovalBound{100};

void remove_moved_aside(const MovedAside& moved, const std::string& dir) {
  // One deadline for all names together, so two moved trees share the 100 ms rather than getting
  // 100 ms each.
  const auto deadline = std::chrono::steady_clock::now() + kMovedAsideRemovalBound;
  for (const std::string& name : moved.names) {
    if (auto r = qor_common::fs::remove_tree_at(moved.dir.get(), name, deadline); !r) {
      QLOG_DEBUG(kLogTarget, "Left moved-aside ipc parent dir entry: parent={}, entry={}, err={}", dir, name,
                 r.error().message);
    }
  }
}

Result<UniqueFd> bind_listening_socket(const std::string& path) {
  sockaddr_un addr{};
  // The kernel takes a path up to its first NUL, and a leading NUL selects the abstract namespace,
  // so such a path would bind another name than the one given.
  if (path.find('\0') != std::string::npos) return fail("socket path contains a NUL byte");
  // At most 103 bytes are copied into the zeroed address, which leaves a terminating NUL after the
  // path.
  if (path.size() >= 104) return fail(fmt::format("socket path too long ({} bytes)", path.size()));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_text(errno));
  // bind creates the name and fails if it exists in any form, so stale entries must be gone by
  // now. On every failure the UniqueFd closes the socket.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno));
  if (::listen(fd.get(), 1024) != 0) return fail(errno_text(errno));
  return fd;
}

Status write_pid_file(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return fail(fmt::format("invalid pid file path '{}': contains a NUL byte", path));
  // O_TRUNC is left out on purpose: a file that fails the type or owner check below keeps its
  // contents. O_NONBLOCK avoids waiting for a reader if the name is a FIFO.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("failed to open pid file with no-follow '{}': {}", path, errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(fmt::format("failed to stat pid file '{}': {}", path, errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("pid file path is not a regular file: '{}'", path));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", ::geteuid(), st.st_uid, path));
  }
  // The mode given to open applies only to a file it creates; this corrects one that already
  // existed.
  if (::fchmod(fd.get(), 0600) != 0)
    return fail(fmt::format("failed to chmod pid file '{}': {}", path, errno_text(errno)));
  if (::ftruncate(fd.get(), 0) != 0)
    return fail(fmt::format("failed to truncate pid file '{}': {}", path, errno_text(errno)));
  const std::string text = std::to_string(::getpid());
  std::size_t done = 0;
  // A write may take only part of the text, so the rest is written from `done` on; a call
  // interrupted by a signal is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("failed to write pid file '{}': {}", path, errno_text(errno)));
    }
    if (n == 0) return fail(fmt::format("failed to write pid file '{}': write returned 0 bytes", path));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Removes one entry of the open directory `dir_fd`; `dir` serves the messages only. The name must
// be a single component, since a slash could lead out of the directory. An entry that is missing,
// or disappears midway, counts as removed, and a directory goes only if empty.
Status remove_stale_parent_entry(int dir_fd, const std::string& dir, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return fail(fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}", dir, name));
  }
  if (name.find('\0') != std::string::npos) {
    return fail(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err=contains a NUL byte", dir, name));
  }
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}", dir,
                            name, errno_text(errno)));
  }
  // unlinkat needs AT_REMOVEDIR for directories and rejects it for everything else, hence the stat
  // before. A link is unlinked without being followed.
  if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}", dir,
                            name, errno_text(errno)));
  }
  return {};
}

// Tells whether a server answers on the postfix. For most postfixes an accepted connection is
// enough; "_service" must also answer a question, so a socket that accepts but stays silent counts
// as dead.
boost::asio::awaitable<bool> probe_existing_server(std::string postfix) {
  auto connecting = connect(1000, postfix);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return false;
  if (postfix != "_service") co_return true;
  // A SyncConfig without a value is the question; only a SyncConfig that carries one counts as the
  // answer.
  const wire::Data question{wire::data::SyncConfig{}};
  auto sent = co_await conn->send(question);
  if (!sent) co_return false;
  auto reply = co_await conn->next_timeout(1000);
  // The result may be an error or hold no message; both mean no server.
  if (!reply || !*reply) co_return false;
  const auto* sync = std::get_if<wire::data::SyncConfig>(&**reply);
  co_return sync && sync->value.has_value();
}

// Returns a listening acceptor for the postfix, or the error that stopped it. Failure to remove
// the stale socket, write the pid file or clear moved entries is only logged; trouble with the
// directory, scrub, bind or socket mode ends the call.
boost::asio::awaitable<Result<Incoming>> new_listener(std::string postfix) {
  const bool is_protected = is_protected_postfix(postfix);
  Paths p;
  p.socket = socket_path(postfix);
  p.pid_file = p.socket + ".pid";
  const auto slash = p.socket.rfind('/');
  if (slash == std::string::npos || p.socket.empty()) co_return fail("invalid ipc path: " + p.socket);
  // A socket directly under the root has its only slash at 0, where the substring would be an
  // empty directory name.
  p.dir = slash == 0 ? std::string("/") : p.socket.substr(0, slash);
  p.entry = p.socket.substr(slash + 1);

  auto dir = prepare_directory(p, postfix, is_protected);
  if (!dir) co_return dir.error();

  // A directory someone else could plant entries in holds nothing to trust: whatever answers on
  // its socket is not ours, so it is removed instead of probed.
  bool alive = false;
  MovedAside moved;
  if (!dir->untrusted) {
    if (const std::uint32_t pid = read_pid_file(p.pid_file); pid != 0) {
      const auto recorded = platform::process_name(static_cast<pid_t>(pid));
      const auto self = platform::process_name(::getpid());
      // A pid can be reused after a crash, so it counts only if that process has the same name as
      // this one; even then the probe has the last word.
      if (recorded && self && *recorded == *self) {
        auto probe = probe_existing_server(postfix);
        alive = co_await std::move(probe);
      }
    }
    // No process recorded, another process under that pid, or no answer: ask the socket itself.
    if (!alive) {
      auto probe = probe_existing_server(postfix);
      alive = co_await std::move(probe);
    }
  }

  if (!alive) {
    // Not fatal: if the name is still taken, the bind below fails and reports it.
    if (auto r = remove_stale_socket(p); !r) {
      QLOG_DEBUG(kLogTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix,
                 r.error().message);
    }
    // Whatever a local user planted in an untrusted directory goes whole, so it cannot keep the
    // server from starting.
    if (dir->repaired || dir->untrusted) {
      // Entries are moved aside whole only if the directory was untrusted; after a mere mode
      // repair they are removed singly.
      auto scrubbed = scrub(p, postfix, dir->untrusted);
      if (!scrubbed) co_return scrubbed.error();
      moved = std::move(*scrubbed);
    }
  }

  // With a live server nothing was removed, so its socket still holds the name and the bind fails,
  // leaving that server undisturbed.
  auto fd = bind_listening_socket(p.socket);
  if (!fd) {
    QLOG_ERROR(kIpcTarget, "Failed to start ipc{} server at path {}: {}", postfix, p.socket, fd.error().message);
    co_return fd.error();
  }
  auto executor = co_await boost::asio::this_coro::executor;
  Incoming incoming(executor);
  boost::system::error_code ec;
  // Until this succeeds `fd` still owns the descriptor and closes it on the error return;
  // releasing it earlier would leak it.
  incoming.assign(boost::asio::local::stream_protocol(), fd->get(), ec);
  if (ec) {
    QLOG_ERROR(kIpcTarget, "Failed to start ipc{} server at path {}: {}", postfix, p.socket, ec.message());
    co_return fail(ec.message());
  }
  fd->release();  // the listener owns it now

  if (postfix == "_service") {
    QLOG_INFO(kIpcTarget, "Started protected ipc service server: postfix={}", postfix);
  } else {
    QLOG_INFO(kIpcTarget, "Started ipc{} server at path: {}", postfix, p.socket);
  }

  // bind applies the umask to the socket's mode, so it is set explicitly. Connecting needs write
  // permission: 0666 lets every user connect to a protected channel, where authenticate_peer
  // decides on the peer, and 0600 admits the owner and root.
  if (::chmod(p.socket.c_str(), is_protected ? 0666 : 0600) != 0) {
    const std::string err = errno_text(errno);
    QLOG_ERROR(kIpcTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, p.socket, err);
    ::unlink(p.socket.c_str());
    co_return fail(err);
  }

  // The server can run without its pid file: read_pid_file then gives 0 or a pid that does not
  // match, and the next start still probes the socket.
  if (auto r = write_pid_file(p.pid_file); !r) {
    QLOG_WARN(kLogTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, p.pid_file,
              r.error().message);
  }
  // Done last, once the socket is listening, so that a large or still growing tree cannot delay
  // the bind.
  remove_moved_aside(moved, p.dir);
  co_return incoming;
}

}  // namespace ipc_fs
}  // namespace libvexaloom::ipc
