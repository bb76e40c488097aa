// I2C0 loopback self-test: the module's master sends 'I', '2', 'C' to its own
// slave and the slave sends them back, each byte in a transaction of its own,
// and every step is reported on the UART0 console.
#include <stdint.h>

#include "console/uartstdio.hpp"
#include "driverlib/gpio.hpp"
#include "driverlib/i2c.hpp"
#include "driverlib/sysctl.hpp"
#include "driverlib/uart.hpp"
#include "named.hpp"

static constexpr uint32_t SLAVE_ADDRESS = 0x3C;
static constexpr uint32_t NUM_I2C_DATA = 3;

// Polls before a wait gives up: the longest wait, 20 SCL periods (byte, STOP, START, address) of
// 20 x (TPR + 1) clocks at the slowest TPR, 127, over the 6 clocks a poll (call, load, test,
// branch) takes at least, four times over. Clocks over clocks: it holds at any system clock.
static constexpr uint32_t I2C_POLL_LIMIT = 20 * (20 * (0x7F + 1)) / 6 * 4;

// Each transfer's line: the byte before it goes out, the byte that came back,
// or the wait that gave up instead.
static const char g_pcSending[] asm("g_pcSending") = "  Sending: '%c'  . . .  ";
static const char g_pcReceived[] asm("g_pcReceived") = "Received: '%c'\n";
static const char g_pcTimedOut[] asm("g_pcTimedOut") = "Timed out waiting for the %s.\n";

// What a bus wait waits for, by its request bit: 0 is the master's end of command.
static constexpr uint32_t MASTER_IDLE = 0;
static const char* const g_ppcWaitFor[] asm("g_ppcWaitFor") = {"master", "slave's receive request",
                                                               "slave's transmit request"};
static_assert(I2C_SLAVE_ACT_RREQ == 1 && I2C_SLAVE_ACT_TREQ == 2);

extern "C" {
CORVALE_NAMED int main(void);
CORVALE_NAMED void InitConsole(void);
// internal linkage, a plain name in the image's symbol table like the module's data
static bool BusWait(uint32_t ui32Request);
}

// True once the slave raises the request (or, for MASTER_IDLE, once the master's
// command has ended); when the poll limit runs out, the console says which wait
// gave up and the result is false.
static bool BusWait(uint32_t ui32Request) {
    for (uint32_t ui32Polls = I2C_POLL_LIMIT; ui32Polls != 0; ui32Polls--) {
        if (ui32Request == MASTER_IDLE ? !I2CMasterBusy(I2C0_BASE)
                                       : (I2CSlaveStatus(I2C0_BASE) & ui32Request) != 0)
            return true;
    }
    UARTprintf(g_pcTimedOut, g_ppcWaitFor[ui32Request]);
    return false;
}

extern "C" void InitConsole(void) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    GPIOPinConfigure(GPIO_PA0_U0RX);
    GPIOPinConfigure(GPIO_PA1_U0TX);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
    // the console's baud rate then does not depend on the system clock
    UARTClockSourceSet(UART0_BASE, UART_CLOCK_PIOSC);
    GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
    UARTStdioConfig(0, 115200, 16000000);
}

extern "C" int main(void) {
    uint32_t pui32DataTx[NUM_I2C_DATA];
    uint32_t pui32DataRx[NUM_I2C_DATA];

    uint32_t ui32SysClock =
        SysCtlClockFreqSet(SYSCTL_USE_OSC | SYSCTL_XTAL_25MHZ | SYSCTL_OSC_MAIN, 25000000);

    SysCtlPeripheralEnable(SYSCTL_PERIPH_I2C0);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    GPIOPinConfigure(GPIO_PB2_I2C0SCL);
    GPIOPinConfigure(GPIO_PB3_I2C0SDA);
    GPIOPinTypeI2CSCL(GPIO_PORTB_BASE, GPIO_PIN_2);
    GPIOPinTypeI2C(GPIO_PORTB_BASE, GPIO_PIN_3);

    I2CLoopbackEnable(I2C0_BASE);
    I2CMasterInitExpClk(I2C0_BASE, ui32SysClock, false);
    I2CSlaveEnable(I2C0_BASE);
    I2CSlaveInit(I2C0_BASE, SLAVE_ADDRESS);
    I2CMasterSlaveAddrSet(I2C0_BASE, SLAVE_ADDRESS, false);

    InitConsole();

    UARTprintf("I2C Loopback Example ->");
    UARTprintf("\n   Module = I2C0");
    UARTprintf("\n   Mode = Single Send/Receive");
    UARTprintf("\n   Rate = 100kbps\n\n");

    pui32DataTx[0] = 'I';
    pui32DataTx[1] = '2';
    pui32DataTx[2] = 'C';
    for (uint32_t ui32Index = 0; ui32Index < NUM_I2C_DATA; ui32Index++) pui32DataRx[ui32Index] = 0;

    UARTprintf("Tranferring from: Master -> Slave\n");
    for (uint32_t ui32Index = 0; ui32Index < NUM_I2C_DATA; ui32Index++) {
        UARTprintf(g_pcSending, pui32DataTx[ui32Index]);
        I2CMasterDataPut(I2C0_BASE, static_cast<uint8_t>(pui32DataTx[ui32Index]));
        I2CMasterControl(I2C0_BASE, I2C_MASTER_CMD_SINGLE_SEND);
        if (!BusWait(I2C_SLAVE_ACT_RREQ)) continue;
        pui32DataRx[ui32Index] = I2CSlaveDataGet(I2C0_BASE);
        if (!BusWait(MASTER_IDLE)) continue;
        UARTprintf(g_pcReceived, pui32DataRx[ui32Index]);
    }

    for (uint32_t ui32Index = 0; ui32Index < NUM_I2C_DATA; ui32Index++) pui32DataRx[ui32Index] = 0;

    UARTprintf("\n\nTranferring from: Slave -> Master\n");
    I2CMasterSlaveAddrSet(I2C0_BASE, SLAVE_ADDRESS, true);
    // the opening receive: it addresses the slave, which then waits for its first byte
    I2CMasterControl(I2C0_BASE, I2C_MASTER_CMD_SINGLE_RECEIVE);
    BusWait(I2C_SLAVE_ACT_TREQ);
    for (uint32_t ui32Index = 0; ui32Index < NUM_I2C_DATA; ui32Index++) {
        UARTprintf(g_pcSending, pui32DataTx[ui32Index]);
        I2CSlaveDataPut(I2C0_BASE, static_cast<uint8_t>(pui32DataTx[ui32Index]));
        // the next receive at once; its request tells that this one has completed
        I2CMasterControl(I2C0_BASE, I2C_MASTER_CMD_SINGLE_RECEIVE);
        if (!BusWait(I2C_SLAVE_ACT_TREQ)) continue;
        pui32DataRx[ui32Index] = I2CMasterDataGet(I2C0_BASE);
        UARTprintf(g_pcReceived, pui32DataRx[ui32Index]);
    }

    UARTprintf("\nDone.\n\n");
    return 0;
}
