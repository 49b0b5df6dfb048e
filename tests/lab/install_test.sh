#!/usr/bin/env bash
# The Debian packages installed on this machine and used in the lab, then removed:
#   - apt installs veyra and veyra-client from the files the "packages" test made; systemd-analyze verifies
#     the installed unit;
#   - the installed core runs in the client namespace as veyra.service would run it: the unit's command
#     line and environment, its capability bounding set (setpriv; PID 1 here is not systemd, so the
#     sandbox options themselves are not exercised), no new privileges; it registers with the test node;
#   - the installed veyra_client on a virtual screen with trayer as the notification area: the tray icon
#     appears, its menu connects and disconnects the real core (clicks by xdotool), the icon's dot follows
#     the state; closing the window keeps the program in the tray and a second start shows the window and
#     ends at once; the menu's "Выход" ends it; screenshots of the tray, its menu and its tooltip;
#   - a change of the capture method ends the core with status 0 (the unit restarts it);
#   - apt purge leaves nothing of the packages behind but the storage folder /var/lib/veyra.
# A machine that has the packages installed already, or a storage folder of its own, is left alone (skip).
#
#   install_test.sh LAB PACKAGES_DIR VERSION TESTNODE SHOTS_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
require_root
lab=$(realpath "$1") debs=$(realpath "$2") version=$3 node_bin=$(realpath "$4") shots=$5
core_deb=$debs/veyra_${version}_amd64.deb client_deb=$debs/veyra-client_${version}_amd64.deb
for tool in Xvfb trayer xdotool import xwininfo curl setpriv systemd-analyze; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
[ -f "$core_deb" ] && [ -f "$client_deb" ] || fail "no packages in $debs (the test \"packages\" makes them)"
for pkg in veyra veyra-client; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed'; then
    echo "SKIP: $pkg is installed on this machine; the test would remove it"
    exit 77
  fi
done
storage=/var/lib/veyra
[ ! -e "$storage" ] || { echo "SKIP: $storage exists; the test would remove it"; exit 77; }

# Whatever happens, the packages and the storage folder go again, then the lab.
installed=0
finish() {
  if [ "$installed" -eq 1 ]; then
    apt-get purge -y -q veyra veyra-client >"$work/purge-on-exit.log" 2>&1 || dpkg --purge veyra veyra-client || true
  fi
  rm -rf "$storage"
  lab_end
}
lab_begin "$lab" "vin$$"
trap finish EXIT
mkdir -p "$shots"

# wait_until SECONDS WHAT COMMAND...: polls COMMAND every 0.2 s.
wait_until() {
  local seconds=$1 what=$2 i
  shift 2
  for i in $(seq 1 $((seconds * 5))); do "$@" && return 0; sleep 0.2; done
  dump_logs
  fail "$what within $seconds s"
}

echo "== install"
installed=1
apt-get install -y -q --no-install-recommends "$core_deb" "$client_deb" >"$work/apt-install.log" 2>&1 ||
  { cat "$work/apt-install.log"; fail "apt install"; }
files=$( (dpkg -L veyra; dpkg -L veyra-client) | sort -u)
for path in /usr/sbin/veyra /usr/bin/veyra_client /lib/systemd/system/veyra.service \
            /usr/share/applications/veyra-client.desktop /usr/share/icons/hicolor/48x48/apps/veyra-client.png; do
  [ -e "$path" ] || fail "$path is not installed"
done
check [ "$(stat -c %a "$storage")" = 700 ]
check [ "$(/usr/sbin/veyra --version)" = "veyra $version" ]
unit=/lib/systemd/system/veyra.service
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
echo "systemd-analyze verify: ok"
systemd-analyze security --offline=yes "$unit" 2>&1 | tail -n 1

# The unit's own lines, as systemd would use them: %S is /var/lib for a system service.
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
exec_start=$(unit_value ExecStart)
environment=$(unit_value Environment | sed 's|%S|/var/lib|g')
bounding=$(unit_value CapabilityBoundingSet)
check [ "$(unit_value Restart)" = always ]
check [ "$(unit_value StateDirectory)" = veyra ]
caps=$(for c in $bounding; do c=${c#CAP_}; printf ',+%s' "${c,,}"; done)
echo "ExecStart=$exec_start Environment=$environment caps=${caps#,}"

echo "== the core as the unit runs it"
cat >"$work/welcome.json" <<JSON
{"client_location":"Lab City","node_city":"Labtown","client_country":"RU","client_id":"lab-install",
 "nodes":{"NL":["n1.veyra.example:198.51.100.10"],"DE":["n2.veyra.example:198.51.100.11"]}}
JSON
node_nat
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --welcome-json="$work/welcome.json" --tun=vnode0
# shellcheck disable=SC2086 # the unit's environment and command line are word lists
(umask 0077 && exec ip netns exec "$LAB_NS_CLIENT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C $environment \
  setpriv --bounding-set=-all"$caps" --inh-caps=-all --no-new-privs -- $exec_start) >"$work/core.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")
link_up() { [ "$(cmd status 2>/dev/null | json_get link_up 2>/dev/null)" = true ]; }
wait_until 90 "the core registers with the node" link_up
# Only the three network capabilities: NET_BIND_SERVICE (10), NET_ADMIN (12), NET_RAW (13).
check [ "$(awk '/^CapBnd/{print $2}' "/proc/$core_pid/status")" = 0000000000003400 ]
check [ "$(awk '/^CapEff/{print $2}' "/proc/$core_pid/status")" = 0000000000003400 ]
check [ "$(awk '/^NoNewPrivs/{print $2}' "/proc/$core_pid/status")" = 1 ]
check [ -f "$storage/Veyra/config.json" ]
echo "status: $(cmd status)"

echo "== the window and its tray icon"
start_xvfb 1280x880x24
export DISPLAY=":$display"
# The notification area along the bottom edge, below the window (a bare X server stacks by mapping order).
in_client env DISPLAY=":$display" trayer --edge bottom --align right --widthtype request --height 32 \
  --SetDockType false --transparent false --tint 0x303030 >"$work/trayer.log" 2>&1 &
pids+=($!)
has_panel() { xwininfo -root -children | grep -qF '("panel" "trayer")'; }
wait_until 10 "trayer's panel" has_panel
mkdir -p "$work/gui/xdg" "$work/gui/run"
chmod 700 "$work/gui/run"
client() {
  in_client env -i PATH="$PATH" HOME="$work/gui" XDG_CONFIG_HOME="$work/gui/xdg" XDG_RUNTIME_DIR="$work/gui/run" \
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG=ru_RU.UTF-8 "$@"
}
client /usr/bin/veyra_client >"$work/gui.log" 2>&1 &
gui_pid=$!
pids+=("$gui_pid")

# The icon: the program's window embedded in trayer's panel. Its geometry in root coordinates.
tray_icon_id() { xwininfo -root -tree | awk '/\("panel" "trayer"\)/{p=1; next} p && /"veyra_client"/{print $1; exit}'; }
has_tray_icon() { [ -n "$(tray_icon_id)" ]; }
wait_until 20 "the tray icon" has_tray_icon
icon=$(tray_icon_id)
read -r ix iy iw ih < <(xwininfo -id "$icon" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
  /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}')
echo "tray icon $icon at ${ix},${iy} ${iw}x${ih}"
main_window=$(xwininfo -root -children | awk '/"Veyra": \("veyra_client"/{print $1; exit}')
[ -n "$main_window" ] || fail "no main window"

# dot_pixels COLOUR: pixels of the icon within 12 % of the dot's colour.
dot_pixels() {
  import -window root -crop "${iw}x${ih}+${ix}+${iy}" +repage "$work/icon.png"
  convert "$work/icon.png" -alpha off -fuzz 12% -fill black +opaque "$1" -fill white -opaque "$1" \
    -format '%[fx:round(mean*w*h)]' info:
}
red='#d93025' green='#2eb84f'
icon_is() {  # icon_is COLOUR OTHER: the dot has COLOUR and none of OTHER
  local want other
  want=$(dot_pixels "$1") other=$(dot_pixels "$2")
  echo "icon: $want pixels of $1, $other of $2" >"$work/icon.log"
  [ "$want" -ge 6 ] && [ "$other" -le 1 ]
}
tray_shot() {  # tray_shot NAME: the bottom right corner of the screen, with the icon and any menu
  import -window root -crop 420x300+860+580 +repage "$shots/tray-$1.png"
  echo "screenshot $shots/tray-$1.png"
}
# The open menu: the largest viewable top-level window of the program other than the main window (a
# tooltip may be up as well; closed menus stay as unmapped windows). Prints "X Y W H".
menu_geometry() {
  local id best="" area=0 x y w h
  for id in $(xwininfo -root -children | grep -E '"veyra_client": \("veyra_client"' | awk '{print $1}'); do
    [ "$id" = "$main_window" ] && continue
    [ "$(python3 "$here/xwindow.py" state "$id")" = viewable ] || continue
    read -r x y w h < <(xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
      /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}')
    if [ $((w * h)) -gt "$area" ]; then area=$((w * h)); best="$x $y $w $h"; fi
  done
  [ "$area" -gt 2000 ] && echo "$best"
}
# menu_open: a right click on the icon; sets mx, my, mw, mh to the menu's geometry.
menu_open() {
  xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 3
  wait_until 5 "the tray menu" menu_geometry
  read -r mx my mw mh < <(menu_geometry)
}
# Entries are one line high from the top; the separators are thin.
menu_click_first() {
  menu_open
  xdotool mousemove $((mx + 40)) $((my + 14)) click 1
}

wait_until 20 "the red dot (disconnected)" icon_is "$red" "$green"
tray_shot disconnected
menu_open
tray_shot menu-disconnected
xdotool key Escape
sleep 0.5

echo "== connect from the tray"
menu_click_first
tunnel_up() { [ "$(cmd status 2>/dev/null | json_get tunnel_up 2>/dev/null)" = true ]; }
wait_until 60 "the tunnel comes up" tunnel_up
wait_until 20 "the green dot (connected)" icon_is "$green" "$red"
tray_shot connected
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2))
sleep 2
tray_shot tooltip-connected
menu_open
tray_shot menu-connected
xdotool key Escape
sleep 0.5

echo "== disconnect from the tray"
menu_click_first
tunnel_down() { [ "$(cmd status 2>/dev/null | json_get paused 2>/dev/null)" = true ] && ! tunnel_up; }
wait_until 30 "the tunnel goes down" tunnel_down
wait_until 20 "the red dot again" icon_is "$red" "$green"

echo "== close keeps it in the tray; a second start shows the window"
window_is() { [ "$(python3 "$here/xwindow.py" state "$main_window")" = "$1" ]; }
python3 "$here/xwindow.py" close "$main_window"
wait_until 10 "the window hides" window_is unmapped
kill -0 "$gui_pid" || fail "the program ended when its window was closed"
rc=0
client timeout 10 /usr/bin/veyra_client >"$work/gui-second.log" 2>&1 || rc=$?
check [ "$rc" -eq 0 ]
wait_until 10 "the window shows again" window_is viewable
check [ "$(xwininfo -root -children | grep -c '"Veyra": ("veyra_client"')" -eq 1 ]
import -window root -resize 50% "$shots/tray-raised-by-second-start.png"

echo "== quit from the tray"
menu_open
# The last entry.
xdotool mousemove $((mx + 40)) $((my + mh - 12)) click 1
rc=0
for _ in $(seq 1 50); do kill -0 "$gui_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$gui_pid" 2>/dev/null && fail "the program did not quit from the tray menu"
wait "$gui_pid" || rc=$?
check [ "$rc" -eq 0 ]

echo "== a change of the capture method ends the core with status 0"
cmd settings '{"capture_method":"nfqueue"}' >/dev/null || true
rc=0
for _ in $(seq 1 50); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$core_pid" 2>/dev/null && fail "the core still runs after the capture method changed"
wait "$core_pid" || rc=$?
check [ "$rc" -eq 0 ]
grep -q '"capture_method": "nfqueue"' "$storage/Veyra/config.json" || fail "config.json lacks the new method"

echo "== purge"
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -sf "$unit" /etc/systemd/system/multi-user.target.wants/veyra.service  # as "systemctl enable veyra" does
apt-get purge -y -q veyra veyra-client >"$work/apt-purge.log" 2>&1 || { cat "$work/apt-purge.log"; fail "apt purge"; }
installed=0
left=()
while read -r path; do
  [ -n "$path" ] || continue
  [ -d "$path" ] && [ "$path" != "$storage" ] && continue  # shared folders (/usr/share, ...) stay
  [ "$path" = "$storage" ] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done <<<"$files"
for path in /usr/share/doc/veyra /usr/share/doc/veyra-client /etc/systemd/system/multi-user.target.wants/veyra.service; do
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
[ -f "$storage/Veyra/config.json" ] || fail "the storage folder went with the purge"
echo "PASS install_test"
