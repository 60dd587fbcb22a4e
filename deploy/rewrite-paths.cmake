# Copies a deployment file (the systemd unit, the nginx site) into the
# install tree with the Debian package's paths replaced by those of the
# prefix layout: the nginx site's body beside the site instead of in
# /etc/nginx/snippets, the rest under the actual install prefix. Run at
# install time by deploy/CMakeLists.txt:
#   cmake -DSRC=... -DDEST=... -DPREFIX=... -DSBINDIR=... -DDATADIR=... -DDOCDIR=... -P rewrite-paths.cmake
file(READ "${SRC}" text)
string(REPLACE "/etc/nginx/snippets/kalendoweb-site.conf" "${DATADIR}/kalendoweb/nginx/kalendoweb-site.conf" text "${text}")
string(REPLACE "/usr/share/doc/kalendoweb" "${DOCDIR}" text "${text}")
string(REPLACE "/usr/share/kalendoweb" "${DATADIR}/kalendoweb" text "${text}")
string(REPLACE "/usr/sbin/kalendoweb" "${SBINDIR}/kalendoweb" text "${text}")
get_filename_component(dir "${DEST}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${DEST}" "${text}")
message(STATUS "Installing (paths for ${PREFIX}): ${DEST}")
