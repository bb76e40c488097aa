// The console's formatter. Plain C++ with no dependency but UARTwrite, so the
// host can test it against a capture of the calls.
#include "console/uartstdio.hpp"

static const char g_pcError[] asm("g_pcError") = "ERROR";
static const char g_pcBlank[] asm("g_pcBlank") = " ";

// The conversion characters, by kind: a character, two signed decimals, an
// unsigned decimal, three hexadecimals, a string, a percent sign. A character
// not in the list (its terminator included) is the kind past the end: an error.
static const char g_pcConversions[] asm("g_pcConversions") = "cdiuxXps%";
static constexpr uint32_t KIND_CHAR = 0;
static constexpr uint32_t KIND_UNSIGNED = 3;
static constexpr uint32_t KIND_HEX = 4;
static constexpr uint32_t KIND_STRING = 7;
static constexpr uint32_t KIND_PERCENT = 8;

// The fill rule admits up to 14 fill characters; a field holds them, a sign
// and 10 digits.
static constexpr uint32_t FILL_MAX = 14;
static constexpr uint32_t FIELD_MAX = FILL_MAX + 1 + 10;

// Writes one number of a numeric kind in a single call. The field is built from
// its end: the digits, then the fill and the sign in front of them. Its own
// function, so that the field's buffer is on the stack only while a number is
// written, never under plain text.
__attribute__((noinline)) static void WriteNumber(uint32_t ui32Value, uint32_t ui32Kind,
                                                  uint32_t ui32Count, char cFill) {
    uint32_t ui32Base = ui32Kind >= KIND_HEX ? 16 : 10;
    bool bNeg = ui32Kind < KIND_UNSIGNED && static_cast<int32_t>(ui32Value) < 0;
    if (bNeg) ui32Value = 0u - ui32Value;

    char pcBuf[FIELD_MAX];
    char* pcPos = pcBuf + FIELD_MAX;
    // the count loses one for each digit and one for a sign: then it is the fill
    do {
        // the lower-case hexadecimal digits, from 'a', after the decimal ones
        uint32_t ui32Digit = ui32Value % ui32Base;
        if (ui32Digit >= 10) ui32Digit += 'a' - '0' - 10;
        *--pcPos = static_cast<char>('0' + ui32Digit);
        ui32Value /= ui32Base;
        ui32Count--;
    } while (ui32Value != 0);
    ui32Count -= bNeg;

    // Fill only when 1 to FILL_MAX characters are missing (the count is unsigned and
    // may have wrapped: then none). The sign takes the first place before zeros
    // and the last one after blanks.
    uint32_t ui32Fill = ui32Count - 1 < FILL_MAX ? ui32Count : 0;
    for (uint32_t ui32Left = ui32Fill + bNeg; ui32Left != 0; ui32Left--) *--pcPos = cFill;
    if (bNeg) pcPos[cFill == '0' ? 0 : ui32Fill] = '-';
    UARTwrite(pcPos, static_cast<uint32_t>(pcBuf + FIELD_MAX - pcPos));
}

extern "C" void UARTvprintf(const char* pcString, va_list vaArgP) {
    while (*pcString != '\0') {
        // the run of plain text up to the next conversion, even when it is empty
        const char* pcRun = pcString;
        while (*pcString != '%' && *pcString != '\0') pcString++;
        UARTwrite(pcRun, static_cast<uint32_t>(pcString - pcRun));
        if (*pcString == '\0') break;
        pcString++;

        uint32_t ui32Count = 0;
        char cFill = ' ';
        char cChar;
        uint32_t ui32Digit;
        // width digits; a leading '0' selects zero fill
        while ((ui32Digit = static_cast<uint32_t>((cChar = *pcString) - '0')) < 10) {
            if (ui32Digit == 0 && ui32Count == 0) cFill = '0';
            ui32Count = ui32Count * 10 + ui32Digit;
            pcString++;
        }
        if (cChar != '\0') pcString++; // a '%' at the very end leaves the terminator in place

        uint32_t ui32Kind = 0;
        while (g_pcConversions[ui32Kind] != '\0' && g_pcConversions[ui32Kind] != cChar) ui32Kind++;

        if (ui32Kind == KIND_STRING) {
            const char* pcStr = va_arg(vaArgP, const char*);
            uint32_t ui32Len = 0;
            while (pcStr[ui32Len] != '\0') ui32Len++;
            UARTwrite(pcStr, ui32Len);
            // filled on its right, one blank at a time
            for (; ui32Count > ui32Len; ui32Count--) UARTwrite(g_pcBlank, 1);
            continue;
        }
        // what the conversion writes: by default the error text
        const char* pcOut = g_pcError;
        uint32_t ui32Len = sizeof g_pcError - 1;
        char cValue;
        if (ui32Kind < KIND_STRING) {
            uint32_t ui32Value = va_arg(vaArgP, uint32_t);
            if (ui32Kind != KIND_CHAR) {
                WriteNumber(ui32Value, ui32Kind, ui32Count, cFill);
                continue;
            }
            cValue = static_cast<char>(ui32Value);
            pcOut = &cValue;
            ui32Len = 1;
        } else if (ui32Kind == KIND_PERCENT) {
            pcOut = pcString - 1;
            ui32Len = 1;
        }
        UARTwrite(pcOut, ui32Len);
    }
}
