# Fails when a source folder includes a header of a floor above it (the
# floors of cmake/Floors.cmake), or of the tests. Run as a test:
#   cmake -DORVN_SOURCE_DIR=<source root> -P tests/CheckFloors.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ORVN_SOURCE_DIR)
  message(FATAL_ERROR "ORVN_SOURCE_DIR is not set")
endif()

# The folders each folder may include from (its own included).
set(_may_core core)
set(_may_server core server)
set(_may_devices core server devices)
set(_may_printing core server printing)
set(_may_printing/jobs core server printing devices printing/jobs)
set(_may_scanning core server printing scanning)
set(_domains core server printing printing/jobs scanning devices)
set(_may_ui ${_domains} ui)
set(_may_ui/qt ${_domains} ui ui/qt)
set(_may_ui/win ${_domains} ui ui/win)
# The program's entries put the GUI of their platform together.
set(_entries ui/orvn.cpp ui/orvn_win.cpp)
set(_known ${_domains} ui ui/qt ui/win tests bench fuzz)

set(_faults "")
foreach(_folder core server devices printing printing/jobs scanning ui ui/qt ui/win)
  file(GLOB _files RELATIVE ${ORVN_SOURCE_DIR} ${ORVN_SOURCE_DIR}/${_folder}/*.cpp ${ORVN_SOURCE_DIR}/${_folder}/*.h)
  foreach(_file IN LISTS _files)
    set(_may ${_may_${_folder}})
    if(_file IN_LIST _entries)
      list(APPEND _may ui/qt ui/win)
    endif()
    file(STRINGS ${ORVN_SOURCE_DIR}/${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" _header "${_line}")
      get_filename_component(_from ${_header} DIRECTORY)
      # Top and "tests/..." both count: a header outside the known folders
      # (the generated version header) is no floor.
      string(REGEX MATCH "^[^/]+" _top "${_from}")
      if(NOT _from OR NOT (_from IN_LIST _known OR _top IN_LIST _known))
        continue()
      endif()
      if(NOT _from IN_LIST _may)
        list(APPEND _faults "${_file} includes ${_header}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "Includes of a higher floor:\n  ${_text}")
endif()
message(STATUS "Every folder includes only its own floor and those below")
