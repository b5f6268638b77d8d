# What the systemd unit tests share: the settings of a unit, the deepest
# folder holding several paths, and the checks of a program's strace log
# against the unit's sandbox. Needs $work, $unit and fail().

setting() { sed -n "s/^$1=//p" "$unit"; }

# systemd-analyze verify finds nothing to say of the unit of NAME, with the
# installed program's path pointing at this build's PROGRAM and its manual
# page NAME.8 (in MAN_DIR) where man finds it.
verify_unit() {
  local name=$1 program=$2 man_dir=$3 installed out
  installed=$(setting ExecStart | awk '{print $1}')
  mkdir -p "$work/verify" "$work/man/man8"
  sed "s|^ExecStart=$installed|ExecStart=$program|" "$unit" >"$work/verify/$name.service"
  ln -s "$man_dir/$name.8.gz" "$work/man/man8/"
  out=$(MANPATH=$work/man systemd-analyze verify "$work/verify/$name.service" 2>&1) ||
    { echo "$out"; fail "systemd-analyze verify failed"; }
  [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify warns"; }
}

# The deepest folder holding both paths.
common_dir() {
  local dir=$1
  while [[ "$2/" != "$dir/"* ]]; do dir=$(dirname "$dir"); done
  echo "$dir"
}

# What PROGRAM did under strace (LOG, from its execve on: what setpriv did
# before is systemd's part): only system calls that the unit's
# SystemCallFilter lets through, only the address families it allows, no
# memory both writable and executable, no new namespaces, no device but
# those PrivateDevices leaves, nothing written under /proc/sys or /sys.
# Sets made to the system calls made.
check_trace() {
  local log=$1 program=$2
  expand() {  # the system calls of a systemd-analyze group, nested groups expanded
    systemd-analyze syscall-filter "$1" | awk '/^ / && $1 !~ /^#/ {print $1}' | while read -r name; do
      if [[ $name == @* ]]; then expand "$name"; else echo "$name"; fi
    done
  }
  local allowed=$work/allowed
  for group in $(setting SystemCallFilter | grep -v '^~'); do expand "$group"; done | sort -u >"$allowed"
  for group in $(setting SystemCallFilter | sed -n 's/^~//p'); do expand "$group"; done |
    sort -u | comm -23 "$allowed" - >"$allowed.kept"
  awk -v exec="execve(\"$program\"" 'index($0, exec) {on = 1} on' "$log" >"$log.program"
  log=$log.program
  made=$(sed -E 's/^[0-9]+ +//' "$log" | grep -oE '^[a-z_0-9]+\(' | tr -d '(' | sort -u)
  # systemd lets execve through whatever the filter says, to start the program.
  local denied
  denied=$(comm -23 <(echo "$made") <(sort -u "$allowed.kept" <(echo execve)))
  [ -z "$denied" ] || fail "system calls outside SystemCallFilter: $denied"
  local families family devices
  families=$(grep -oE 'socket\((AF|PF)_[A-Z0-9]+' "$log" | sed 's/.*(//; s/^PF_/AF_/' | sort -u)
  for family in $families; do
    [[ " $(setting RestrictAddressFamilies) " == *" $family "* ]] ||
      fail "a socket of $family, outside RestrictAddressFamilies"
  done
  ! grep -E 'PROT_(WRITE\|PROT_EXEC|EXEC\|PROT_WRITE|READ\|PROT_WRITE\|PROT_EXEC)' "$log" ||
    fail "memory both writable and executable (MemoryDenyWriteExecute)"
  ! grep -E 'CLONE_NEW|unshare\(|setns\(' "$log" || fail "a new namespace (RestrictNamespaces)"
  devices=$(grep -oE '"/dev/[^"]*"' "$log" | tr -d '"' | sort -u |
            grep -vxE '/dev/(null|zero|full|random|urandom|tty|pts/.*|shm/.*|log)' || true)
  [ -z "$devices" ] || fail "devices PrivateDevices hides: $devices"
  ! grep -E '"/(proc/sys|sys)/[^"]*", O_(WRONLY|RDWR)' "$log" ||
    fail "writes under /proc/sys or /sys (ProtectKernelTunables)"
}

# The shell lines that lay out a mount namespace as ProtectSystem=strict,
# ProtectHome and PrivateTmp do: /run a fresh tmpfs holding /run/adrsvc,
# $work writable for the logs, every other mount read-only, /home, /root
# and /tmp empty, with the build tree KEEP still visible at its own path.
sandbox_mounts() {
  local keep=$1
  cat <<LINES
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/adrsvc
# The test's own directory stays writable for the logs.
mount --bind "$work" "$work"
findmnt -rno TARGET | while read -r target; do
  case \$target in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*|/run|/run/*|"$work") continue ;; esac
  mount -o remount,bind,ro "\$target" 2>/dev/null || true
done
# The build tree stays visible where it is, also when it lies under one of
# the hidden folders (a checkout under /tmp): held in /run while its folder
# is replaced, then put back at its own path.
for dir in /home /root /tmp /var/tmp; do
  [ -d "\$dir" ] || continue
  case "$keep/" in
    "\$dir"/*)
      mkdir /run/.build-tree && mount --rbind "$keep" /run/.build-tree
      mount -t tmpfs tmpfs "\$dir"
      mkdir -p "$keep" && mount --rbind /run/.build-tree "$keep" ;;
    *) mount -t tmpfs tmpfs "\$dir" ;;
  esac
done
LINES
}
