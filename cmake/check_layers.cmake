# The layering check: every include line of the agent's sources against the floors
# of service/floors.txt. Run as
#   cmake -DSOURCE_DIR=<checkout> -P cmake/check_layers.cmake
# It fails, naming each file and the header it should not reach, when a file
# includes a header of a floor its row does not allow (a floor above its own, or
# one beside it that it was never meant to know).
cmake_minimum_required(VERSION 3.18)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<checkout> -P check_layers.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/floors.cmake)
orvix_read_floors(${SOURCE_DIR})

set(violations "")
set(checked 0)
foreach(floor IN LISTS ORVIX_FLOORS)
  foreach(unit IN LISTS ORVIX_FLOOR_${floor}_FILES)
    file(STRINGS ${unit} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      get_filename_component(header ${header} NAME)
      math(EXPR checked "${checked} + 1")
      # Headers the table does not name (generated ones, the libraries') have no floor.
      if(NOT DEFINED ORVIX_FLOOR_OF_${header})
        continue()
      endif()
      set(target_floor ${ORVIX_FLOOR_OF_${header}})
      if(NOT target_floor IN_LIST ORVIX_FLOOR_${floor}_ALLOWS)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${unit})
        list(APPEND violations "  ${shown} (${floor}) includes ${header} (${target_floor})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(LENGTH violations count)
  list(JOIN violations "\n" shown)
  message(FATAL_ERROR
    "${count} include(s) reach a floor that service/floors.txt does not allow:\n${shown}\n"
    "Move the code to the floor it belongs to, or pass what it needs in from above.")
endif()
message(STATUS "Layering: ${checked} include lines, every one within its floor's reach")
