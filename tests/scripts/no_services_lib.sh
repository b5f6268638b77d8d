# Shell helper of the tests that expect the built-in sample switch to
# answer: services running at the platform's default directory would answer
# instead. without_default_services CMD... runs CMD with none there: as
# root that directory is /run/adrsvc, hidden under a tmpfs in a private
# mount namespace (HIDE_SERVICES is that mount, for a namespace of the
# caller's own); for another user an empty runtime directory.
HIDE_SERVICES='mount -t tmpfs adrsvc-none /run'
if [ "$(id -u)" -ne 0 ] && [ -z "${ADRSVC_TEST_RUNTIME:-}" ]; then
  ADRSVC_TEST_RUNTIME=$(mktemp -d)
  export XDG_RUNTIME_DIR=$ADRSVC_TEST_RUNTIME ADRSVC_TEST_RUNTIME
fi
without_default_services() {
  if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
    unshare --mount -- bash -c "set -e; $HIDE_SERVICES"'; exec "$@"' _ "$@"
  else
    "$@"
  fi
}
