# trovalen_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                   [QT] [RESOURCE_LOCK <names...>])
#
# One executable per test file. Every test runs with a private HOME (and XDG folders) inside the
# build tree, so no test can touch the real user's files; Qt tests run offscreen (on Windows with
# the windows platform plugin, the Qt libraries deployed beside them).
function(trovalen_add_test name)
  cmake_parse_arguments(T "QT" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  if(T_QT)
    target_link_libraries(${name} PRIVATE Qt6::Test)
    if(WIN32)
      trovalen_deploy_qt(${name} TEST)
    endif()
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  endif()

  set(home "${CMAKE_BINARY_DIR}/test-home/${name}")
  set(env
    "HOME=${home}" "USERPROFILE=${home}"
    "XDG_CONFIG_HOME=${home}/.config" "XDG_DATA_HOME=${home}/.local/share"
    "XDG_CACHE_HOME=${home}/.cache" "XDG_RUNTIME_DIR=${home}/.runtime"
    "TMPDIR=${CMAKE_BINARY_DIR}/test-tmp"
    "TROVALEN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Windows builds test the window with the platform plugin it ships with; elsewhere no display
  # is needed.
  if(WIN32)
    list(APPEND env "QT_QPA_PLATFORM=windows")
    if(T_QT)
      list(APPEND env "TROVALEN_QTEST_LOG=${CMAKE_BINARY_DIR}/test-output/${name}.txt")
    endif()
  else()
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  if(TARGET trovalen-cli)
    list(APPEND env "TROVALEN_CLI=$<TARGET_FILE:trovalen-cli>")
  endif()
  if(TARGET trovalen)
    list(APPEND env "TROVALEN_APP=$<TARGET_FILE:trovalen>")
  endif()
  file(MAKE_DIRECTORY "${home}/.runtime" "${CMAKE_BINARY_DIR}/test-tmp")
  file(CHMOD "${home}/.runtime" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME ${name} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" LABELS "${T_LABELS}" TIMEOUT 600)
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()
