# Sourced by the fake tools: finds ROOT (the nearest ancestor of the tool holding a "fake"
# directory), appends the call to ROOT/fake/<tool>.log and offers `failing WHAT`, true when the
# file ROOT/fake/fail/WHAT exists. Uses no program from PATH.
fake_dir=${0%/*}
while [ -n "$fake_dir" ] && [ ! -d "$fake_dir/fake" ]; do
  fake_dir=${fake_dir%/*}
done
if [ ! -d "$fake_dir/fake" ]; then
  echo "${0##*/}: no fake state directory above $0" >&2
  exit 70
fi
FAKE="$fake_dir/fake"
TOOL=${0##*/}
printf '%s\n' "${FAKE_ASUSER:+$FAKE_ASUSER }$*" >>"$FAKE/$TOOL.log"
failing() {
  [ -e "$FAKE/fail/$1" ]
}
