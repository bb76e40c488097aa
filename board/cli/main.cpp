// corvale-board: runs a firmware image on the virtual board.
#include "cli/options.hpp"
#include "cli/summary.hpp"
#include "core/elf.hpp"
#include "debug/gdb_server.hpp"
#include "machine/machine.hpp"
#include "trace/trace.hpp"
#include "trace/vcd.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

using namespace board;

namespace {

void printLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

int run(const cli::Options& o) {
    ElfImage image = loadElf(o.image);

    Machine machine(o.machine);
    Chip& chip = machine.chip();
    Cpu& cpu = machine.cpu();

    Waveforms waves;
    bool drawing = !o.vcdPath.empty();
    std::ofstream vcd; // opened before the run, so a bad path costs no run
    if (drawing) {
        vcd.open(o.vcdPath, std::ios::binary);
        if (!vcd) throw cli::UsageError{"corvale-board: --vcd: cannot write " + o.vcdPath};
    }
    if (drawing) waves.attach(chip.i2c0);
    // the console: the bytes exactly as they left UART0's line
    chip.uart0.setTxSink([&](uint8_t byte) {
        std::fputc(byte, stdout);
        std::fflush(stdout);
        if (drawing) waves.uartByte(chip.clock.now(), chip.uart0, byte);
    });
    if (o.traceI2c) chip.i2c0.setListener(printLine);
    if (o.traceRegs) {
        chip.bus.setPcSource([&cpu] { return cpu.reg(Reg::Pc); });
        traceRegisters(chip.bus, chip.clock, printLine);
    }
    traceCalls(cpu, image, chip.clock, o.traceCalls, printLine);

    machine.boot(image);
    for (const cli::Injection& i : o.injections)
        cpu.injectAt(i.at, i.kind == cli::Injection::Kind::Nmi ? InjectedException::Nmi
                                                               : InjectedException::HardFault);

    auto start = std::chrono::steady_clock::now();
    RunResult result;
    if (o.gdbPort) {
        GdbServer gdb(machine);
        uint16_t port = gdb.listen(*o.gdbPort);
        std::fprintf(stderr, "corvale-board: waiting for GDB on 127.0.0.1:%u (target remote :%u)\n",
                     port, port);
        auto served = gdb.serve();
        if (!served) {
            printLine("corvale-board: the GDB session ended before the image ran");
            return 0;
        }
        result = *served;
    } else {
        result = machine.run();
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::fflush(stdout);
    if (drawing && !(vcd << waves.text() << std::flush))
        printLine("corvale-board: --vcd: writing " + o.vcdPath + " failed");
    if (!o.quiet) std::fputs(cli::summary(chip, cpu, image, result, wall).c_str(), stderr);
    return cli::exitStatus(cpu, result);
}

} // namespace

int main(int argc, char** argv) {
    try {
        cli::Options o = cli::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (o.help) {
            std::fputs(cli::kUsage, stdout);
            return 0;
        }
        return run(o);
    } catch (const cli::UsageError& e) {
        printLine(e.message);
        return 2;
    } catch (const ElfError& e) {
        printLine(e.what());
        return 2;
    } catch (const std::exception& e) {
        printLine(std::string("corvale-board: ") + e.what());
        return 2;
    }
}
