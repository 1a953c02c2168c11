# cmake -DLAYERS_FILE=<trovalen_layers.cmake> -DSOURCE_DIR=<src> -P CheckLayers.cmake
#
# Reads every #include "core/..." line of src/core/<folder> and src/platform and fails, naming
# each offending line, when a folder includes a header of a core library that is not its own nor
# below it (the reach written by trovalen_layer_check), or of a folder that has no library.
cmake_minimum_required(VERSION 3.25)
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
include(${LAYERS_FILE})

set(faults)
function(check_folder dir folder reach)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
    ${dir}/*.h ${dir}/*.cpp ${dir}/*.inc)
  foreach(file IN LISTS files)
    file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]core/")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "core/([^/\">]+)/" match "${line}")
      set(target ${CMAKE_MATCH_1})
      if(NOT target IN_LIST reach)
        string(STRIP "${line}" line)
        list(APPEND faults "  src/${file}: ${line} (${folder} does not stand on ${target})")
      endif()
    endforeach()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

file(GLOB present LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/core ${SOURCE_DIR}/core/*)
foreach(folder IN LISTS present)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/core/${folder})
    continue()
  endif()
  if(NOT folder IN_LIST LAYER_FOLDERS)
    list(APPEND faults "  src/core/${folder}: a folder of the core without a library")
    continue()
  endif()
  check_folder(${SOURCE_DIR}/core/${folder} ${folder} "${LAYER_REACH_${folder}}")
endforeach()
check_folder(${SOURCE_DIR}/platform platform "")

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Includes against the core's layers:\n${text}")
endif()
