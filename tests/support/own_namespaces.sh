#!/bin/sh
# Runs a command in PID and mount namespaces of its own:
#   own_namespaces.sh PROGRAM [ARG...]
# It sees and can signal only what it started, what it leaves ends with it,
# and what it mounts nobody outside sees. Root makes them directly. Another
# user may only make them inside a user namespace of its own: there it keeps
# its own user id (tests tell root from other users by it) and, within the
# namespace, the right to mount over its own folders; files of other users
# stay as closed to it as before.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --pid --fork --mount-proc "$@"
fi
exec unshare --map-current-user --keep-caps --pid --fork --mount-proc "$@"
