// The decoded lines drawn as SVG 1.1: black lines on white, monospace labels,
// every number written the same way on every run.
#pragma once

#include "decode.hpp"

#include <string>

namespace wavesvg {

std::string i2cPicture(const Signal& scl, const Signal& sda, const I2cTransaction& transaction,
                       Picos captureEnd);
std::string uartPicture(const Signal& tx, const UartChar& character, unsigned baud);

// "0x49 'I'", or "0x0A" for a byte with no printable glyph
std::string byteLabel(uint8_t value);

} // namespace wavesvg
