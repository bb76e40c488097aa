# Turns the ROM binary into a C++ array for the board.
file(READ ${INPUT} HEX HEX)
string(LENGTH "${HEX}" LEN)
math(EXPR BYTES "${LEN} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BODY "${HEX}")
file(WRITE ${OUTPUT}
"#include \"rom/rom_image.hpp\"\n"
"namespace board {\n"
"static const uint8_t kRom[${BYTES}] = {${BODY}};\n"
"std::span<const uint8_t> romImage() { return {kRom, sizeof kRom}; }\n"
"} // namespace board\n")
