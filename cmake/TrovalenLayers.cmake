# The core's layers.
#
# trovalen_core_library(<folder> SOURCES <files...> [BELOW <folders...>] [LINK <targets...>])
#   The library trovalen_<folder> of the files in src/core/<folder>, linked to the core libraries
#   it stands on (BELOW, by folder) and to other targets (LINK). A library below must already be
#   defined, so the links only ever point down and can form no cycle. A folder without .cpp files
#   is an interface library.
#
# trovalen_layer_check()
#   After the last library: a step of every build that reads the #include lines of each folder
#   and fails when one names a header of core/<other> where <other> is not the folder's own
#   library or one below it, or a folder that has no library. src/platform stands below all of
#   the core and may include none of it.

function(trovalen_core_library folder)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "SOURCES;BELOW;LINK")
  set(name trovalen_${folder})
  set(reach ${folder})
  set(below_targets)
  foreach(lower IN LISTS L_BELOW)
    if(NOT TARGET trovalen_${lower})
      message(FATAL_ERROR "${name} stands on ${lower}, which is not defined before it")
    endif()
    get_property(lower_reach GLOBAL PROPERTY TROVALEN_LAYER_REACH_${lower})
    list(APPEND reach ${lower_reach})
    list(APPEND below_targets trovalen_${lower})
  endforeach()
  list(REMOVE_DUPLICATES reach)

  list(FILTER L_SOURCES EXCLUDE REGEX "^$")
  set(compiled ${L_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(compiled)
    add_library(${name} STATIC ${L_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE ${L_SOURCES})
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} ${scope} ${below_targets} ${L_LINK})
  if(compiled)
    add_dependencies(${name} trovalen_layer_check)
  endif()

  set_property(GLOBAL PROPERTY TROVALEN_LAYER_REACH_${folder} "${reach}")
  set_property(GLOBAL APPEND PROPERTY TROVALEN_LAYER_FOLDERS ${folder})
  list(TRANSFORM L_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY TROVALEN_LAYER_SOURCES ${L_SOURCES})
endfunction()

function(trovalen_layer_check)
  get_property(folders GLOBAL PROPERTY TROVALEN_LAYER_FOLDERS)
  get_property(sources GLOBAL PROPERTY TROVALEN_LAYER_SOURCES)
  set(text "set(LAYER_FOLDERS \"${folders}\")\n")
  foreach(folder IN LISTS folders)
    get_property(reach GLOBAL PROPERTY TROVALEN_LAYER_REACH_${folder})
    string(APPEND text "set(LAYER_REACH_${folder} \"${reach}\")\n")
  endforeach()
  set(layers_file ${CMAKE_BINARY_DIR}/trovalen_layers.cmake)
  file(CONFIGURE OUTPUT ${layers_file} CONTENT "${text}")
  set(stamp ${CMAKE_BINARY_DIR}/trovalen_layers.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYERS_FILE=${layers_file} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake ${layers_file} ${sources}
    COMMENT "Checking that the core's libraries include only headers of the libraries below them"
    VERBATIM)
  add_custom_target(trovalen_layer_check ALL DEPENDS ${stamp})
endfunction()
