# Finds the build machine's nlohmann/json headers and reads their version.
if(NOT TROVALEN_NLOHMANN_JSON_HEADERS)
  find_path(_trovalen_json_root NAMES nlohmann/json.hpp PATHS /usr/include /usr/local/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(_trovalen_json_root)
    set(TROVALEN_NLOHMANN_JSON_HEADERS ${_trovalen_json_root}/nlohmann CACHE INTERNAL "")
  endif()
  unset(_trovalen_json_root CACHE)
endif()
set(TROVALEN_NLOHMANN_JSON_VERSION "")
if(TROVALEN_NLOHMANN_JSON_HEADERS)
  # Newer releases keep the version macros in detail/abi_macros.hpp, older ones in json.hpp.
  set(_trovalen_json_lines "")
  foreach(_file json.hpp detail/abi_macros.hpp)
    if(EXISTS ${TROVALEN_NLOHMANN_JSON_HEADERS}/${_file})
      file(STRINGS ${TROVALEN_NLOHMANN_JSON_HEADERS}/${_file} _trovalen_json_found
        REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
      list(APPEND _trovalen_json_lines ${_trovalen_json_found})
    endif()
  endforeach()
  foreach(_part MAJOR MINOR PATCH)
    string(REGEX REPLACE ".*#define NLOHMANN_JSON_VERSION_${_part} +([0-9]+).*" "\\1"
      _trovalen_json_${_part} "${_trovalen_json_lines}")
  endforeach()
  set(TROVALEN_NLOHMANN_JSON_VERSION
    ${_trovalen_json_MAJOR}.${_trovalen_json_MINOR}.${_trovalen_json_PATCH})
endif()
