# The Windows program's identity: its icon (drawn at build time by packaging/windows/make-icon.py),
# version information from the project version, and the application manifest, compiled by
# MinGW's windres into tavelo.exe.
# Included by the root CMakeLists.txt after the tavelo target exists, for Windows builds only.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(resourceDir ${CMAKE_SOURCE_DIR}/packaging/windows)
set(TAVELO_ICON ${CMAKE_BINARY_DIR}/tavelo.ico)
set(TAVELO_MANIFEST ${CMAKE_BINARY_DIR}/tavelo.manifest)
string(REPLACE "." "," TAVELO_VERSION_COMMAS "${PROJECT_VERSION}.0")
set(TAVELO_VERSION4 "${PROJECT_VERSION}.0")

add_custom_command(
  OUTPUT ${TAVELO_ICON}
  COMMAND Python3::Interpreter ${resourceDir}/make-icon.py ${TAVELO_ICON}
  DEPENDS ${resourceDir}/make-icon.py
  VERBATIM)
configure_file(${resourceDir}/tavelo.manifest ${TAVELO_MANIFEST} @ONLY)
configure_file(${resourceDir}/tavelo.rc.in ${CMAKE_BINARY_DIR}/tavelo.rc @ONLY)

target_sources(tavelo PRIVATE ${CMAKE_BINARY_DIR}/tavelo.rc)
# windres does not report what the script pulls in, so the icon and manifest are named here.
set_source_files_properties(${CMAKE_BINARY_DIR}/tavelo.rc PROPERTIES
  OBJECT_DEPENDS "${TAVELO_ICON};${TAVELO_MANIFEST}")
# The script carries Chinese text in UTF-8 (windres takes no per-target options for RC).
string(APPEND CMAKE_RC_FLAGS " -c65001")
