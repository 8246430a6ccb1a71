# Writes OUTPUT, a C++ file holding every SOURCE_DIR/*.html as a byte array
# and the table behind vx::templates::embeddedFiles(). Byte arrays rather than
# raw string literals, so no page text can end the literal early.
file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.html)
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ ${SOURCE_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const char kFile${index}[] = {\n    ${bytes}'\\0'};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  set(entries "    {\"\", std::string_view()},\n")
endif()
file(WRITE ${OUTPUT}.tmp "// Generated from src/templates/*.html by embed.cmake; do not edit.
#include \"templates/embedded.h\"

namespace vx::templates {
namespace {
${arrays}
const EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

std::span<const EmbeddedFile> embeddedFiles() {
    return std::span<const EmbeddedFile>(kFiles, ${index});
}

}  // namespace vx::templates
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
