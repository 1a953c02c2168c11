# Windows executables: their resources (icon, version information, manifest), the Qt libraries
# and plugins beside them, and code signing.

# The version in the resources and the installer's name is the one the program shows; the
# project's version must not drift from it.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/core/update/updater.h trovalen_app_version_line
  REGEX "APP_VERSION = \"[^\"]+\"")
string(REGEX REPLACE ".*APP_VERSION = \"([^\"]+)\".*" "\\1" TROVALEN_VERSION
  "${trovalen_app_version_line}")
if(NOT TROVALEN_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "APP_VERSION (${TROVALEN_VERSION}) in src/core/update/updater.h differs from "
    "the project version (${PROJECT_VERSION}) in CMakeLists.txt")
endif()
string(REPLACE "." ";" trovalen_version_parts "${TROVALEN_VERSION}")
list(LENGTH trovalen_version_parts trovalen_version_count)
while(trovalen_version_count LESS 4)
  list(APPEND trovalen_version_parts 0)
  math(EXPR trovalen_version_count "${trovalen_version_count} + 1")
endwhile()
list(JOIN trovalen_version_parts "," TROVALEN_VERSION_QUAD)
list(JOIN trovalen_version_parts "." TROVALEN_VERSION_QUAD_DOTS)

# trovalen_windows_resources(<target> <description>): the icon, version information and manifest
# of packaging/windows/ compiled into the executable.
function(trovalen_windows_resources target description)
  set(TROVALEN_RC_NAME ${target})
  set(TROVALEN_RC_FILENAME ${target}.exe)
  set(TROVALEN_RC_DESCRIPTION "${description}")
  set(TROVALEN_RC_ICON ${PROJECT_SOURCE_DIR}/assets/app_icon.ico)
  set(TROVALEN_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/trovalen.manifest
    ${TROVALEN_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/trovalen.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  # windres reads the icon and the manifest itself: a change to either rebuilds the resources.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${TROVALEN_RC_ICON};${TROVALEN_RC_MANIFEST}")
endfunction()

# The Qt libraries and plugins a Windows program of the window loads: Qt finds its plugins in
# folders beside the executable (platforms/, styles/, imageformats/).
set(TROVALEN_QT_LIBRARIES Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network)
set(TROVALEN_QT_PLUGINS
  platforms Qt6::QWindowsIntegrationPlugin
  styles Qt6::QWindowsVistaStylePlugin
  imageformats Qt6::QICOPlugin)

# trovalen_deploy_qt(<target> [TEST]): copies them beside the target after each build (tests
# also get Qt6Test.dll).
function(trovalen_deploy_qt target)
  cmake_parse_arguments(D "TEST" "" "" ${ARGN})
  set(libraries ${TROVALEN_QT_LIBRARIES})
  if(D_TEST)
    list(APPEND libraries Qt6::Test)
  endif()
  set(commands)
  foreach(library ${libraries})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
      $<TARGET_FILE:${library}> $<TARGET_FILE_DIR:${target}>)
  endforeach()
  set(plugins ${TROVALEN_QT_PLUGINS})
  while(plugins)
    list(POP_FRONT plugins folder plugin)
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/${folder}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different
        $<TARGET_FILE:${plugin}> $<TARGET_FILE_DIR:${target}>/${folder})
  endwhile()
  add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
endfunction()

# trovalen_install_qt(): installs the same files beside the installed programs.
function(trovalen_install_qt)
  foreach(library ${TROVALEN_QT_LIBRARIES})
    install(FILES $<TARGET_FILE:${library}> DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()
  set(plugins ${TROVALEN_QT_PLUGINS})
  while(plugins)
    list(POP_FRONT plugins folder plugin)
    install(FILES $<TARGET_FILE:${plugin}> DESTINATION ${CMAKE_INSTALL_BINDIR}/${folder})
  endwhile()
endfunction()

# Code signing: the key is a build setting, given per machine (cache variables, or the same names
# in the environment when the cache leaves them empty); the repository never holds one. Without
# a certificate and key the programs and the installer are left unsigned.
set(TROVALEN_SIGN_CERT "$ENV{TROVALEN_SIGN_CERT}" CACHE FILEPATH
  "PEM certificate chain (signer first) that signs the Windows programs and installer")
set(TROVALEN_SIGN_KEY "$ENV{TROVALEN_SIGN_KEY}" CACHE FILEPATH
  "PEM private key of TROVALEN_SIGN_CERT")
set(TROVALEN_SIGN_PASSWORD_FILE "$ENV{TROVALEN_SIGN_PASSWORD_FILE}" CACHE FILEPATH
  "File holding the password of an encrypted TROVALEN_SIGN_KEY")
set(TROVALEN_SIGN_TIMESTAMP "$ENV{TROVALEN_SIGN_TIMESTAMP}" CACHE STRING
  "RFC 3161 time-stamp server for the signatures")

# trovalen_windows_installer(): the `installer` target, Trovalen-Setup-<version>.exe in the build
# folder, built with the rest when makensis is there.
function(trovalen_windows_installer)
  find_program(TROVALEN_MAKENSIS makensis)
  if(NOT TROVALEN_MAKENSIS)
    message(STATUS "makensis not found (apt-get install nsis): no installer")
    return()
  endif()
  # The installer's images are drawn from the icon by a script of Python's own library.
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    message(STATUS "python3 not found (apt-get install python3): no installer")
    return()
  endif()
  set(sign)
  if(TROVALEN_SIGN_CERT AND TROVALEN_SIGN_KEY)
    find_program(TROVALEN_OSSLSIGNCODE osslsigncode REQUIRED)
    set(sign ${PROJECT_SOURCE_DIR}/cmake/windows/sign)
  else()
    message(STATUS "No signing key (TROVALEN_SIGN_CERT, TROVALEN_SIGN_KEY): the installer and "
      "the programs in it are not signed")
  endif()
  set(installer ${PROJECT_BINARY_DIR}/Trovalen-Setup-${TROVALEN_VERSION}.exe)
  set(nsi ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
  set(script ${PROJECT_SOURCE_DIR}/cmake/windows/make_installer.cmake)
  set(images ${PROJECT_SOURCE_DIR}/packaging/windows/installer_images.py)
  add_custom_command(OUTPUT ${installer}
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSTAGE=${PROJECT_BINARY_DIR}/installer-stage
      -DOUTFILE=${installer} -DNSI=${nsi} -DICON=${PROJECT_SOURCE_DIR}/assets/app_icon.ico
      -DPNG_ICON=${PROJECT_SOURCE_DIR}/assets/app_icon.png -DPYTHON=${Python3_EXECUTABLE}
      -DIMAGES=${images}
      -DMAKENSIS=${TROVALEN_MAKENSIS} -DVERSION=${TROVALEN_VERSION} -DMAKER=${TROVALEN_MAKER}
      -DVERSION_QUAD=${TROVALEN_VERSION_QUAD_DOTS} -DSIGN=${sign}
      -DTROVALEN_SIGN_CERT=${TROVALEN_SIGN_CERT} -DTROVALEN_SIGN_KEY=${TROVALEN_SIGN_KEY}
      -DTROVALEN_SIGN_PASSWORD_FILE=${TROVALEN_SIGN_PASSWORD_FILE}
      -DTROVALEN_SIGN_TIMESTAMP=${TROVALEN_SIGN_TIMESTAMP}
      -P ${script}
    DEPENDS trovalen trovalen-cli ${nsi} ${script} ${images} ${sign}
      ${PROJECT_SOURCE_DIR}/assets/app_icon.ico ${PROJECT_SOURCE_DIR}/assets/app_icon.png
    COMMENT "Building Trovalen-Setup-${TROVALEN_VERSION}.exe"
    VERBATIM)
  add_custom_target(installer ALL DEPENDS ${installer})
  set(TROVALEN_INSTALLER ${installer} PARENT_SCOPE)
endfunction()
