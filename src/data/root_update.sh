#!/bin/sh
PATH=@@USR_BIN@@:@@BIN@@:@@USR_SBIN@@:@@SBIN@@
LC_ALL=@@LOCALE@@
export PATH LC_ALL
# The root update script. The installer fills every value below (each one single-quoted) and starts
# it with /bin/bash in a process group of its own. It stops the product's launchd jobs and processes,
# swaps the application bundle, has the new binary rewrite the launchd property lists, reloads the
# jobs, proves that they are healthy and only then deletes the old bundle. Any exit before that
# commit runs rollback_transaction, which restores the old bundle and lists and restarts the jobs.

NAME=@@NAME@@
UIDS=@@UIDS@@
AGENT_LIST=@@AGENT_LIST@@
DAEMON_LIST=@@DAEMON_LIST@@
AGENT_LABEL=@@AGENT_LABEL@@
DAEMON_LABEL=@@DAEMON_LABEL@@
WORK=@@WORK@@
APP=@@APP@@
DAEMON_BACKUP=@@DAEMON_BACKUP@@
AGENT_BACKUP=@@AGENT_BACKUP@@
STAGED=@@STAGED@@
# Where the service and agent sockets live ("$IPC_ROOT/$NAME-service/ipc_service").
IPC_ROOT=@@IPC_ROOT@@
FAILURE_MARKER=@@FAILURE_MARKER@@
SEQ=@@SEQ@@

LOG="$WORK/vexaloom_root_update.log"
AGENT_EXE="$APP/Contents/MacOS/$NAME"
APP_PREFIX="$APP/"

rollback_done=0
bundle_swapped=0
stopping_loginwindow_asid=""
stopping_agent_pids=""
agent_pids=""
daemon_pid=""
stopping_daemon_pid=""
gui_uids=""
restore_failed=0
staged_bundle="$WORK/staged.app"
write_pid=""

# ---------------------------------------------------------------------------------------------
# Helpers.

log_line() {
  printf '%s\n' "$1" >>"$LOG" 2>/dev/null
}

abort() {
  log_line "$1"
  exit 1
}

# The third field of the first "pid = N" line of a "launchctl print" output.
job_pid() {
  local line f1 f2 f3 rest
  line=$(printf '%s\n' "$1" | grep -E -m 1 '^[[:space:]]*pid = ')
  read -r f1 f2 f3 rest <<<"$line"
  printf '%s' "$f3"
}

job_running() {
  printf '%s\n' "$1" | grep -Eq '^[[:space:]]*state = running[[:space:]]*$'
}

candidate_pids() {
  pgrep -u "$1" -x "$NAME" 2>/dev/null
}

process_args() {
  ps -p "$1" -o args= 2>/dev/null
}

is_agent_args() {
  case "$1" in
    *"$AGENT_EXE"*) ;;
    *) return 1 ;;
  esac
  printf '%s\n' "$1" | grep -Eq '(^|[[:space:]])--server([[:space:]]|$)'
}

# settle CONDITION CONFIRMATION [ACTION]: 30 passes; a pass whose condition holds waits 2 s and
# succeeds when the confirmation holds too; a pass that did not succeed runs the action and waits 1 s.
settle() {
  local condition=$1 confirmation=$2 action=$3 pass
  for pass in $("$SEQ" 1 30); do
    if "$condition"; then
      sleep 2
      if "$confirmation"; then
        return 0
      fi
    fi
    if [ -n "$action" ]; then
      "$action"
    fi
    sleep 1
  done
  return 1
}

# ---------------------------------------------------------------------------------------------
# Starting the agents.

bootstrap_agent() {
  local uid=$1
  if [ "$uid" != "0" ]; then
    launchctl bootstrap "gui/$uid" "$AGENT_LIST" 2>/dev/null ||
      launchctl bootstrap "user/$uid" "$AGENT_LIST" 2>/dev/null ||
      launchctl load -w "$AGENT_LIST" 2>/dev/null
  else
    # The login window has no gui/0 domain; loading honours the list's LoginWindow session type.
    launchctl load -w -S LoginWindow "$AGENT_LIST" 2>/dev/null ||
      launchctl load -w "$AGENT_LIST" 2>/dev/null
  fi
}

bootstrap_agents() {
  local uid
  for uid in $UIDS; do
    bootstrap_agent "$uid" || return 1
  done
  return 0
}

# ---------------------------------------------------------------------------------------------
# Stopping the agents.

loginwindow_asid() {
  local out line f1 f2 asid rest
  out=$(launchctl print user/0 2>/dev/null) || out=""
  line=$(printf '%s\n' "$out" | grep -E -m 1 '^[[:space:]]*asid = [0-9]+[[:space:]]*$')
  read -r f1 f2 asid rest <<<"$line"
  case "$asid" in
    "" | *[!0-9]*) return 1 ;;
  esac
  printf '%s\n' "$asid"
}

# Every registration is removed before processes are killed, so that KeepAlive cannot respawn them.
# The results are requests only; stop_agents verifies the outcome.
bootout_agents() {
  local uid
  stopping_loginwindow_asid=""
  for uid in $UIDS; do
    if [ "$uid" != "0" ]; then
      launchctl bootout "gui/$uid/$AGENT_LABEL" 2>/dev/null
      launchctl bootout "user/$uid/$AGENT_LABEL" 2>/dev/null
    else
      launchctl unload -w -S LoginWindow "$AGENT_LIST" 2>/dev/null
      stopping_loginwindow_asid=$(loginwindow_asid) || stopping_loginwindow_asid=""
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl bootout "login/$stopping_loginwindow_asid/$AGENT_LABEL" 2>/dev/null
      fi
      launchctl bootout "user/0/$AGENT_LABEL" 2>/dev/null
      launchctl bootout "system/$AGENT_LABEL" 2>/dev/null
      launchctl unload -w "$AGENT_LIST" 2>/dev/null
    fi
  done
  return 0
}

capture_stopping_agent_pids() {
  local uid pid
  stopping_agent_pids=""
  for uid in $UIDS; do
    for pid in $(candidate_pids "$uid"); do
      if agent_process_matches "$uid" "$pid"; then
        stopping_agent_pids="${stopping_agent_pids:+$stopping_agent_pids }$pid"
      fi
    done
  done
  return 0
}

terminate_agent_processes() {
  local uid pid
  for uid in $UIDS; do
    for pid in $(candidate_pids "$uid"); do
      if agent_process_matches "$uid" "$pid"; then
        kill -KILL "$pid" 2>/dev/null
      fi
    done
  done
  return 0
}

agent_jobs_absent() {
  local uid
  for uid in $UIDS; do
    if [ "$uid" != "0" ]; then
      launchctl print "gui/$uid/$AGENT_LABEL" >/dev/null 2>&1 && return 1
      launchctl print "user/$uid/$AGENT_LABEL" >/dev/null 2>&1 && return 1
    else
      launchctl print "system/$AGENT_LABEL" >/dev/null 2>&1 && return 1
      launchctl print "user/0/$AGENT_LABEL" >/dev/null 2>&1 && return 1
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl print "login/$stopping_loginwindow_asid/$AGENT_LABEL" >/dev/null 2>&1 && return 1
      fi
    fi
    find_agent_pid "$uid" >/dev/null && return 1
  done
  return 0
}

captured_agent_pids_gone() {
  local pid
  for pid in $stopping_agent_pids; do
    kill -0 "$pid" 2>/dev/null && return 1
  done
  return 0
}

agents_stopped() {
  captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
  bootout_agents
  terminate_agent_processes
  settle agents_stopped agents_stopped terminate_agent_processes
}

# ---------------------------------------------------------------------------------------------
# Finding the agents.

find_agent_pid() {
  local pid args
  for pid in $(candidate_pids "$1"); do
    args=$(process_args "$pid") || continue
    if is_agent_args "$args"; then
      printf '%s\n' "$pid"
      return 0
    fi
  done
  return 1
}

launchd_agent_pid() {
  local out pid
  out=$(launchctl print "gui/$1/$AGENT_LABEL" 2>/dev/null) ||
    out=$(launchctl print "user/$1/$AGENT_LABEL" 2>/dev/null) ||
    out=""
  pid=$(job_pid "$out")
  if [ -n "$pid" ] && job_running "$out"; then
    printf '%s\n' "$pid"
    return 0
  fi
  return 1
}

# Login-window agents have no gui/0 domain: the root-owned "--server" process is validated instead.
agent_pid_for_uid() {
  if [ "$1" = "0" ]; then
    find_agent_pid 0
  else
    launchd_agent_pid "$1"
  fi
}

agent_process_matches() {
  local owner args
  owner=$(ps -p "$2" -o uid= 2>/dev/null)
  owner=${owner//[[:space:]]/}
  [ -n "$owner" ] && [ "$owner" = "$1" ] || return 1
  args=$(process_args "$2") || return 1
  is_agent_args "$args"
}

# ---------------------------------------------------------------------------------------------
# GUI processes of the bundle.

# The pids of the listed users' processes running from the bundle, one a line.
user_bundle_pids() {
  local uid pid args
  for uid in $UIDS; do
    for pid in $(candidate_pids "$uid"); do
      args=$(process_args "$pid") || continue
      case "$args" in
        *"$APP_PREFIX"*) echo "$pid" ;;
      esac
    done
  done
}

terminate_user_bundle_processes() {
  local pid
  for pid in $(user_bundle_pids); do
    kill -KILL "$pid" 2>/dev/null
  done
  return 0
}

user_bundle_processes_absent() {
  [ -z "$(user_bundle_pids)" ]
}

stop_user_bundle_processes() {
  terminate_user_bundle_processes
  settle user_bundle_processes_absent user_bundle_processes_absent terminate_user_bundle_processes
}

# ---------------------------------------------------------------------------------------------
# Agent readiness.

capture_agent_snapshot() {
  local uid pid
  agent_pids=""
  for uid in $UIDS; do
    pid=$(agent_pid_for_uid "$uid") || return 1
    [ -n "$pid" ] || return 1
    [ -S "$IPC_ROOT/$NAME-$uid/ipc" ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    agent_process_matches "$uid" "$pid" || return 1
    agent_pids="${agent_pids:+$agent_pids }$uid:$pid"
  done
  return 0
}

agent_snapshot_stable() {
  local entry uid pid now
  for entry in $agent_pids; do
    uid=${entry%%:*}
    pid=${entry#*:}
    now=$(agent_pid_for_uid "$uid") || return 1
    [ -n "$now" ] && [ "$now" = "$pid" ] || return 1
    [ -S "$IPC_ROOT/$NAME-$uid/ipc" ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    agent_process_matches "$uid" "$pid" || return 1
  done
  return 0
}

agent_ready() {
  settle capture_agent_snapshot agent_snapshot_stable
}

# ---------------------------------------------------------------------------------------------
# Daemon readiness and stop.

daemon_running_now() {
  local out
  out=$(launchctl print "system/$DAEMON_LABEL" 2>/dev/null) || out=""
  daemon_pid=$(job_pid "$out")
  [ -n "$daemon_pid" ] && job_running "$out" &&
    [ -S "$IPC_ROOT/$NAME-service/ipc_service" ] && kill -0 "$daemon_pid" 2>/dev/null
}

daemon_ready() {
  daemon_pid=""
  settle daemon_running_now daemon_snapshot_stable
}

daemon_snapshot_stable() {
  local out now
  out=$(launchctl print "system/$DAEMON_LABEL" 2>/dev/null) || out=""
  now=$(job_pid "$out")
  [ -n "$daemon_pid" ] && [ "$daemon_pid" = "$now" ] && job_running "$out" &&
    [ -S "$IPC_ROOT/$NAME-service/ipc_service" ] && kill -0 "$daemon_pid" 2>/dev/null
}

capture_stopping_daemon_pid() {
  local out
  out=$(launchctl print "system/$DAEMON_LABEL" 2>/dev/null) || out=""
  stopping_daemon_pid=$(job_pid "$out")
}

daemon_stopped() {
  if [ -n "$stopping_daemon_pid" ] && kill -0 "$stopping_daemon_pid" 2>/dev/null; then
    return 1
  fi
  ! launchctl print "system/$DAEMON_LABEL" >/dev/null 2>&1
}

stop_daemon() {
  capture_stopping_daemon_pid
  # Advisory: daemon_stopped decides.
  launchctl bootout "system/$DAEMON_LABEL" 2>/dev/null || launchctl unload -w "$DAEMON_LIST" 2>/dev/null
  settle daemon_stopped daemon_stopped
}

# ---------------------------------------------------------------------------------------------
# Sockets left behind. A stopped job leaves its socket file in place, so a socket only proves
# readiness when the jobs' old ones were removed after they stopped: whatever exists afterwards
# was bound by a new process. Only a socket is removed, never through a linked directory.

remove_stale_socket() {
  [ -d "$1" ] && [ ! -L "$1" ] || return 0
  [ -S "$1/$2" ] && [ ! -L "$1/$2" ] || return 0
  rm -f "$1/$2" 2>/dev/null
  return 0
}

remove_stale_daemon_socket() {
  remove_stale_socket "$IPC_ROOT/$NAME-service" ipc_service
}

remove_stale_agent_sockets() {
  local uid
  for uid in $UIDS; do
    remove_stale_socket "$IPC_ROOT/$NAME-$uid" ipc
  done
  return 0
}

# ---------------------------------------------------------------------------------------------
# Rewriting the property lists with the new binary: 60 s at most, then 124.

write_new_plists() {
  local pass status
  "$APP/Contents/MacOS/service" --write-plists >"$WORK/write-plists.log" 2>&1 &
  write_pid=$!
  for pass in $("$SEQ" 1 60); do
    if ! kill -0 "$write_pid" 2>/dev/null; then
      wait "$write_pid"
      status=$?
      # Collected: the pid is no longer ours to signal.
      write_pid=""
      return "$status"
    fi
    sleep 1
  done
  end_plist_writer
  return 124
}

# The writer of the rejected bundle runs as root: TERM, then KILL, and it is collected.
end_plist_writer() {
  [ -n "$write_pid" ] || return 0
  kill -TERM "$write_pid" 2>/dev/null
  sleep 1
  kill -KILL "$write_pid" 2>/dev/null
  wait "$write_pid" 2>/dev/null
  write_pid=""
  return 0
}

# ---------------------------------------------------------------------------------------------
# Rollback.

restore_old_bundle() {
  [ "$bundle_swapped" = "1" ] || return 0
  if [ ! -d "$APP.bak" ] || [ -L "$APP.bak" ]; then
    log_line "[root-update] CRITICAL: valid application backup is unavailable"
    return 1
  fi
  if [ -e "$APP" ] || [ -L "$APP" ]; then
    if [ -e "$APP.failed-update" ] || [ -L "$APP.failed-update" ] || ! mv "$APP" "$APP.failed-update"; then
      log_line "[root-update] CRITICAL: could not vacate failed bundle safely"
      return 1
    fi
  fi
  if ! mv "$APP.bak" "$APP"; then
    log_line "[root-update] CRITICAL: failed to restore application bundle"
    if [ ! -e "$APP" ] && [ ! -L "$APP" ]; then
      mv "$APP.failed-update" "$APP" 2>/dev/null
    fi
    return 1
  fi
  rm -rf "$APP.failed-update"
  bundle_swapped=0
  return 0
}

# Runs at every exit; does nothing once the update was committed or the rollback ran.
rollback_transaction() {
  [ "$rollback_done" = "1" ] && return 0
  rollback_done=1
  restore_failed=0
  # Ended while the new binary wrote the lists: that writer goes before anything is restored.
  end_plist_writer
  # A socket is removed only once its job is known to have stopped.
  if stop_daemon; then
    remove_stale_daemon_socket
  else
    restore_failed=1
  fi
  capture_stopping_agent_pids
  if stop_agents; then
    remove_stale_agent_sockets
  else
    restore_failed=1
  fi
  restore_old_bundle || restore_failed=1
  cp "$DAEMON_BACKUP" "$DAEMON_LIST" || restore_failed=1
  cp "$AGENT_BACKUP" "$AGENT_LIST" || restore_failed=1
  touch "$FAILURE_MARKER" || restore_failed=1
  launchctl load -w "$DAEMON_LIST" 2>/dev/null ||
    launchctl bootstrap system "$DAEMON_LIST" 2>/dev/null ||
    restore_failed=1
  daemon_ready || restore_failed=1
  bootstrap_agents || restore_failed=1
  agent_ready || restore_failed=1
  if [ "$restore_failed" = "0" ]; then
    { daemon_snapshot_stable && agent_snapshot_stable; } || restore_failed=1
  fi
  if [ "$restore_failed" = "1" ]; then
    log_line "[root-update] CRITICAL: rollback restoration failed"
  else
    log_line "[root-update] Rollback daemon and agents verified healthy"
  fi
}

# ---------------------------------------------------------------------------------------------
# The transaction.

trap rollback_transaction EXIT

# Users with an interactive instance of the application open, for the relaunch after the commit.
for uid in $UIDS; do
  for pid in $(candidate_pids "$uid"); do
    args=$(process_args "$pid") || continue
    case "$args" in
      *"$APP_PREFIX"*) ;;
      *) continue ;;
    esac
    if printf '%s\n' "$args" | grep -Eq '(^|[[:space:]])(--server|--service|--update)([[:space:]]|$)'; then
      continue
    fi
    gui_uids="${gui_uids:+$gui_uids }$uid"
    break
  done
done

capture_agent_snapshot || abort "[root-update] old LaunchAgent readiness check failed before shutdown"
capture_stopping_agent_pids
stop_daemon || abort "[root-update] daemon did not stop before bundle swap"
stop_agents || abort "[root-update] old LaunchAgent did not stop before bundle swap"
# No process may keep the old bundle mapped across the swap.
stop_user_bundle_processes || abort "[root-update] Vexaloom GUI process did not stop before bundle swap"
remove_stale_daemon_socket
remove_stale_agent_sockets

if [ -e "$staged_bundle" ] || [ -L "$staged_bundle" ]; then
  abort "[root-update] staged bundle path already exists, aborting"
fi
if ! ditto "$STAGED" "$staged_bundle" 2>/dev/null; then
  log_line "[root-update] ditto failed, aborting update"
  rm -rf "$staged_bundle"
  exit 1
fi
if ! { [ -d "$staged_bundle/Contents/MacOS" ] && [ -f "$staged_bundle/Contents/MacOS/$NAME" ] &&
  [ -f "$staged_bundle/Contents/MacOS/service" ] && [ -f "$staged_bundle/Contents/Info.plist" ]; }; then
  log_line "[root-update] staged bundle validation failed, aborting"
  rm -rf "$staged_bundle"
  exit 1
fi

if ! mv "$APP" "$APP.bak"; then
  log_line "[root-update] backup mv failed, aborting"
  rm -rf "$staged_bundle"
  exit 1
fi
bundle_swapped=1
mv "$staged_bundle" "$APP" || abort "[root-update] replacement mv failed, restoring backup"

# The daemon runs code from the bundle: root-owned, not writable by group or others.
{ chown -R root:wheel "$APP" && chmod -R go-w "$APP"; } || abort "[root-update] chown failed, restoring backup"
xattr -r -d com.apple.quarantine "$APP" 2>/dev/null
for hardened in "$APP" "$APP/Contents" "$APP/Contents/MacOS" "$APP/Contents/MacOS/service" \
  "$APP/Contents/MacOS/$NAME"; do
  { chown root:wheel "$hardened" && chmod 755 "$hardened"; } || abort "[root-update] hardening failed, restoring backup"
done

if ! write_new_plists; then
  log_line "[root-update] CRITICAL: new binary failed to write plists"
  cat "$WORK/write-plists.log" >>"$LOG" 2>/dev/null
  exit 1
fi
log_line "[root-update] Plist definitions written by new binary"

# Registration alone proves nothing: the service could exit at once.
launchctl load -w "$DAEMON_LIST" 2>/dev/null ||
  launchctl bootstrap system "$DAEMON_LIST" 2>/dev/null ||
  abort "[root-update] CRITICAL: daemon reload failed, restoring backup"
daemon_ready || abort "[root-update] CRITICAL: daemon failed readiness check, restoring"
{ bootstrap_agents && agent_ready; } || abort "[root-update] CRITICAL: agent bootstrap failed, rolling back"
# Last look before the only rollback copy is deleted.
{ daemon_snapshot_stable && agent_snapshot_stable; } ||
  abort "[root-update] CRITICAL: daemon or agent stopped before commit, restoring"

rollback_done=1
bundle_swapped=0
rm -rf "$APP.bak" || log_line "[root-update] WARNING: committed update but could not remove backup"

for uid in $gui_uids; do
  launchctl asuser "$uid" open -a "$APP" 2>/dev/null
done

log_line "[root-update] Done!"
rm -rf "$WORK"
