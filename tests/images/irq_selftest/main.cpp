// The I2C0 loopback self-test of the product (firmware/app/corvale_main.cpp),
// driven by interrupts: the same commands on the bus and the same report, but
// every wait sleeps until I2C0's handler has seen the event it waits for, or
// SysTick ends it; the console is sent by UART0's transmit interrupt.
#include <stdint.h>

#include "console.hpp"
#include "console/uartstdio.hpp"
#include "driverlib/gpio.hpp"
#include "driverlib/i2c.hpp"
#include "driverlib/sysctl.hpp"
#include "driverlib/uart.hpp"
#include "hw/reg.hpp"
#include "irq.hpp"
#include "irq_hw.hpp"
#include "named.hpp"

using hw::reg;
namespace i2c = hw::i2c;

static constexpr uint32_t SLAVE_ADDRESS = 0x3C;
static constexpr uint32_t NUM_I2C_DATA = 3;

// A bus wait's time-out, in system clocks: the longest wait, 20 SCL periods (byte, STOP, START,
// address) of 20 x (TPR + 1) clocks at the slowest TPR, 127, four times over. Clocks over
// clocks: it holds at any system clock.
static constexpr uint32_t BUS_WAIT_CLOCKS = 20 * (20 * (0x7F + 1)) * 4;
static_assert(BUS_WAIT_CLOCKS - 1 <= hw::systick::RELOAD_MAX);

static const char g_pcSending[] asm("g_pcSending") = "  Sending: '%c'  . . .  ";
static const char g_pcReceived[] asm("g_pcReceived") = "Received: '%c'\n";
static const char g_pcTimedOut[] asm("g_pcTimedOut") = "Timed out waiting for the %s.\n";

// What a bus wait waits for, by its request bit: 0 is the master's end of command.
static constexpr uint32_t MASTER_IDLE = 0;
static const char* const g_ppcWaitFor[] asm("g_ppcWaitFor") = {"master", "slave's receive request",
                                                               "slave's transmit request"};
static_assert(I2C_SLAVE_ACT_RREQ == 1 && I2C_SLAVE_ACT_TREQ == 2);

// The events I2C0's handler has seen since the last command, indexed as the waits
// are; and the byte it took from the slave at its receive request, which lets the
// slave go on at once.
static volatile bool g_pbBusEvent[3] asm("g_pbBusEvent");
static volatile uint32_t g_ui32SlaveData asm("g_ui32SlaveData");

extern "C" {
CORVALE_NAMED int main(void);
CORVALE_NAMED void InitConsole(void);
CORVALE_NAMED void I2C0IntHandler(void);
static void ClearBusEvents(void);
static bool BusWait(uint32_t ui32Request);
}

extern "C" void I2C0IntHandler(void) {
    uint32_t ui32Master = reg(I2C0_BASE + i2c::MMIS);
    if (ui32Master != 0) {
        reg(I2C0_BASE + i2c::MICR) = ui32Master;
        if (ui32Master & i2c::MINT_DONE) g_pbBusEvent[MASTER_IDLE] = true;
    }
    uint32_t ui32Slave = reg(I2C0_BASE + i2c::SMIS);
    if (ui32Slave != 0) {
        reg(I2C0_BASE + i2c::SICR) = ui32Slave;
        uint32_t ui32Status = I2CSlaveStatus(I2C0_BASE);
        if (ui32Status & I2C_SLAVE_ACT_RREQ) {
            g_ui32SlaveData = I2CSlaveDataGet(I2C0_BASE);
            g_pbBusEvent[I2C_SLAVE_ACT_RREQ] = true;
        }
        if (ui32Status & I2C_SLAVE_ACT_TREQ) g_pbBusEvent[I2C_SLAVE_ACT_TREQ] = true;
    }
}

// Before each command: a wait is for what that command brings about.
static void ClearBusEvents(void) {
    for (uint32_t ui32Idx = 0; ui32Idx < 3; ui32Idx++) g_pbBusEvent[ui32Idx] = false;
}

// True once the handler has seen the event; when the time runs out, the console
// says which wait gave up and the result is false.
static bool BusWait(uint32_t ui32Request) {
    if (WaitFor([ui32Request] { return g_pbBusEvent[ui32Request]; }, BUS_WAIT_CLOCKS)) return true;
    UARTprintf(g_pcTimedOut, g_ppcWaitFor[ui32Request]);
    return false;
}

extern "C" void InitConsole(void) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    GPIOPinConfigure(GPIO_PA0_U0RX);
    GPIOPinConfigure(GPIO_PA1_U0TX);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
    UARTClockSourceSet(UART0_BASE, UART_CLOCK_PIOSC);
    GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
    UARTStdioConfig(0, 115200, 16000000);
}

extern "C" int main(void) {
    uint32_t pui32DataTx[NUM_I2C_DATA];
    uint32_t pui32DataRx[NUM_I2C_DATA];

    uint32_t ui32SysClock =
        SysCtlClockFreqSet(SYSCTL_USE_OSC | SYSCTL_XTAL_25MHZ | SYSCTL_OSC_MAIN, 25000000);
    WaitTimerInit();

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
    // the master's end of command and the slave's requests, nothing else
    reg(I2C0_BASE + i2c::MICR) = i2c::MINT_ALL;
    reg(I2C0_BASE + i2c::SICR) = i2c::SINT_ALL;
    reg(I2C0_BASE + i2c::MIMR) = i2c::MINT_DONE;
    reg(I2C0_BASE + i2c::SIMR) = i2c::SINT_DATA;
    IntEnableAt(hw::nvic::IRQ_I2C0, PRIORITY_I2C0);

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
        ClearBusEvents();
        I2CMasterDataPut(I2C0_BASE, static_cast<uint8_t>(pui32DataTx[ui32Index]));
        I2CMasterControl(I2C0_BASE, I2C_MASTER_CMD_SINGLE_SEND);
        if (!BusWait(I2C_SLAVE_ACT_RREQ)) continue;
        pui32DataRx[ui32Index] = g_ui32SlaveData;
        if (!BusWait(MASTER_IDLE)) continue;
        UARTprintf(g_pcReceived, pui32DataRx[ui32Index]);
    }

    for (uint32_t ui32Index = 0; ui32Index < NUM_I2C_DATA; ui32Index++) pui32DataRx[ui32Index] = 0;

    UARTprintf("\n\nTranferring from: Slave -> Master\n");
    I2CMasterSlaveAddrSet(I2C0_BASE, SLAVE_ADDRESS, true);
    // the opening receive: it addresses the slave, which then waits for its first byte
    ClearBusEvents();
    I2CMasterControl(I2C0_BASE, I2C_MASTER_CMD_SINGLE_RECEIVE);
    BusWait(I2C_SLAVE_ACT_TREQ);
    for (uint32_t ui32Index = 0; ui32Index < NUM_I2C_DATA; ui32Index++) {
        UARTprintf(g_pcSending, pui32DataTx[ui32Index]);
        ClearBusEvents();
        I2CSlaveDataPut(I2C0_BASE, static_cast<uint8_t>(pui32DataTx[ui32Index]));
        // the next receive at once; its request tells that this one has completed
        I2CMasterControl(I2C0_BASE, I2C_MASTER_CMD_SINGLE_RECEIVE);
        if (!BusWait(I2C_SLAVE_ACT_TREQ)) continue;
        pui32DataRx[ui32Index] = I2CMasterDataGet(I2C0_BASE);
        UARTprintf(g_pcReceived, pui32DataRx[ui32Index]);
    }

    UARTprintf("\nDone.\n\n");
    UARTFlushTx();
    return 0;
}
