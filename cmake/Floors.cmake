# One static library per source folder. A folder's library links only the
# folders below it: core is the ground, server the framework, printing,
# printing/jobs, scanning and devices the domains (among themselves without
# cycles), ui the composition root. A call into a higher floor is left
# unresolved where nothing above pulls it in; tests/CheckFloors.cmake checks
# the includes themselves.
#
# orvn_floor_library(<target> <folder> [ONLY <regex>] [EXCLUDE <regex>] [OPTIONAL]
#                    [FLOORS <targets>...] [LIBS <targets>...])
#   Sources: <folder>/*.cpp, those ONLY matches, without those EXCLUDE
#   matches (none: an error, or no library with OPTIONAL). FLOORS are the
#   libraries of the floors below (public: what includes their headers needs
#   them); LIBS are outside libraries its own sources use.
function(orvn_floor_library target folder)
  cmake_parse_arguments(F "OPTIONAL" "ONLY;EXCLUDE" "FLOORS;LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(F_ONLY)
    list(FILTER _sources INCLUDE REGEX "${F_ONLY}")
  endif()
  if(F_EXCLUDE)
    list(FILTER _sources EXCLUDE REGEX "${F_EXCLUDE}")
  endif()
  if(NOT _sources)
    if(F_OPTIONAL)
      return()
    endif()
    message(FATAL_ERROR "No sources for ${target} in ${folder}")
  endif()
  add_library(${target} STATIC ${_sources})
  target_link_libraries(${target} PUBLIC ${F_FLOORS} PRIVATE ${F_LIBS})
endfunction()

# The base every folder's library builds on: the source root as include
# folder, the generated version header and the compile definitions.
function(orvn_floor_base target)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW
    ORVN_ARCH="${CMAKE_SYSTEM_PROCESSOR}")
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json Boost::headers Threads::Threads)
endfunction()
