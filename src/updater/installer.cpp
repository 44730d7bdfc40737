/*
 * Takes a downloaded disk image through the checks needed before it may replace the installed
 * macOS application, then hands the swap itself to a detached script. silent_root_update drives
 * the stages in order: a private work directory, the copy out of the image, the file tree, version
 * and signing team, leftovers of an earlier swap, the rollback material and the launch. A stage
 * returns a Status and the first failure ends the run. InstallerEnv supplies the command runner,
 * the path layout and the session hooks; the session is asked about repeatedly because a user can
 * connect while the slower steps run.
 */
#include "updater/installer.hpp"

#include "platform/macos/macos.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"
#include "qor_common/utf8.hpp"
#include "updater/update_script.hpp"
#include "updater/work_directory.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace libvexaloom::updater {

namespace {

namespace fs = std::filesystem;
using platform::CommandOutput;
using platform::Layout;
using platform::lossy_utf8;
using qor_common::fail;
using qor_common::fs::errno_text;

// The installer's lines keep the target of the macOS integration.
constexpr std::string_view kLogTarget = platform::macos::kLogTarget;

// The name becomes part of paths and of the update script's values, so separators, quotes and
// spaces are refused: "My App" fails at the space.
bool valid_app_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string trim(std::string_view text) { return std::string(qor_common::utf8::trim_white_space(text)); }

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string in_quotes(std::string_view text) { return "\"" + qor_common::utf8::debug_escaped(text) + "\""; }

// Tools are named by full path, mapped through the layout, so the search path has no say in which
// program runs.
std::string tool(const InstallerEnv& env, std::string_view absolute) { return env.layout->path(absolute).string(); }

// Without a hook the answer is false, so an environment that cannot tell counts as busy and the
// update is put off.
bool no_active_session(const InstallerEnv& env) { return env.no_active_session && env.no_active_session(); }

std::vector<uid_t> gui_uids(const InstallerEnv& env) {
  if (!env.gui_session_uids) return {};
  return env.gui_session_uids();
}

// {501, 502} becomes "501 502"; no users give an empty text.
std::string uid_list(const std::vector<uid_t>& uids) {
  std::string out;
  for (auto uid : uids) {
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(uid);
  }
  return out;
}

// The value of the "TeamIdentifier=" line of `codesign -dv` (it writes its report to standard
// error), or none.
std::optional<std::string> team_identifier_line(const CommandOutput& out) {
  // Standard output is the fallback when the report on standard error has no such line.
  for (const std::string* text : {&out.stderr_bytes, &out.stdout_bytes}) {
    std::size_t pos = 0;
    // The last line needs no newline: `end` becomes the text's size, and the step to size + 1 then
    // ends the loop. With an empty text the loop runs once on an empty line.
    while (pos <= text->size()) {
      auto end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      constexpr std::string_view key = "TeamIdentifier=";
      // The first match decides, even with an empty value, which the caller treats as no team.
      if (line.substr(0, key.size()) == key) return trim(line.substr(key.size()));
      pos = end + 1;
    }
  }
  return std::nullopt;
}

// The signing team of a bundle; an error when codesign cannot tell or the bundle has none.
qor_common::Result<std::string> team_identifier(const fs::path& bundle, std::string_view which,
                                                const InstallerEnv& env) {
  auto out = env.runner->run(tool(env, "/usr/bin/codesign"), {"-dv", bundle.string()});
  if (!out) return out.error();
  if (!out->success()) {
    return fail(fmt::format("[root-update] failed to read the code signature of the {} bundle: {}", which,
                            trim(lossy_utf8(out->stderr_bytes))));
  }
  auto team = team_identifier_line(*out);
  // codesign prints "not set" for a signature without a team. Taken as a value, it would make two
  // such bundles look like the same team's.
  if (!team || team->empty() || *team == "not set") {
    return fail(fmt::format("[root-update] {} bundle has no team identifier", which));
  }
  return {boost::system::in_place_value, *team};
}

// The staged bundle must carry a valid signature of the same team as the installed one; an
// unsigned installed bundle gets no automatic update.
qor_common::Status check_signature(const fs::path& staged, const fs::path& installed, const InstallerEnv& env) {
  // This shows that the staged bundle is intact and signed, nested code included, but not by whom;
  // the team comparison below settles that.
  auto verified = env.runner->run(tool(env, "/usr/bin/codesign"), {"--verify", "--deep", "--strict", staged.string()});
  if (!verified) return verified.error();
  if (!verified->success()) {
    return fail("[root-update] staged bundle code signature check failed: " + trim(lossy_utf8(verified->stderr_bytes)));
  }
  auto installed_team = team_identifier(installed, "installed", env);
  if (!installed_team) return installed_team.error();
  auto staged_team = team_identifier(staged, "staged", env);
  if (!staged_team) return staged_team.error();
  if (*installed_team != *staged_team) {
    return fail("[root-update] staged bundle team identifier mismatch: expected " + in_quotes(*installed_team) +
                ", found " + in_quotes(*staged_team));
  }
  return {};
}

qor_common::Status write_new_file(const fs::path& path, std::string_view text) {
  // Creation fails if the name is taken, so an existing script or link is never written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot create " + path.string() + ": " + errno_text(errno));
  qor_common::fs::UniqueFd file(fd);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + path.string() + ": " + errno_text(errno));
    }
    // A write may be partial; the next one starts after the bytes already taken.
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand and not left to the destructor, because a late write error would be lost there.
  if (auto closed = file.close(); !closed) return fail("cannot write " + path.string() + ": " + closed.error().message);
  return {};
}

// Compares whole components, not characters: "/a/X.framework2" is not inside "/a/X.framework". A
// path counts as inside itself. Both arguments must be resolved already, since ".." is compared as
// an ordinary name.
bool path_is_inside(const fs::path& inner, const fs::path& root) {
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

}  // namespace

// Walks the tree depth first and stops at the first entry that is not allowed. Regular files and
// directories pass anywhere; a symlink passes only below a framework and only if it resolves
// inside that framework. `framework_root` carries the nearest enclosing framework down the
// recursion and is empty outside one.
qor_common::Status validate_bundle_tree(const fs::path& path, const std::optional<fs::path>& framework_root) {
  struct stat st {};
  // lstat looks at the entry itself; with stat a link would be judged as the file it points to.
  if (::lstat(path.c_str(), &st) != 0) return fail("cannot examine " + path.string() + ": " + errno_text(errno));
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return fail("cannot list " + path.string() + ": " + ec.message());
    // A failed increment sets `ec` and turns the iterator into the end iterator, so the loop stops
    // and the check after it reports the error.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      // Only a real directory starts a framework: a link named like one is checked as a link.
      const bool framework = entry.filename().string().ends_with(".framework") &&
                             it->symlink_status(ec).type() == fs::file_type::directory;
      if (ec) return fail("cannot examine " + entry.string() + ": " + ec.message());
      // A framework nested in another one becomes the root for its own content, so its links may
      // not reach into the outer framework.
      auto ok = validate_bundle_tree(entry, framework ? std::optional<fs::path>(entry) : framework_root);
      if (!ok) return ok;
    }
    if (ec) return fail("cannot list " + path.string() + ": " + ec.message());
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    if (!framework_root) return fail("[root-update] symlink in update bundle: " + path.string());
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return fail("[root-update] cannot read symlink in update bundle: " + path.string() + ": " + ec.message());
    // A relative target counts from the link's own directory: the link "X.framework/Resources" to
    // "Versions/Current/Resources" is looked up as "X.framework/Versions/Current/Resources".
    if (target.empty() || !target.string().starts_with("/")) {
      fs::path parent = path.parent_path();
      if (parent.empty()) parent = "/";
      target = parent / target;
    }
    // canonical follows each further link on the way and needs the target to exist, so a dangling
    // link or a loop is refused here.
    const fs::path resolved = fs::canonical(target, ec);
    if (ec) {
      return fail("[root-update] cannot resolve symlink in update bundle: " + path.string() + ": " + ec.message());
    }
    // The root is resolved as well, because the work directory may itself be reached through a
    // link, as /tmp is on macOS; otherwise the two paths would differ from their first components
    // on.
    const fs::path root = fs::canonical(*framework_root, ec);
    if (ec) return fail("[root-update] cannot resolve framework " + framework_root->string() + ": " + ec.message());
    if (!path_is_inside(resolved, root)) return fail("[root-update] symlink outside framework: " + path.string());
    return {};
  }
  // Reached by sockets, pipes and device nodes.
  return fail("[root-update] unsupported file in update bundle: " + path.string());
}

// Copies the content and then sets the mode, so the backup can be put back with the same
// permission bits. The owner is not carried over.
qor_common::Status backup_installed_plist(const fs::path& installed, const fs::path& backup) {
  struct stat st {};
  if (::lstat(installed.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail("[root-update] required installed plist is missing: " + installed.string());
    return fail("cannot examine " + installed.string() + ": " + errno_text(errno));
  }
  // lstat was used above, so a symlink also ends here even when it points to a regular file.
  if (!S_ISREG(st.st_mode)) return fail("[root-update] plist is not a regular file: " + installed.string());
  std::error_code ec;
  fs::copy_file(installed, backup, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("cannot copy " + installed.string() + " to " + backup.string() + ": " + ec.message());
  // 07777 keeps the permission, set-id and sticky bits and drops the file type. Setting the mode
  // afterwards makes it independent of the umask.
  fs::permissions(backup, static_cast<fs::perms>(st.st_mode & 07777), ec);
  if (ec) return fail("cannot set the mode of " + backup.string() + ": " + ec.message());
  return {};
}

// Best effort: both results are dropped, so the caller's own outcome stands. rmdir removes only an
// empty directory, so if detaching fails, the mounted content is left alone.
void detach_dmg(const fs::path& mount_dir, const InstallerEnv& env) {
  (void)env.runner->run(tool(env, "/usr/bin/hdiutil"), {"detach", mount_dir.string(), "-force"});
  (void)::rmdir(mount_dir.c_str());
}

// Mounts the image on a private directory, copies "<app_name>.app" into `work_dir` and unmounts
// again. An image that holds the application under another name fails at the copy.
qor_common::Status extract_app_from_dmg(const fs::path& image_path, const fs::path& work_dir,
                                        const std::string& app_name, const InstallerEnv& env) {
  auto made =
      env.runner->run(tool(env, "/usr/bin/mktemp"), {"-d", (env.layout->tmp() / ".vexaloommount-XXXXXX").string()});
  if (!made) return made.error();
  if (!made->success()) return fail("Failed to create a private DMG mount directory");
  // Checked before the text is used as a path, which must match the directory mktemp made byte for
  // byte.
  if (auto err = qor_common::utf8::error_text(made->stdout_bytes)) return fail("Invalid DMG mount directory: " + *err);
  const std::string mount_dir = trim(made->stdout_bytes);
  if (mount_dir.empty()) return fail("Failed to create a private DMG mount directory");

  auto attached = env.runner->run(tool(env, "/usr/bin/hdiutil"),
                                  {"attach", "-nobrowse", "-mountpoint", mount_dir, image_path.string()});
  // Covers a tool that could not be run as well as one that exited with an error; the two are told
  // apart after the cleanup.
  if (!attached || !attached->success()) {
    // Nothing is mounted there: the empty directory goes.
    (void)::rmdir(mount_dir.c_str());
    if (!attached) return attached.error();
    return fail("Failed to attach DMG image at " + image_path.string() + ": " + attached->status_text());
  }

  const fs::path source = fs::path(mount_dir) / (app_name + ".app");
  const fs::path destination = work_dir / (app_name + ".app");
  // Collects the outcome instead of returning at once, so that the detach below runs after a
  // failed copy too. The default value means success.
  qor_common::Status result;
  auto copied = env.runner->run(tool(env, "/usr/bin/ditto"), {source.string(), destination.string()});
  if (!copied) {
    result = copied.error();
  } else if (!copied->success()) {
    result = fail("Failed to copy application from " + source.string() + " to " + destination.string() + ": " +
                  copied->status_text());
  } else {
    struct stat st {};
    // A zero exit from ditto is not taken as proof that the copy exists.
    if (::lstat(destination.c_str(), &st) != 0) {
      result = fail("Copy operation failed - destination not found at " + destination.string());
    }
  }
  detach_dmg(mount_dir, env);
  return result;
}

// Judges the output of the version query, starting with whether the command ran at all. The
// versions are compared as text after trimming, so "1.4" does not match "1.4.0".
qor_common::Status check_staged_version(const qor_common::Result<platform::CommandOutput>& printed,
                                        const std::string& version) {
  if (!printed) return printed.error();
  if (!printed->success()) {
    return fail("[root-update] failed to read staged bundle version: " + trim(lossy_utf8(printed->stderr_bytes)));
  }
  if (auto err = qor_common::utf8::error_text(printed->stdout_bytes)) {
    return fail("[root-update] staged bundle version is not UTF-8: " + *err);
  }
  const std::string staged_version = trim(printed->stdout_bytes);
  if (staged_version.empty()) return fail("[root-update] staged bundle version is empty");
  if (staged_version != version) {
    return fail("[root-update] staged bundle version mismatch: expected " + in_quotes(version) + ", found " +
                in_quotes(staged_version));
  }
  return {};
}

namespace {

// Makes the private work directory: mktemp's directory with mode 0700. One whose mode cannot be set
// stays behind for the scheduler's removal of stale directories.
qor_common::Result<fs::path> make_work_directory(const InstallerEnv& env) {
  auto made = env.runner->run(tool(env, "/usr/bin/mktemp"),
                              {"-d", (env.layout->tmp() / ".vexaloomupdate-root-XXXXXX").string()});
  if (!made) return made.error();
  if (auto err = qor_common::utf8::error_text(made->stdout_bytes))
    return fail("[root-update] mktemp output error: " + *err);
  const std::string work_text = trim(made->stdout_bytes);
  // A printed path is not enough: mktemp must also have exited with success.
  if (work_text.empty() || !made->success()) return fail("[root-update] Failed to create temp directory");
  fs::path work(work_text);
  // The work directory will hold the staged application and the script, so other users must not be
  // able to enter it.
  if (::chmod(work.c_str(), 0700) != 0)
    return fail("cannot set the mode of " + work.string() + ": " + errno_text(errno));
  return {boost::system::in_place_value, std::move(work)};
}

// Copies the application out of the image into `work` and checks the copy's file tree, while no
// session is active.
qor_common::Status stage_application(const fs::path& image_path, const fs::path& work, const std::string& name,
                                     const InstallerEnv& env) {
  // Asked before the image is mounted, so a busy machine is spared the copying.
  if (!no_active_session(env)) return fail("[root-update] Active session detected, deferring update.");
  {
    struct stat st {};
    if (::lstat(work.c_str(), &st) != 0) {
      return fail("[root-update] Temp directory does not exist: " + in_quotes(work.string()));
    }
  }
  if (auto ok = extract_app_from_dmg(image_path, work, name, env); !ok) return ok;
  QLOG_INFO(kLogTarget, "[root-update] DMG extracted to {}", work.string());
  // The tree is checked before the signing tools and the plist reader open the copy.
  return validate_bundle_tree(work / (name + ".app"));
}

// The staged copy must carry `version` and the signature of the installed bundle's team.
qor_common::Status check_staged_application(const fs::path& staged, const fs::path& installed,
                                            const std::string& version, const InstallerEnv& env) {
  // Reads the version from the copy's own Info.plist, so an image holding another release than the
  // one announced is refused.
  auto printed = env.runner->run(tool(env, "/usr/libexec/PlistBuddy"), {"-c", "Print :CFBundleShortVersionString",
                                                                        (staged / "Contents/Info.plist").string()});
  if (auto ok = check_staged_version(printed, version); !ok) return ok;
  // Downloaded code runs as root: the copy must be signed by the team that signed the installed one.
  return check_signature(staged, installed, env);
}

// Nothing may be at the paths where the script parks the installed bundle: something there is
// left from an earlier swap and needs a person to look at it.
qor_common::Status check_recovery_paths(const fs::path& installed) {
  // For "/Applications/X.app" these are "/Applications/X.app.bak" and
  // "/Applications/X.app.failed-update".
  for (const fs::path& leftover :
       {fs::path(installed.string() + ".bak"), fs::path(installed.string() + ".failed-update")}) {
    struct stat st {};
    // lstat succeeds for a dangling link too, so that also counts as a leftover.
    if (::lstat(leftover.c_str(), &st) == 0) {
      return fail("[root-update] stale application recovery path requires inspection: " + leftover.string());
    }
    // Only "does not exist" clears a path; another error leaves the question open and stops the
    // update.
    if (errno != ENOENT) {
      // Saved first, because building the message may change errno.
      const int err = errno;
      return fail("cannot examine " + leftover.string() + ": " + errno_text(err));
    }
  }
  return {};
}

// What the script's rollback needs: both installed lists backed up into `work`; and the staged
// copy must hold the service binary.
qor_common::Status prepare_rollback(const Layout& layout, const std::string& name, const fs::path& work) {
  // Both backups are made before the launch, so a missing or odd plist stops the update while the
  // installed application is still untouched.
  if (auto ok = backup_installed_plist(layout.daemon_list(name), work / "daemon_plist.bak"); !ok) return ok;
  if (auto ok = backup_installed_plist(layout.agent_list(name), work / "agent_plist.bak"); !ok) return ok;
  const fs::path service_binary = work / (name + ".app") / "Contents/MacOS/service";
  std::error_code ec;
  // With `ec` the call returns false instead of throwing, so a file that cannot be examined is
  // reported as missing too.
  if (!fs::is_regular_file(service_binary, ec)) {
    return fail("[root-update] staged service binary is missing: " + service_binary.string());
  }
  return {};
}

// After the pause, writes the update script into `work` and starts it detached, as long as no
// session became active and the GUI users stayed the same.
qor_common::Status launch_update_script(const Layout& layout, const std::string& name, const fs::path& work,
                                        const InstallerEnv& env) {
  // The hook lets a caller replace the real three-second wait.
  if (env.sleep) {
    env.sleep(std::chrono::seconds(3));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  if (!no_active_session(env)) return fail("[root-update] active session started before update launch");

  // This one list is written into the script and also kept for the comparison before the launch;
  // reading it twice could let the two drift apart.
  const auto uids = gui_uids(env);
  const fs::path script = work / "vexaloom_update.sh";
  auto text = root_update_script_text(root_update_script_values(layout, name, uid_list(uids), work));
  if (!text) return text.error();
  if (auto ok = write_new_file(script, *text); !ok) return ok;

  auto made_executable = env.runner->run(tool(env, "/bin/chmod"), {"+x", script.string()});
  if (!made_executable) return made_executable.error();
  if (!made_executable->success()) {
    return fail("[root-update] failed to make update script executable: " + made_executable->status_text());
  }

  // The script carries a fixed list of users, so a login or logout since then makes it stale. The
  // comparison depends on order: {501, 502} and {502, 501} count as a change.
  if (gui_uids(env) != uids) return fail("[root-update] GUI session set changed before update launch");
  // Last look before the swap is out of this process's hands; writing the script and changing its
  // mode took time.
  if (!no_active_session(env)) return fail("[root-update] active session started before update launch");

  // Success from here on means that the script was started, not that the update worked; its
  // outcome is not waited for.
  auto launched = env.runner->spawn_detached(tool(env, "/bin/bash"), {script.string()});
  if (!launched) return launched.error();
  QLOG_INFO(kLogTarget, "[root-update] Update script launched.");
  return {};
}

}  // namespace

// Runs the whole update. An error means the script was not launched. What happens to the work
// directory depends on the stage: failed staging or rollback preparation keeps it, a failed
// version or signature check removes it at once, and the returns without either call leave that to
// WorkDirectory.
qor_common::Status silent_root_update(const fs::path& image_path, const std::string& version, const InstallerEnv& env) {
  const std::string name = qor_common::config::app_name();
  // Has to come before the name is used to build a path.
  if (!valid_app_name(name)) return fail("[root-update] unsafe application name");
  const Layout& layout = *env.layout;
  const fs::path app = layout.installed_app(name);

  auto made = make_work_directory(env);
  if (!made) return made.error();
  // Removed quietly on every return below that does not keep it or remove it itself.
  WorkDirectory work(std::move(*made));
  QLOG_INFO(kLogTarget, "[root-update] Starting silent root update from {}", image_path.string());

  // A failure before the staged copy is checked leaves the directory for the scheduler's removal
  // of stale directories.
  if (auto ok = stage_application(image_path, work.path(), name, env); !ok) {
    work.keep();
    return ok;
  }
  if (auto ok = check_staged_application(work.path() / (name + ".app"), app, version, env); !ok) {
    // The copy did not prove its version or its signer, so it is deleted right away and not left
    // lying on the disk.
    work.remove();
    return ok;
  }
  // Comes after the read-only checks and before the backups; no keep() here, so the staged copy
  // goes away on return.
  if (auto ok = check_recovery_paths(app); !ok) return ok;
  if (auto ok = prepare_rollback(layout, name, work.path()); !ok) {
    work.keep();
    return ok;
  }
  // Copying and checking a whole bundle takes time, so the answer from the start of staging may be
  // out of date.
  if (!no_active_session(env)) return fail("[root-update] Active session detected after extraction, deferring update.");

  // From here on the directory stays: a launched script uses it and removes it after a successful
  // run; after a failure the scheduler's removal of stale directories takes it.
  work.keep();
  return launch_update_script(layout, name, work.path(), env);
}

}  // namespace libvexaloom::updater
