# Sourced by the bench/mcp_* scripts: the windowless host of a build as a
# background process fed through a fifo, and its JSON-lines calls.
#
#   mcp_host_start          starts it in $work (made by the caller) with
#                           its own HOME and data folder; host_pid is set
#   mcp_host_call ID METHOD PARAMS
#                           sends one call and prints its answer line
#   mcp_host_stop           ends its input and waits for it
# Needs $build (the build folder) and $work.

mcp_host_start() {
  mkfifo "$work/in"
  HOME="$work" ROZUZOVER_VAULT=file "$build/rozuzover" --headless --data-dir "$work/data" \
    < "$work/in" > "$work/out" 2> "$work/err" &
  host_pid=$!
  exec 3> "$work/in"
}

mcp_host_call() {
  echo "{\"id\":$1,\"method\":\"$2\",\"params\":$3}" >&3
  local line
  for _ in $(seq 300); do
    line="$(grep -m1 "^{\"id\":$1," "$work/out" || true)"
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  echo "the host did not answer $2; its standard error:" >&2
  cat "$work/err" >&2
  return 1
}

mcp_host_stop() {
  exec 3>&- 2>/dev/null || true
  [ -n "${host_pid:-}" ] && wait "$host_pid" 2>/dev/null || true
}

# A member of a JSON answer line: json_at '["result"]["token"]' < line
json_at() {
  python3 -c "import json,sys; print(json.load(sys.stdin)$1)"
}
