# nlohmann/json for the Windows cross build. The headers are the build machine's own (the
# library is header-only and target independent); they are offered through a folder that holds
# nothing but a link to them, so no other build-machine header can be picked up by the cross
# compiler.
include(${CMAKE_CURRENT_LIST_DIR}/nlohmann_json_version.cmake)
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_trovalen_json_dir ${CMAKE_BINARY_DIR}/nlohmann_json-include)
  if(NOT EXISTS ${_trovalen_json_dir}/nlohmann/json.hpp)
    file(MAKE_DIRECTORY ${_trovalen_json_dir})
    file(CREATE_LINK ${TROVALEN_NLOHMANN_JSON_HEADERS} ${_trovalen_json_dir}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_trovalen_json_dir})
endif()
set(nlohmann_json_FOUND TRUE)
