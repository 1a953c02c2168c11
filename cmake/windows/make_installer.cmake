# Builds the Windows installer (cmake -P, from the `installer` target): installs the build into a
# staging folder, signs every program and library there, lists every staged file for the installer and its
# uninstaller, and runs makensis. Expects BUILD_DIR, STAGE, OUTFILE, NSI, ICON, MAKENSIS, VERSION,
# VERSION_QUAD, MAKER, PYTHON, IMAGES and PNG_ICON (the pages' images), and for signing SIGN (cmake/windows/sign) with the TROVALEN_SIGN_* settings.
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
  # Every program and library that is installed, Qt's libraries and plugins too: a code-integrity
  # policy checks each module a process loads, not only the program it starts.
  file(GLOB_RECURSE portable_executables RELATIVE "${STAGE}" "${STAGE}/*.exe" "${STAGE}/*.dll")
  foreach(file ${portable_executables})
    execute_process(COMMAND "${SIGN}" "${STAGE}/${file}" "Trovalen"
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

# The pages' images, drawn from the program's icon.
execute_process(COMMAND "${PYTHON}" "${IMAGES}" "${PNG_ICON}" "${work}/installer-header.bmp"
    "${work}/installer-wizard.bmp"
  COMMAND_ERROR_IS_FATAL ANY)

# Written under a temporary name and renamed: a failed run leaves no installer that looks whole.
file(REMOVE "${OUTFILE}.partial")
execute_process(COMMAND "${MAKENSIS}" -V2 -NOCD
    "-DVERSION=${VERSION}" "-DVERSION_QUAD=${VERSION_QUAD}" "-DMAKER=${MAKER}" "-DICON=${ICON}"
    "-DHEADER_BITMAP=${work}/installer-header.bmp" "-DWIZARD_BITMAP=${work}/installer-wizard.bmp"
    "-DFILES=${work}/installer-files.nsh" "-DOUTFILE=${OUTFILE}.partial" ${sign_options}
    "${NSI}"
  COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${OUTFILE}.partial" "${OUTFILE}")
