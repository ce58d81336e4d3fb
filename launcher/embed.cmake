# Writes a C++ source holding the page build's outputs: the document as ondrel::pageDocument(), its
# Content-Security-Policy as ondrel::pagePolicy() and the heartbeat script element as
# ondrel::heartbeatScript(). Run with cmake -P, with INPUT, POLICY, HEARTBEAT and OUTPUT.
function(as_char_array path name out)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Break the initializer into lines of 16 bytes for the compiler's sake.
  string(REGEX REPLACE "((('[^']*'),){16})" "\\1\n" bytes "${bytes}")
  set(${out} "const char ${name}[] = {\n${bytes}\n'\\0'};\nconstexpr size_t ${name}Size = ${size};\n"
      PARENT_SCOPE)
endfunction()

as_char_array("${INPUT}" kPage page)
as_char_array("${POLICY}" kPolicy policy)
as_char_array("${HEARTBEAT}" kHeartbeat heartbeat)
file(WRITE "${OUTPUT}.tmp"
"// Generated from the page build; do not edit.\n"
"#include \"page_data.h\"\n\n"
"#include <cstddef>\n\n"
"namespace ondrel {\n\n"
"namespace {\n"
"${page}${policy}${heartbeat}"
"}  // namespace\n\n"
"std::string_view pageDocument() { return std::string_view(kPage, kPageSize); }\n"
"std::string_view pagePolicy() { return std::string_view(kPolicy, kPolicySize); }\n"
"std::string_view heartbeatScript() { return std::string_view(kHeartbeat, kHeartbeatSize); }\n\n"
"}  // namespace ondrel\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
