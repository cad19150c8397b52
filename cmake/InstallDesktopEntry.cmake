# Writes the desktop entry at install time (included by the install code of
# src/shell). In: VK_DESKTOP_IN (the template), VK_BINDIR (absolute or below the
# prefix), VK_DATADIR, CMAKE_INSTALL_PREFIX, and DESTDIR from the environment.
#
# Exec= follows the Desktop Entry rules: a path holding anything but letters,
# digits and _ . / + , = @ : - is put in double quotes, with \ " $ and ` escaped
# by a backslash inside them; a % is written %% (which the rules allow only
# outside quotes: a prefix holding both a blank and a % cannot be named); then,
# as for every string value, each backslash is written twice. So a prefix such as "~/my apps" gives
# an entry that desktop-file-validate and GLib accept.
set(_bindir "${VK_BINDIR}")
if(NOT IS_ABSOLUTE "${_bindir}")
  set(_bindir "${CMAKE_INSTALL_PREFIX}/${_bindir}")
endif()
set(_exec "${_bindir}/velmora-korrivane")
if(_exec MATCHES "[^A-Za-z0-9_./+,=@:-]")
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  string(REPLACE "\"" "\\\"" _exec "${_exec}")
  string(REPLACE "$" "\\$" _exec "${_exec}")
  string(REPLACE "`" "\\`" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
string(REPLACE "%" "%%" _exec "${_exec}")
string(REPLACE "\\" "\\\\" _exec "${_exec}")

file(READ "${VK_DESKTOP_IN}" _entry)
string(REPLACE "@EXEC@" "${_exec}" _entry "${_entry}")
set(_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VK_DATADIR}/applications")
file(MAKE_DIRECTORY "${_dest}")
message(STATUS "Installing: ${_dest}/net.velmora-korrivane.client.desktop")
file(WRITE "${_dest}/net.velmora-korrivane.client.desktop" "${_entry}")
