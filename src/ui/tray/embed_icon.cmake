# Writes the bytes of IN as a C++ array `quor::tray::kAppIconPng` to OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from assets/app_icon.png; do not edit.\n#include <cstddef>\n#include <cstdint>\nnamespace quor::tray {\nextern const std::uint8_t kAppIconPng[];\nextern const std::size_t kAppIconPngSize;\nconst std::uint8_t kAppIconPng[] = {\n${bytes}\n};\nconst std::size_t kAppIconPngSize = ${size};\n}  // namespace quor::tray\n")
