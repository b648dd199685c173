# Sourced by the test scripts: `stage NAME` starts a named stage and ends
# the one before; when the script exits, each stage's time is printed, the
# one that failed marked so.
STAGE_NAMES=()
STAGE_SECONDS=()
_stage_name=""
_stage_start=0

_stage_end() {
  [ -n "$_stage_name" ] || return 0
  STAGE_NAMES+=("$_stage_name")
  STAGE_SECONDS+=($((SECONDS - _stage_start)))
  _stage_name=""
}

stage() {
  _stage_end
  _stage_name="$*"
  _stage_start=$SECONDS
  echo "=== $* ($(date +%H:%M:%S))"
}

_stage_summary() {
  local status=$?
  [ -n "$_stage_name" ] && [ $status -ne 0 ] && _stage_name="$_stage_name (FAILED)"
  _stage_end
  [ ${#STAGE_NAMES[@]} -gt 0 ] || return $status
  echo "=== time per stage"
  local total=0 i
  for i in "${!STAGE_NAMES[@]}"; do
    printf '%6d s  %s\n' "${STAGE_SECONDS[$i]}" "${STAGE_NAMES[$i]}"
    total=$((total + STAGE_SECONDS[i]))
  done
  printf '%6d s  total\n' "$total"
  return $status
}
trap _stage_summary EXIT
