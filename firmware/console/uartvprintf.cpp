// The console's formatter. Plain C++ with no dependency but UARTwrite, so the
// host can test it against a capture of the calls.
#include "console/uartstdio.hpp"

static const char g_pcHex[] asm("g_pcHex") = "0123456789abcdef";
static const char g_pcError[] asm("g_pcError") = "ERROR";
static const char g_pcBlank[] asm("g_pcBlank") = " ";

// The fill rule admits up to 14 fill characters, a sign and 10 digits.
static constexpr uint32_t FIELD_MAX = 25;
static constexpr uint32_t FILL_MAX = 14;

// Writes one number, fill, sign and digits, in a single call. The field is built
// from its right end: digits, then the sign and fill in the order the fill asks.
static void WriteNumber(uint32_t ui32Value, uint32_t ui32Base, uint32_t ui32Width, char cFill,
                        bool bNeg) {
    char pcBuf[FIELD_MAX];
    uint32_t ui32Pos = FIELD_MAX;
    do {
        pcBuf[--ui32Pos] = g_pcHex[ui32Value % ui32Base];
        ui32Value /= ui32Base;
    } while (ui32Value != 0);

    // Fill is placed only when 1 to 14 characters are missing; the unsigned
    // difference also turns a width smaller than the field into "none".
    uint32_t ui32Fill = ui32Width - (FIELD_MAX - ui32Pos) - (bNeg ? 1 : 0);
    if (ui32Fill - 1 >= FILL_MAX) ui32Fill = 0;
    if (bNeg && cFill == ' ') pcBuf[--ui32Pos] = '-'; // blanks go before the sign
    for (; ui32Fill != 0; ui32Fill--) pcBuf[--ui32Pos] = cFill;
    if (bNeg && cFill == '0') pcBuf[--ui32Pos] = '-'; // zeros go after it
    UARTwrite(pcBuf + ui32Pos, FIELD_MAX - ui32Pos);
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
        case 'i': {
            uint32_t ui32Value = va_arg(vaArgP, uint32_t);
            bool bNeg = static_cast<int32_t>(ui32Value) < 0;
            WriteNumber(bNeg ? 0u - ui32Value : ui32Value, 10, ui32Count, cFill, bNeg);
            break;
        }
        case 'u':
            WriteNumber(va_arg(vaArgP, uint32_t), 10, ui32Count, cFill, false);
            break;
        case 'x':
        case 'X':
        case 'p':
            WriteNumber(va_arg(vaArgP, uint32_t), 16, ui32Count, cFill, false);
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
