# Writes the two page files as byte arrays into one C++ source, so the program serves them
# byte for byte without any hand-escaped string literal.
function(embed_file path name out_var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${out_var} "static const unsigned char ${name}Bytes[${size}] = {\n${bytes}};\n" PARENT_SCOPE)
  set(${name}_SIZE ${size} PARENT_SCOPE)
endfunction()

embed_file(${AUDIENCE} audience audience_code)
embed_file(${CONSOLE} console console_code)
file(WRITE ${OUT}.tmp "// Generated from pages/*.html at build time; do not edit.\n#include \"pages.hpp\"\n\nnamespace {\n${audience_code}${console_code}}  // namespace\n\n"
  "std::string_view audiencePage() {\n    return {reinterpret_cast<const char*>(audienceBytes), ${audience_SIZE}};\n}\n\n"
  "std::string_view consolePage() {\n    return {reinterpret_cast<const char*>(consoleBytes), ${console_SIZE}};\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
