# The two pages are real files in the source tree; they are turned into byte arrays at build
# time so that what is served is exactly what is in the file, without any hand-escaped string
# literal.
#
# The console's script is in parts, pages/console/*.js, which plain tests load on their own; the
# page names each in a line <script src="console/NAME.js"></script>, which is replaced here by
# the part's text in a script element, so the page served stays one self-contained document.
#
# Included by a CMakeLists, this file gives tavelo_embed_pages(TARGET), which adds the
# generated source to TARGET. Run as a script (cmake -P, by the command that function sets
# up), it writes that source: -DOUT=file -DAUDIENCE=page -DCONSOLE=page.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(TAVELO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  function(tavelo_embed_pages target)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_pages_data.cpp)
    set(audience ${PROJECT_SOURCE_DIR}/pages/audience.html)
    set(console ${PROJECT_SOURCE_DIR}/pages/console.html)
    file(GLOB parts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pages/console/*.js)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DAUDIENCE=${audience} -DCONSOLE=${console}
              -P ${TAVELO_EMBED_SCRIPT}
      DEPENDS ${audience} ${console} ${parts} ${TAVELO_EMBED_SCRIPT}
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endfunction()
  return()
endif()

function(embed_file path name out_var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${out_var} "static const unsigned char ${name}Bytes[${size}] = {\n${bytes}};\n" PARENT_SCOPE)
  set(${name}_SIZE ${size} PARENT_SCOPE)
endfunction()

# Writes the page at path, its script parts put in place, to out.
function(inline_scripts path out)
  get_filename_component(dir ${path} DIRECTORY)
  file(READ ${path} page)
  string(REGEX MATCHALL "<script src=\"[a-z_/]+\\.js\"></script>" tags "${page}")
  foreach(tag IN LISTS tags)
    string(REGEX REPLACE "<script src=\"([a-z_/]+\\.js)\"></script>" "\\1" part "${tag}")
    file(READ ${dir}/${part} code)
    string(REPLACE "${tag}" "<script>\n${code}</script>" page "${page}")
  endforeach()
  file(WRITE ${out} "${page}")
endfunction()

inline_scripts(${CONSOLE} ${OUT}.console.html)
embed_file(${AUDIENCE} audience audience_code)
embed_file(${OUT}.console.html console console_code)
file(WRITE ${OUT}.tmp "// Generated from pages/*.html at build time; do not edit.\n#include \"pages.hpp\"\n\nnamespace tavelo {\nnamespace {\n${audience_code}${console_code}}  // namespace\n\n"
  "std::string_view audiencePage() {\n    return {reinterpret_cast<const char*>(audienceBytes), ${audience_SIZE}};\n}\n\n"
  "std::string_view consolePage() {\n    return {reinterpret_cast<const char*>(consoleBytes), ${console_SIZE}};\n}\n\n}  // namespace tavelo\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
