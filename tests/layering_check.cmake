# The layers' includes: the record store includes nothing of the programs,
# and personnel-data and personnel-web nothing of the console program (the
# terminal layer and the operations). Run as
#   cmake -DSOURCE_DIR=<the source tree> -P layering_check.cmake
# it fails, naming every offending line, when a source under a folder
# includes a header under a folder it must not. That personnel_data and
# personnel_web link no library of the console program is held by their
# targets: a call into it from their sources does not link.

# A folder, and the folders whose headers its sources must not include.
set(rules
    "src/records:console,operations,data,web"
    "src/data:console,operations,web"
    "src/web:console,operations")

set(offending "")
foreach(rule IN LISTS rules)
  string(REPLACE ":" ";" fields "${rule}")
  list(GET fields 0 folder)
  list(GET fields 1 forbidden)
  string(REPLACE "," "|" forbidden "${forbidden}")
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${forbidden})/")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
      string(APPEND offending "  ${name}: ${line}\n")
    endforeach()
  endforeach()
endforeach()

if(NOT offending STREQUAL "")
  message(FATAL_ERROR "includes across the layers:\n${offending}")
endif()
