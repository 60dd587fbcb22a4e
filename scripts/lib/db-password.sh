# Sourced by the scripts that log in as the service's role. Reads the
# database password exactly as the service does: KALENDOWEB_DB_PASSWORD_FILE
# wins, its content less one trailing line feed; else KALENDOWEB_DB_PASSWORD.
#
#   configured_password   sets $password; returns 1 when neither is set or
#                         the file cannot be read (the caller says what then)
configured_password() {
  if [ -n "${KALENDOWEB_DB_PASSWORD_FILE:-}" ]; then
    [ -r "$KALENDOWEB_DB_PASSWORD_FILE" ] || return 1
    # The x keeps command substitution from dropping every trailing line feed.
    password=$(cat -- "$KALENDOWEB_DB_PASSWORD_FILE"; printf x)
    password=${password%x}
    password=${password%$'\n'}
  elif [ -n "${KALENDOWEB_DB_PASSWORD+set}" ]; then
    password=$KALENDOWEB_DB_PASSWORD
  else
    return 1
  fi
}
