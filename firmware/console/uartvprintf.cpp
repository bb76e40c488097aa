// The console's formatter. Plain C++ with no dependency but UARTwrite, so the
// host can test it against a capture of the calls.
#include "console/uartstdio.hpp"

static const char g_pcHex[] asm("g_pcHex") = "0123456789abcdef";
static const char g_pcError[] asm("g_pcError") = "ERROR";
static const char g_pcBlank[] asm("g_pcBlank") = " ";

// The fill rule admits up to 14 fill characters, a sign and 10 digits.
static constexpr uint32_t FIELD_MAX = 25;

// Writes one number ("%d", "%i", "%u", "%x", "%X", "%p") in a single call, built
// left to right in one pass: fill and sign, then the digits from the highest
// place down. Its own function, so that the field's buffer is on the stack only
// while a number is written, never under plain text.
__attribute__((noinline)) static void WriteNumber(uint32_t ui32Value, unsigned char ucConv,
                                                  uint32_t ui32Count, char cFill) {
    uint32_t ui32Base = 10;
    uint32_t ui32Neg = 0;
    if (ucConv == 'x' || ucConv == 'X' || ucConv == 'p') {
        ui32Base = 16;
    } else if (ucConv != 'u' && static_cast<int32_t>(ui32Value) < 0) {
        ui32Neg = 1;
        ui32Value = 0u - ui32Value;
    }

    // The highest place value; the count loses one for each digit past the
    // first, and one for a sign. A product that wraps past 32 bits ends the search.
    uint32_t ui32Idx = 1;
    while (ui32Idx * ui32Base <= ui32Value && (ui32Idx * ui32Base) / ui32Base == ui32Idx) {
        ui32Idx *= ui32Base;
        ui32Count--;
    }
    ui32Count -= ui32Neg;

    // Fill only when 1 to 14 characters are missing (the count is unsigned and
    // may have wrapped: then none). The sign takes the first place before zeros
    // and the last one after blanks.
    char pcBuf[FIELD_MAX];
    uint32_t ui32Fill = ui32Count - 2 < 14 ? ui32Count - 1 : 0;
    uint32_t ui32Pos = 0;
    for (; ui32Pos < ui32Fill + ui32Neg; ui32Pos++) pcBuf[ui32Pos] = cFill;
    if (ui32Neg) pcBuf[cFill == '0' ? 0 : ui32Fill] = '-';
    for (; ui32Idx != 0; ui32Idx /= ui32Base)
        pcBuf[ui32Pos++] = g_pcHex[(ui32Value / ui32Idx) % ui32Base];
    UARTwrite(pcBuf, ui32Pos);
}

extern "C" void UARTvprintf(const char* pcString, va_list vaArgP) {
    while (*pcString != '\0') {
        // the run of plain text up to the next conversion, even when it is empty
        uint32_t ui32Idx = 0;
        while (pcString[ui32Idx] != '%' && pcString[ui32Idx] != '\0') ui32Idx++;
        UARTwrite(pcString, ui32Idx);
        pcString += ui32Idx;
        if (*pcString == '\0') break;
        pcString++;

        uint32_t ui32Count = 0;
        char cFill = ' ';
        unsigned char ucChar;
        // width digits; a leading '0' selects zero fill
        while ((ucChar = static_cast<unsigned char>(*pcString)) >= '0' && ucChar <= '9') {
            if (ucChar == '0' && ui32Count == 0) cFill = '0';
            ui32Count = ui32Count * 10 + (ucChar - '0');
            pcString++;
        }
        if (ucChar != '\0') pcString++; // a '%' at the very end leaves the terminator in place

        switch (ucChar) {
        case 'c': {
            char cValue = static_cast<char>(va_arg(vaArgP, uint32_t));
            UARTwrite(&cValue, 1);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'p':
            WriteNumber(va_arg(vaArgP, uint32_t), ucChar, ui32Count, cFill);
            break;
        case 's': {
            const char* pcStr = va_arg(vaArgP, const char*);
            for (ui32Idx = 0; pcStr[ui32Idx] != '\0'; ui32Idx++) {
            }
            UARTwrite(pcStr, ui32Idx);
            for (; ui32Count > ui32Idx; ui32Count--) UARTwrite(g_pcBlank, 1);
            break;
        }
        case '%':
            UARTwrite(pcString - 1, 1);
            break;
        default:
            UARTwrite(g_pcError, 5);
            break;
        }
    }
}
