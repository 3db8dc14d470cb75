# Fails when a source file includes across a boundary the layering forbids:
# each folder below names the only quoted includes it may write (a regular
# expression on the included path), besides the folder's own files (beside
# the one that includes it, or named from the folder's top). Angle-bracket includes (the standard library, the
# system, the tool's third-party libraries) are not looked at.
#   cmake -DROOT=<source tree> -P check_include_boundaries.cmake
cmake_policy(SET CMP0007 NEW)

# folder > what its quoted includes may name
set(rules
  # The seam calls nothing above it.
  "src/driver>^driver/"
  # The protocol's facts stand on their own.
  "src/protocol>^(protocol/|usbdaq\\.h$)"
  # The link knows the seam and the protocol, no instrument and no C boundary.
  "src/link>^(link/|driver/|protocol/|usbdaq\\.h$)"
  "src/instrument>^(instrument/|link/|driver/|protocol/|usbdaq\\.h$)"
  # A backend implements the seam and knows nothing of the link.
  "backends>^(driver/|windows_d2xx/|posix_serial/)"
  # The tool is an application: the public header, and the named interfaces
  # it needs besides (the status names, the tty discovery, the served module,
  # the session recorder's session.h, the protocol's facts), never the link
  # or the simulator's inside.
  "tool>^(usbdaq\\.h|api/status_names\\.h|posix_serial/(tty_discovery|device_events)\\.h|usbdaq_sim/served_module\\.h|session\\.h|protocol/(values|commands)\\.h)$"
)

set(found "")
foreach(rule IN LISTS rules)
  string(FIND "${rule}" ">" at)
  string(SUBSTRING "${rule}" 0 ${at} dir)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${rule}" ${at} -1 allowed)
  if(NOT IS_DIRECTORY "${ROOT}/${dir}")
    list(APPEND found "${dir}: no such folder")
    continue()
  endif()
  file(GLOB_RECURSE sources "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/tests/")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" path "${line}")
      get_filename_component(folder "${source}" DIRECTORY)
      if(NOT path MATCHES "/" AND EXISTS "${folder}/${path}")
        continue()  # a neighbour
      endif()
      if(EXISTS "${ROOT}/${dir}/${path}")
        continue()  # the folder's own, named from its top
      endif()
      if(NOT path MATCHES "${allowed}")
        file(RELATIVE_PATH where "${ROOT}" "${source}")
        list(APPEND found "${where} includes \"${path}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

if(found)
  foreach(hit IN LISTS found)
    message(NOTICE "  ${hit}")
  endforeach()
  message(FATAL_ERROR "includes cross a boundary (above)")
endif()
