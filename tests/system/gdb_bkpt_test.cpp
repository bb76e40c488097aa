// A BKPT of the image's own under GDB (tests/images/bkpt_halt.S): it halts the
// core at the BKPT with SIGTRAP, as a probe does; once GDB has gone it is the
// HardFault it is without a debugger.
#include "core/elf.hpp"
#include "debug/gdb_server.hpp"
#include "gdb_board.hpp"
#include "gdb_client.hpp"
#include "machine/machine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace board;
using systest::GdbClient;
using systest::hex;
using systest::le;

namespace {

const std::string kImage = std::string(CORVALE_IMAGES_DIR) + "/bkpt_halt.elf";

uint32_t sym(const char* name) {
    return loadElf(kImage).symbol(name).value_or(0) & ~1u;
}

class GdbBkpt : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_.boot(loadElf(kImage));
        port_ = server_.listen(0);
        thread_ = std::thread([this] { outcome_ = server_.serve(); });
    }
    void TearDown() override {
        client_.reset();
        if (thread_.joinable()) thread_.join();
    }
    std::string ask(const std::string& payload) {
        if (!client_) client_ = std::make_unique<GdbClient>(port_);
        return client_->ask(payload);
    }
    const GdbServer::Outcome& outcome() {
        thread_.join();
        EXPECT_TRUE(outcome_.has_value());
        return *outcome_;
    }

    Machine machine_;
    GdbServer server_{machine_};
    uint16_t port_ = 0;
    std::thread thread_;
    std::optional<GdbServer::Outcome> outcome_;
    std::unique_ptr<GdbClient> client_;
};

// The BKPT has not run: a continue meets it again, a step too, until GDB
// moves the PC past it.
TEST_F(GdbBkpt, HaltsAtTheBkptUntilThePcMovesOn) {
    EXPECT_EQ(ask("c"), "T05");
    EXPECT_EQ(ask("pf"), le(sym("breakpoint")));
    EXPECT_EQ(ask("p0"), le(1));
    EXPECT_EQ(ask("?"), "T05");
    EXPECT_EQ(ask("c"), "T05");
    EXPECT_EQ(ask("s"), "T05");
    EXPECT_EQ(ask("pf"), le(sym("breakpoint")));
    EXPECT_EQ(machine_.ipsr(), 0u); // no fault taken
    EXPECT_EQ(machine_.scb().hfsr(), 0u);
    EXPECT_EQ(ask("Pf=" + le(sym("after_breakpoint"))), "OK");
    EXPECT_EQ(ask("c"), "S05"); // parked
    EXPECT_EQ(ask("pf"), le(sym("park")));
    EXPECT_EQ(ask("p0"), le(2));
    EXPECT_EQ(ask("c"), "W00");
    EXPECT_EQ(outcome().end, GdbServer::End::Exited);
}

// Detached at the BKPT, the image runs on alone: the BKPT is the debug event.
TEST_F(GdbBkpt, AfterADetachTheBkptIsAHardFault) {
    EXPECT_EQ(ask("c"), "T05");
    EXPECT_EQ(ask("D"), "OK");
    const GdbServer::Outcome& o = outcome();
    EXPECT_EQ(o.end, GdbServer::End::Detached);
    EXPECT_EQ(o.run.stop, RunResult::Stop::ParkedHandler);
    EXPECT_EQ(o.run.ipsr, 3u);
    EXPECT_EQ(o.run.pc, sym("hardfault_handler"));
    EXPECT_EQ(o.run.hfsr, scb::HFSR_DEBUGEVT);
}

// gdb-multiarch, as a user sees it: the signal, and the PC at the BKPT.
TEST(GdbMultiarchBkpt, ContinueStopsWithSigtrapAtTheBkpt) {
    systest::GdbBoard board({"--gdb", "0", kImage});
    uint16_t port = board.port();
    ASSERT_NE(port, 0);
    systest::GdbOutput gdb = systest::gdbBatch(
        port, kImage, {"continue", "print/x $pc", "set $pc = $pc + 2", "continue", "print $r0"});
    const std::string& out = gdb.text;
    EXPECT_NE(out.find("Program received signal SIGTRAP, Trace/breakpoint trap."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("$1 = 0x" + hex(sym("breakpoint")) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 2\n"), std::string::npos) << out;
}

} // namespace
