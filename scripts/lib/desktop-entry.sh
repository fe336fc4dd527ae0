# The desktop entry that makes the desktop hand vantor-beta:// links to the
# application. Sourced by scripts/run and the tests of the link path.
#   install_desktop_entry <executable>   remove_desktop_entry
app_id=com.vantor-voice.beta

desktop_entry_path() { echo "${XDG_DATA_HOME:-$HOME/.local/share}/applications/$app_id.desktop"; }

# An Exec argument as the Desktop Entry rules quote it: bare when it holds no
# reserved character (the form every opener reads, Debian's xdg-open on a
# window-manager-only session included), else in double quotes with ", `, $
# and \ escaped, and every \ of that doubled for the string value.
desktop_exec_arg() {
  local arg=$1
  if [[ $arg != *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]* ]]; then
    printf '%s' "$arg"
    return
  fi
  arg=${arg//\\/\\\\}
  arg=${arg//\"/\\\"}
  arg=${arg//\`/\\\`}
  arg=${arg//\$/\\\$}
  arg=${arg//\\/\\\\}
  printf '"%s"' "$arg"
}

install_desktop_entry() {  # executable
  local file
  file=$(desktop_entry_path)
  mkdir -p "$(dirname "$file")"
  cat >"$file" <<ENTRY
[Desktop Entry]
Type=Application
Name=Vantor Vuzoz Beta
Exec=$(desktop_exec_arg "$1") %u
Terminal=false
NoDisplay=false
Categories=Utility;
MimeType=x-scheme-handler/vantor-beta;
StartupWMClass=vantor-vuzoz
ENTRY
  if command -v xdg-mime >/dev/null 2>&1; then
    xdg-mime default "$app_id.desktop" x-scheme-handler/vantor-beta >/dev/null 2>&1 || true
  fi
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$(dirname "$file")" >/dev/null 2>&1 || true
  fi
}

remove_desktop_entry() {
  local file
  file=$(desktop_entry_path)
  rm -f "$file"
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$(dirname "$file")" >/dev/null 2>&1 || true
  fi
}
