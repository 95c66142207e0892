# Builds of the same sources give the same bytes wherever and whenever they are made: no paths of
# the source or build folder in the output (file names in debug information and in __FILE__ of
# library headers), no link time in the Windows program's header, and no date or time macros.
# Included by the root CMakeLists.txt before any target.
# The build folder's map comes last so that it wins for a build folder inside the source tree.
add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>
  $<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>
  $<$<COMPILE_LANGUAGE:CXX>:-Werror=date-time>)
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
