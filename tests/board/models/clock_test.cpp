// The Clock's queue with both kinds of event a model schedules: an action, and a
// plain function of a context. Both keep the same order, domain and cancelling.
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace board::test {
namespace {

enum class Kind { Action, Call };

struct Log {
    std::string ran;
};

class ClockEvents : public ::testing::TestWithParam<Kind> {
  protected:
    // An event that appends `tag` to the log at `delay` from now.
    Clock::EventId schedule(Picos delay, char tag) {
        if (GetParam() == Kind::Action)
            return clock.scheduleIn(delay, [this, tag] { log.ran += tag; });
        tags[tag - 'a'] = {this, tag};
        return clock.scheduleCallIn(
            delay,
            [](void* context) {
                auto* t = static_cast<Tagged*>(context);
                t->self->log.ran += t->tag;
            },
            &tags[tag - 'a']);
    }
    struct Tagged {
        ClockEvents* self = nullptr;
        char tag = 0;
    };
    Clock clock;
    Log log;
    Tagged tags[8];
};

TEST_P(ClockEvents, RunAtTheirTimeInTheOrderScheduled) {
    schedule(200, 'c');
    schedule(100, 'a');
    schedule(100, 'b'); // the same time: after the one scheduled first
    clock.advanceTo(99);
    EXPECT_EQ(log.ran, "");
    clock.advanceTo(100);
    EXPECT_EQ(log.ran, "ab") << "an event due exactly now runs";
    EXPECT_EQ(clock.nextEventTime(), 200u);
    clock.advanceTo(1000);
    EXPECT_EQ(log.ran, "abc");
    EXPECT_EQ(clock.now(), 1000u);
}

TEST_P(ClockEvents, CancelledOneNeverRuns) {
    schedule(100, 'a');
    Clock::EventId b = schedule(100, 'b');
    clock.cancel(b);
    clock.advanceTo(100);
    EXPECT_EQ(log.ran, "a");
    EXPECT_FALSE(clock.pending());
}

// A stopped system clock holds back what it clocks, and takes nothing new.
TEST_P(ClockEvents, SystemDomainEventsStopWithTheSystemClock) {
    clock.setDomain(ClockDomain::System);
    schedule(100, 'a');
    clock.setDomain(ClockDomain::Free);
    schedule(100, 'b');
    clock.stopSystemDomain();
    clock.setDomain(ClockDomain::System);
    schedule(50, 'c');
    clock.setDomain(ClockDomain::Free);
    clock.advanceTo(1000);
    EXPECT_EQ(log.ran, "b");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClockEvents, ::testing::Values(Kind::Action, Kind::Call),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                             return kind.param == Kind::Action ? "Action" : "Call";
                         });

} // namespace
} // namespace board::test
