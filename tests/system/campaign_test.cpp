// The fault campaign: runs whose answer is known classified as a reader of the
// report would, the plan placed against the fault-free run, bad plans refused
// before any run, and the same plan giving the same bytes with any number of jobs.
#include "board_process.hpp"
#include "campaign/campaign.hpp"
#include "core/elf.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

using namespace board;
using namespace board::campaign;
using nlohmann::json;

// In picoseconds, 10^9 to the millisecond. The program tests pass the same limit as --max-time
// 0.4, and the plan refused for an injection at 400ms depends on the two being equal.
constexpr Picos kLimit = 400'000'000'000; // 400 ms: room for every wait that gives up

// Loaded at first use and kept for the whole process. mainAddress() needs it while the test
// parameters are being built, before any test body runs, so it can't wait for a fixture.
const ElfImage& image() {
    static const ElfImage i = loadElf(CORVALE_ELF);
    return i;
}

// The fault-free run is observed once and shared by every test that compares with it. It is const:
// a test that wants a changed run has to edit a copy.
const Reference& reference() {
    static const Reference r = observeReference(image(), kLimit);
    return r;
}

// A text that doesn't parse is recorded as a failure naming the field, and a default fault comes
// back so that the caller can go on. ADD_FAILURE is used because the ASSERT macros can't leave a
// function that returns a value.
PlantedFault fault(const std::string& text) {
    FaultSyntaxError error;
    std::optional<PlantedFault> f = parseFault(text, error);
    if (!f) ADD_FAILURE() << text << ": " << error.field << ": " << error.message;
    return f.value_or(PlantedFault{});
}

// One run on the caller's rig, judged against the reference's warm run. An empty text plants
// nothing, which gives the fault-free run.
Verdict runWith(Rig& rig, const std::string& text) {
    MachineOptions o;
    if (!text.empty()) addFault(o, fault(text));
    return classify(reference().warm, rig.run(o));
}

struct Known {
    const char* name;
    const char* fault; // empty: none
    Outcome outcome;
    const char* reason; // a part of the reason; empty: none at all
};

void PrintTo(const Known& k, std::ostream* os) {
    *os << k.name;
}

class KnownRuns : public ::testing::TestWithParam<Known> {};

// The rig is used twice, first with the fault and then without. The second verdict has to be
// Masked, so a fault that left anything behind in the rig would show here.
TEST_P(KnownRuns, AreClassifiedAsTheirReportAndTheSiliconSay) {
    const Known& k = GetParam();
    Rig rig(image(), kLimit);
    Verdict v = runWith(rig, k.fault);
    // The names are compared rather than the enum values, so a failure prints the outcomes as
    // words.
    EXPECT_EQ(outcomeName(v.outcome), outcomeName(k.outcome)) << v.reason;
    // An empty reason needs its own branch: searching for an empty string succeeds in any text, so
    // the find below could not tell that a reason was given where none belongs.
    if (*k.reason)
        EXPECT_NE(v.reason.find(k.reason), std::string::npos) << v.reason;
    else
        EXPECT_EQ(v.reason, "");
    // the warm machine runs clean again after it
    EXPECT_EQ(runWith(rig, "").outcome, Outcome::Masked);
}

// The expected texts follow from the report. Bit 5 is 0x20, so a damaged 'I' (0x49) arrives as
// 0x69, 'i'. The crystal that fails at 14 ms does so just after the first START at about 13.27 ms,
// so the report has begun but can't finish. The names become part of the gtest names and must stay
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Campaign, KnownRuns,
    ::testing::Values(
        Known{"FaultFree", "", Outcome::Masked, ""},
        Known{"OtherUartAbsent", "absent-uart uart=2", Outcome::Masked, ""},
        Known{"SlaveNacksItsAddress", "slave-nack", Outcome::Detected,
              "line 7 reads \"  Sending: 'I'  . . .  Timed out waiting for the slave's receive "
              "request.\""},
        Known{"DamagedReceivePath", "rx-damage side=slave bit=5", Outcome::Detected,
              "Received: 'i'"},
        Known{"NoConsole", "absent-uart uart=0", Outcome::Detected,
              "line 1 is missing: \"I2C Loopback Example ->\""},
        Known{"DeadCrystal", "mosc-never-ready", Outcome::Silent,
              "SCL at 6.25 kHz; the report says 100kbps"},
        Known{"InjectedHardFault", "hardfault at=20ms", Outcome::Trap,
              "parked in handler mode (exception 3 HardFault)"},
        Known{"InjectedNmi", "nmi at=5ms", Outcome::Trap, "(exception 2 NMI)"},
        Known{"CrystalFailsInTheFirstPhase", "mosc-fail at=14ms", Outcome::Hang,
              "the time limit came before \"Done.\"; the system clock stopped at 14.000000 ms"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Campaign, ARunCutByItsLimitBeforeDoneIsAHang) {
    Rig rig(image(), 20'000'000'000); // 20 ms: in the first phase
    Verdict v = classify(reference().warm, rig.run({}));
    EXPECT_EQ(v.outcome, Outcome::Hang);
    // The whole reason is compared here: a run that was merely cut short has no clause about a
    // stopped system clock, unlike the failed crystal's.
    EXPECT_EQ(v.reason, "the time limit came before \"Done.\"");
}

// The reader's side and the silicon's side apart, on the fault-free run changed by hand.
struct Edited {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything; all they
    // change is the run they are handed.
    void (*edit)(Observed&);
    Outcome outcome;
    // A part of the reason; an empty one matches whatever the verdict says, so such a row checks
    // the outcome alone.
    const char* reason;
};

void PrintTo(const Edited& e, std::ostream* os) {
    *os << e.name;
}

class EditedRuns : public ::testing::TestWithParam<Edited> {};

// No machine runs here. The fault-free observation is copied, edited and handed to classify, so
// each row changes one thing that a real fault might change together with others. The copy keeps
// the shared reference as it was.
TEST_P(EditedRuns, ReadAsTheReportAndTheSiliconSay) {
    Observed run = reference().warm;
    GetParam().edit(run);
    Verdict v = classify(reference().warm, run);
    EXPECT_EQ(outcomeName(v.outcome), outcomeName(GetParam().outcome)) << v.reason;
    EXPECT_NE(v.reason.find(GetParam().reason), std::string::npos) << v.reason;
}

// Indices in the edits count from 0 and transactions in the reasons from 1: bus[2] is transaction
// 3, the write of 'C' (0x43). Its START shows 0x78, the slave address 0x3C shifted left by one
// with the write bit 0.
INSTANTIATE_TEST_SUITE_P(
    Campaign, EditedRuns,
    ::testing::Values(
        Edited{"AByteOnTheBusUnlikeTheReport", [](Observed& o) { o.bus[2].data[0].value = 0x41; },
               Outcome::Silent,
               "transaction 3 on the bus: START 0x78 (W) ACK  0x41 ACK  STOP; the report stands "
               "for START 0x78 (W) ACK  0x43 ACK  STOP"},
        Edited{"AnAckThatWasANack", [](Observed& o) { o.bus[3].data[0].ack = true; },
               Outcome::Silent, "transaction 4 on the bus"},
        Edited{"ATransactionTooMany", [](Observed& o) { o.bus.push_back(o.bus.back()); },
               Outcome::Silent, "the bus carried 8 transactions, the report stands for 7"},
        Edited{"AnotherSystemClock",
               [](Observed& o) {
                   // Source and frequency change together, as the reason names both.
                   o.clockSource = SysclkSource::Piosc;
                   o.sysclkHz = 16'000'000;
               },
               Outcome::Silent,
               "the system clock runs at 16 MHz from the internal oscillator, not the 25 MHz"},
        Edited{"AFasterBus",
               [](Observed& o) {
                   // Each byte's distance from its START is halved while the START stays put: a
                   // byte 100 us after it moves to 50 us, so the bus seems to run at twice its
                   // rate.
                   for (I2cTransaction& tr : o.bus)
                       for (I2cByte& b : tr.data) b.at = tr.start + (b.at - tr.start) / 2;
               },
               Outcome::Silent, "above standard mode's 100 kHz"},
        Edited{"AReceivedUnlikeItsSending",
               [](Observed& o) {
                   o.console.replace(o.console.find("Received: 'I'"), 13, "Received: 'J'");
               },
               Outcome::Detected, "line 7 reads \"  Sending: 'I'  . . .  Received: 'J'\""},
        Edited{"AnExtraLine", [](Observed& o) { o.console += "again\r\n"; }, Outcome::Detected,
               "an extra line 19: \"again\""},
        Edited{"DoneButOutOfTime", [](Observed& o) { o.status = 3; }, Outcome::Masked, ""},
        Edited{"OutOfTimeBeforeDone",
               [](Observed& o) {
                   // The status is the same 3 as in the row above, which stays Masked. What makes
                   // this one a hang is the missing "Done.", cut off here with all that follows
                   // it.
                   o.status = 3;
                   o.console.resize(o.console.find("Done."));
               },
               Outcome::Hang, "before \"Done.\""},
        // the board ends at once a run that would have slept to its limit
        Edited{"AsleepBeforeDone",
               [](Observed& o) {
                   // Status and stop reason are set together, as one describes the other. Without
                   // "Done." the sleep counts as a hang.
                   o.status = 7;
                   o.result.stop = RunResult::Stop::Asleep;
                   o.console.resize(o.console.find("Done."));
               },
               Outcome::Hang, "asleep with nothing to wake it before \"Done.\""},
        Edited{"AsleepAfterDone",
               [](Observed& o) {
                   // The same sleep with the report complete: the reader sees nothing wrong, so
                   // the outcome is Silent instead of Hang.
                   o.status = 7;
                   o.result.stop = RunResult::Stop::Asleep;
               },
               Outcome::Silent, "the core ended asleep with nothing to wake it"}),
    [](const auto& p) { return std::string(p.param.name); });

// Five runs on one job: two that the board can't carry out, with good ones before, between and
// after them. The bad values are put in after parsing, so it is the run and not the parser that
// meets them.
TEST(Campaign, ARunTheBoardFailsIsABoardErrorAndTheCampaignGoesOn) {
    PlantedFault bad = fault("sram-flip addr=0x20000010 bit=3 at=20ms");
    bad.address = 0x10000000; // no SRAM there: the machine refuses it
    PlantedFault noUart = fault("absent-uart uart=1");
    noUart.uart = 7;
    std::vector<PlannedRun> plan = {{fault("slave-nack"), 1},
                                    {bad, 2},
                                    {noUart, 3},
                                    {fault("rx-damage side=slave bit=5"), 4},
                                    {PlantedFault{}, 5}};
    // The last fault is built without any text: a default one with its kind set, which must end
    // Silent like the dead crystal among the known runs.
    plan.back().fault.kind = FaultKind::MoscNeverReady;
    // With a single job the runs follow one another on the same worker, which is what lets the
    // last two show that a failed run leaves no trace.
    std::vector<RunRecord> records = runAll(image(), reference(), plan, 1);
    ASSERT_EQ(records.size(), plan.size());
    EXPECT_EQ(records[0].verdict.outcome, Outcome::Detected);
    EXPECT_EQ(records[1].verdict.outcome, Outcome::BoardError);
    EXPECT_EQ(records[1].verdict.reason,
              "the board failed: fault sram-flip at=20ms bit=3 addr=0x10000000: not an SRAM byte");
    EXPECT_EQ(records[2].verdict.outcome, Outcome::BoardError);
    // the runs after them on the same job are as on a fresh machine
    EXPECT_EQ(records[3].verdict.outcome, Outcome::Detected);
    EXPECT_NE(records[3].verdict.reason.find("Received: 'i'"), std::string::npos);
    EXPECT_EQ(records[4].verdict.outcome, Outcome::Silent);
    // One entry per fault family, and the plan has five different ones; the families whose run
    // failed are listed too.
    EXPECT_EQ(tally(records).size(), 5u);
    // Two detected runs and one silent one make 2 / (2 + 1). Had the two board errors counted, the
    // result would be 2 / 5.
    EXPECT_EQ(overall(records).coverage(), 2.0 / 3.0) << "board errors count for nothing";
}

// A person reads the report at a terminal on the line: a UART at the wrong rate sends
// the right bytes, and the terminal shows something else.
TEST(Campaign, AReportIsWhatATerminalOnTheLineReceives) {
    const std::string message =
        "corvale line check: The quick brown fox jumps over the lazy dog 0123456789.\r\n";
    for (const auto& [name, reads] :
         {std::pair{"console_115200", true}, std::pair{"console_25mhz_divisor", false}}) {
        ElfImage other = loadElf(std::string(CORVALE_IMAGES_DIR) + "/" + name + ".elf");
        // Each image gets a rig of its own, with 50 ms to send its one line.
        Rig rig(other, 50'000'000'000);
        Observed o = rig.run({});
        EXPECT_EQ(o.console == message, reads) << name << ": " << o.console;
        // Something must have arrived in both cases; otherwise the image with the wrong divisor
        // would pass simply by sending nothing.
        EXPECT_FALSE(o.console.empty()) << name;
    }
}

TEST(Campaign, TheReferenceHasTheSelfTestsTransactionsAndTransferPhases) {
    const Reference& ref = reference();
    ASSERT_EQ(ref.run.bus.size(), 7u);
    // three writes and three reads whole, the fourth read left open after its address
    for (unsigned t = 0; t < 6; ++t) EXPECT_EQ(ref.phases[t], (1u << bus_phase::kCount) - 1) << t;
    // The subtraction sets every bit from 0 up to and including kAddressAck and none above, so a
    // phase marked after the address acknowledge fails the test.
    EXPECT_EQ(ref.phases[6], (1u << (bus_phase::kAddressAck + 1)) - 1);
    EXPECT_LT(ref.windowBegin, ref.windowEnd);
    // The window has to open before the first START and close after the last one, so that it spans
    // all the bus traffic.
    EXPECT_LT(ref.windowBeginAt, ref.run.bus.front().start);
    EXPECT_GT(ref.windowEndAt, ref.run.bus.back().start);
    EXPECT_FALSE(ref.firstInWindow.empty());
    // the warm run is the watched one, time for time
    EXPECT_EQ(ref.warm.console, ref.run.console);
    // The sizes must agree before the loop indexes both lists with one counter.
    ASSERT_EQ(ref.warm.bus.size(), ref.run.bus.size());
    for (size_t i = 0; i < ref.run.bus.size(); ++i)
        EXPECT_EQ(ref.warm.bus[i].start, ref.run.bus[i].start);
}

// format and parseFault must be inverses: a default run can then be copied from its text into a
// plan file and give the same fault. A text that fails to parse is reported by fault() itself.
TEST(Campaign, EveryDefaultRunReadsBackFromItsTextForm) {
    for (const PlannedRun& r : defaultPlan(reference())) {
        std::string text = format(r.fault);
        EXPECT_EQ(fault(text), r.fault) << text;
    }
}

TEST(Campaign, WildcardsStandForThePointsTheReferenceHas) {
    std::vector<PlannedRun> flips =
        placePlan(parsePlanText("sda-flip t=* phase=*\n", "p"), reference());
    // The default plan's own SDA flips, in its order. The comparison below goes index by index, so
    // the wildcards must expand in that same order.
    std::vector<PlantedFault> expected;
    for (const PlannedRun& r : defaultPlan(reference()))
        if (r.fault.kind == FaultKind::SdaFlip) expected.push_back(r.fault);
    ASSERT_EQ(flips.size(), expected.size());
    for (size_t i = 0; i < flips.size(); ++i) EXPECT_EQ(flips[i].fault, expected[i]) << i;
    // A whole transaction has 18 phases: eight address bits and their acknowledge, then eight data
    // bits and theirs. The open read has just the first nine, so the total is 6 * 18 + 9 = 117.
    EXPECT_EQ(flips.size(), 6u * 18 + 9); // the open read has no data phases
    // arbitration only where the master drives: no data bit of a read
    std::vector<PlannedRun> lost =
        placePlan(parsePlanText("arbitration-lost t=4 phase=*", "p"), reference());
    EXPECT_EQ(lost.size(), 8u);
    // an injection at a transaction is at its START
    std::vector<PlannedRun> nmi = placePlan(parsePlanText("nmi t=3", "p"), reference());
    ASSERT_EQ(nmi.size(), 1u);
    // t= counts from 1, so t=3 is bus[2]. The time comes from the warm run, the one the verdicts
    // are measured against.
    EXPECT_EQ(nmi[0].fault.at, reference().warm.bus[2].start);
    EXPECT_EQ(nmi[0].line, 1u);
}

// --- the program ---

std::string writePlan(const systest::ScratchPath& p, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the board.
    std::ofstream(p.path, std::ios::binary) << text;
    return p.path;
}

struct BadPlan {
    const char* name;
    // A std::string and not a const char* because some rows are put together at run time from
    // main's address.
    std::string text;
    // It starts with the line number, or with a space where the complaint is about the plan as a
    // whole and there is no line to name.
    std::string message; // after "PLAN:"
};

void PrintTo(const BadPlan& b, std::ostream* os) {
    *os << b.name;
}

class BadPlans : public ::testing::TestWithParam<BadPlan> {};

// The error text is compared whole, so one more line or a differing word fails. ScratchPath
// removes any old file of that name beforehand, so a JSON file found afterwards could only come
// from this run.
TEST_P(BadPlans, AreOneLineNamingTheLineAndFieldAndRunNothing) {
    systest::ScratchPath plan("plan.txt"), out("runs.json");
    writePlan(plan, GetParam().text);
    systest::Result r = systest::board("--max-time 0.4 --campaign " + plan.path +
                                       " --campaign-json " + out.path + " " CORVALE_ELF);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvale-board: " + plan.path + ":" + GetParam().message + "\n");
    EXPECT_FALSE(std::filesystem::exists(out.path)) << "a refused plan leaves no file";
}

// Read from the image, so the plans that name main's address still fit after a rebuild moves it.
// The "?" keeps the parameters buildable when the symbol is absent; the row's expected message
// then fails to match.
std::string mainAddress() {
    const Symbol* s = image().find("main");
    return s ? hexWord(s->address) : "?";
}

INSTANTIATE_TEST_SUITE_P(
    Campaign, BadPlans,
    ::testing::Values(
        BadPlan{"UnknownFamily", "# a comment\n\nslave-nack\nfrobnicate t=1\n",
                "4: family: unknown fault family 'frobnicate'"},
        BadPlan{"BitOutOfRange", "reg-stuck reg=MCS bit=32 value=1",
                "1: bit: bit= runs from 0 to 31, got '32'"},
        BadPlan{"UnknownRegister", "reg-stuck reg=MXX bit=1 value=1",
                "1: reg: unknown I2C register 'MXX' (MSA, MCS, MDR, MTPR, MCR, SOAR, SCSR, SDR)"},
        BadPlan{"UnknownField", "slave-hang t=2", "1: t: slave-hang takes no t="},
        BadPlan{"TransactionTheReferenceLacks", "sda-flip t=9 phase=d5",
                "1: t: the fault-free run has 7 transactions, not 9"},
        BadPlan{"PhaseTheTransactionLacks", "slave-nack\nsda-flip t=7 phase=d5",
                "2: phase: transaction 7 does not reach d5 in the fault-free run"},
        BadPlan{"ArbitrationWhereTheSlaveDrives", "arbitration-lost t=4 phase=d3",
                "1: phase: the slave drives d3 of transaction 4: the master has no arbitration to "
                "lose there"},
        BadPlan{"InstructionTheReferenceLacks", "skip pc=0x000ffff0 n=1",
                "1: pc: the fault-free run executes no instruction at 0x000ffff0"},
        BadPlan{"ExecutionTheReferenceLacks", "skip pc=" + mainAddress() + " n=2",
                "1: n: the instruction at " + mainAddress() +
                    " runs 1 times in the fault-free run, not 2"},
        BadPlan{"InjectionAtTheLimit", "nmi at=400ms",
                "1: at: 400.000000 ms is not before the time limit of 400.000000 ms"},
        BadPlan{"NoFault", "# nothing but words\n\n", " plan: no fault in it"}),
    [](const auto& p) { return std::string(p.param.name); });

// Every eighth run of the default plan, each family in it, written as a plan file: the
// plan's text form read back, and small enough for the sanitizers' build.
std::string sampledPlan() {
    std::string text = "# every eighth run of the default plan\n";
    std::set<FaultKind> families;
    std::vector<PlannedRun> all = defaultPlan(reference());
    // A run is taken when its index is a multiple of 8 or when its family has not come up yet. A
    // family that starts at index 13 is thus represented by run 13, even if it has no other.
    for (size_t i = 0; i < all.size(); ++i) {
        // a t= injection is written as the time it was placed at
        if (i % 8 == 0 || !families.count(all[i].fault.kind)) text += format(all[i].fault) + "\n";
        // Inserted after the test above, for runs that were skipped too; done before it, no family
        // would ever count as new.
        families.insert(all[i].fault.kind);
    }
    return text;
}

// Both campaigns read the same file and differ only in --jobs and the output path. Each must end
// within the ten seconds that shell() allows a command, which is why the plan is a sample.
TEST(CampaignProgram, TheSamePlanGivesTheSameBytesWithOneJobOrEight) {
    systest::ScratchPath plan("sampled.txt"), one("one.json"), eight("eight.json");
    writePlan(plan, sampledPlan());
    std::string common = "--max-time 0.4 --campaign " + plan.path + " --campaign-json ";
    systest::Result a = systest::board(common + one.path + " --jobs 1 " CORVALE_ELF);
    systest::Result b = systest::board(common + eight.path + " --jobs 8 " CORVALE_ELF);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, "") << "no progress line where stderr is no terminal";
    std::string text = systest::slurp(one.path);
    EXPECT_EQ(text, systest::slurp(eight.path));
    json d = json::parse(text);
    size_t runs = d["runs"].size();
    EXPECT_EQ(d["overall"]["runs"], runs);
    EXPECT_GT(runs, 200u);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // output begins with this text.
    EXPECT_EQ(a.out.rfind("corvale-board: campaign of " + std::to_string(runs) + " runs on", 0), 0u)
        << a.out;
    std::set<std::string> families;
    for (const json& r : d["runs"]) {
        families.insert(r["family"].get<std::string>());
        EXPECT_GT(r["plan_line"].get<unsigned>(), 1u); // its line in the file
    }
    // Holds because sampledPlan() takes the first run of each family whatever its index.
    EXPECT_EQ(families.size(), allFamilies().size());
    // the dead crystal's run, as the table's silent line says it
    for (const json& r : d["runs"])
        if (r["family"] == "mosc-never-ready") {
            EXPECT_EQ(r["class"], "silent");
            EXPECT_NE(r["reason"].get<std::string>().find("SCL at 6.25 kHz"), std::string::npos);
        }
    // The leading newline ties the match to the start of a line in the table.
    EXPECT_NE(a.out.find("\nsilent  mosc-never-ready: 1 run, first mosc-never-ready: SCL at 6.25 "
                         "kHz; the report says 100kbps"),
              std::string::npos)
        << a.out;
}

TEST(CampaignProgram, ShowsItsProgressOnlyOnATerminal) {
    systest::ScratchPath plan("progress.txt");
    writePlan(plan, "slave-nack\nrx-damage side=master bit=0\n");
    // script(1) gives the board a terminal for stdout and stderr alike
    systest::Result r = systest::shell("script -q -e -c '" CORVALE_BOARD " --quiet --campaign " +
                                       plan.path + " " CORVALE_ELF "' /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("\rcampaign: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("/2 runs, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" runs/s"), std::string::npos) << r.out;
    // Carriage return, escape, '[' and 'K' are the four characters: back to the first column, then
    // erase to the end of the line.
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\033[K") << "the line is cleared at the end";
}

TEST(CampaignProgram, RefusesOptionsOfASingleRun) {
    // Three kinds of refusal: options of a single run next to --campaign, campaign options without
    // --campaign, and a job count of zero.
    for (const char* args : {"--campaign default --trace i2c", "--campaign default --slave-nack",
                             "--campaign default --fault slave-hang", "--campaign-json x.json",
                             "--jobs 2", "--campaign default --jobs 0"}) {
        systest::Result r = systest::board(std::string(args) + " " CORVALE_ELF);
        EXPECT_EQ(r.status, 2) << args;
        // One newline means one line of complaint, with no usage text after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
        EXPECT_EQ(r.out, "") << args;
    }
}

TEST(FaultSet, NamesEveryFaultOfTheRunInTheSummaryAndTheJson) {
    systest::ScratchPath out("summary.json");
    // Three different options set the three faults. The single quotes are for the shell that
    // board() goes through: without them the spaces would split the fault into separate arguments.
    systest::Result r = systest::board("--mosc-never-ready --inject nmi@50 --fault "
                                       "'reg-stuck reg=MCS bit=6 value=1' --summary-json " +
                                       out.path + " " CORVALE_ELF);
    // The order is part of the check and is not that of the command line: the stuck bit, given
    // last, comes before the NMI injected at 50 ms.
    std::vector<std::string> expected = {"main oscillator never ready",
                                         "I2C0 MCS bit 6 stuck at 1 from power-on",
                                         "NMI injected at 50.000000 ms"};
    json d = json::parse(systest::slurp(out.path));
    EXPECT_EQ(d["faults_set"].get<std::vector<std::string>>(), expected);
    // The summary on stderr must carry the same texts, each on a line of its own.
    for (const std::string& line : expected)
        EXPECT_NE(r.err.find("  fault set   " + line + "\n"), std::string::npos) << r.err;
}

} // namespace
