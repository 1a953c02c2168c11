# Builds the Windows installer (cmake -P, from the `installer` target): installs the build into a
# staging folder, signs the programs there, lists every staged file for the installer and its
# uninstaller, and runs makensis. Expects BUILD_DIR, STAGE, OUTFILE, NSI, ICON, MAKENSIS, VERSION,
# VERSION_QUAD, and for signing SIGN (cmake/windows/sign) with the TROVALEN_SIGN_* settings.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${STAGE}")
# Stripped: the debugging information stays in the build folder.
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}" --strip
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(sign_options)
if(SIGN)
  foreach(setting TROVALEN_SIGN_CERT TROVALEN_SIGN_KEY TROVALEN_SIGN_PASSWORD_FILE
      TROVALEN_SIGN_TIMESTAMP)
    set(ENV{${setting}} "${${setting}}")
  endforeach()
  foreach(program trovalen.exe trovalen-cli.exe)
    execute_process(COMMAND "${SIGN}" "${STAGE}/${program}" "Trovalen"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set(sign_options "-DSIGN=${SIGN}")
endif()

# The uninstaller removes exactly the installed files (deepest folders last), never the whole
# folder, which the user may have chosen and filled with other things.
file(GLOB_RECURSE files RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT files)
set(install "!macro TROVALEN_INSTALL_FILES\n")
set(uninstall "!macro TROVALEN_UNINSTALL_FILES\n")
set(folders)
foreach(file ${files})
  get_filename_component(folder "${file}" DIRECTORY)
  string(REPLACE "/" "\\" windows_file "${file}")
  string(REPLACE "/" "\\" windows_folder "${folder}")
  if(folder)
    string(APPEND install "  SetOutPath \"$INSTDIR\\${windows_folder}\"\n")
    list(APPEND folders "${folder}")
  else()
    string(APPEND install "  SetOutPath \"$INSTDIR\"\n")
  endif()
  string(APPEND install "  File \"${STAGE}/${file}\"\n")
  string(APPEND uninstall "  Delete \"$INSTDIR\\${windows_file}\"\n")
endforeach()
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(folder ${folders})
  string(REPLACE "/" "\\" windows_folder "${folder}")
  string(APPEND uninstall "  RMDir \"$INSTDIR\\${windows_folder}\"\n")
endforeach()
string(APPEND install "  SetOutPath \"$INSTDIR\"\n!macroend\n")
string(APPEND uninstall "!macroend\n")
get_filename_component(work "${OUTFILE}" DIRECTORY)
file(WRITE "${work}/installer-files.nsh" "${install}${uninstall}")

# Written under a temporary name and renamed: a failed run leaves no installer that looks whole.
file(REMOVE "${OUTFILE}.partial")
execute_process(COMMAND "${MAKENSIS}" -V2 -NOCD
    "-DVERSION=${VERSION}" "-DVERSION_QUAD=${VERSION_QUAD}" "-DICON=${ICON}"
    "-DFILES=${work}/installer-files.nsh" "-DOUTFILE=${OUTFILE}.partial" ${sign_options}
    "${NSI}"
  COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${OUTFILE}.partial" "${OUTFILE}")
