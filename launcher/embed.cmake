# Writes a C++ source holding the bytes of INPUT as ondrel::pageDocument(). Run with cmake -P.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Break the initializer into lines of 16 bytes for the compiler's sake.
string(REGEX REPLACE "((('[^']*'),){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the joined page document; do not edit.\n"
"#include \"page_data.h\"\n\n"
"namespace ondrel {\n\n"
"namespace {\n"
"const char kPage[] = {\n${bytes}\n'\\0'};\n"
"}  // namespace\n\n"
"std::string_view pageDocument() { return std::string_view(kPage, ${size}); }\n\n"
"}  // namespace ondrel\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
