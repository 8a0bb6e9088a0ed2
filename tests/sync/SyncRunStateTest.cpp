// The sync manager's run state: every transition from every life of the thread, for the current
// run and for a thread of an earlier run, and what the manager's decisions read in each life.

#include "sync/SyncRunState.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

using L = TSyncThreadLife;
using TValue = TSyncRunState::TValue;

// Maps a life to its enumerator's name, so traces and failure messages show words rather than
// numbers.
const char* NameOf(L life) {
    switch (life) {
        case L::None:
            return "None";
        case L::Running:
            return "Running";
        case L::EndReported:
            return "EndReported";
        case L::GivenUp:
            return "GivenUp";
        case L::GivenUpEnded:
            return "GivenUpEnded";
    }
    // Reached only for a value outside the five enumerators, since every case above returns.
    return "?";
}

// Any run above 1 would do: kRun - 1 is then an earlier run, and 0 stays apart from both.
constexpr std::uint64_t kRun = 7;

/// A state of run kRun with the given life, reached only through transitions.
void Reach(TSyncRunState& state, L life) {
    while (state.Get().Run < kRun - 1) state.BeginInline();
    // The loop has left the state at run kRun - 1. One more begin, inline here or threaded below,
    // takes it to run kRun, just as None + begin goes to run + 1 in the table below. For example,
    // a fresh state at run 0 takes six inline begins to reach 6, and then begin threaded returns
    // 7.
    if (life == L::None) {
        state.BeginInline();
        return;
    }
    ASSERT_EQ(state.BeginThreaded(), kRun);
    // Giving up comes before the end report, so GivenUpEnded is reached as GivenUp + end reported,
    // one of the listed transitions.
    if (life == L::GivenUp || life == L::GivenUpEnded) {
        ASSERT_TRUE(state.GiveUp());
    }
    if (life == L::EndReported || life == L::GivenUpEnded) {
        ASSERT_TRUE(state.EndReported(kRun));
    }
    // Proves that the path of transitions landed on kRun with the asked life before any event is
    // tried on it.
    ASSERT_EQ(state.Get(), (TValue{kRun, life}));
}

// Tries 5 lives times 8 events, 40 cases, each on a state of its own, so one case's transition
// never leaks into the next.
TEST(SyncRunStateTest, EveryTransitionFromEveryLife) {
    struct TEvent {
        const char* name;
        std::function<bool(TSyncRunState&)> apply;
    };
    // Each apply returns whether the event was taken. For the begins, that means a nonzero run was
    // returned.
    const TEvent events[] = {
        {"begin inline", [](TSyncRunState& s) { return s.BeginInline() != 0; }},
        {"begin threaded", [](TSyncRunState& s) { return s.BeginThreaded() != 0; }},
        {"end reported", [](TSyncRunState& s) { return s.EndReported(kRun); }},
        {"end reported by an earlier run", [](TSyncRunState& s) { return s.EndReported(kRun - 1); }},
        {"give up", [](TSyncRunState& s) { return s.GiveUp(); }},
        {"let go", [](TSyncRunState& s) { return s.LetGo(); }},
        {"exited", [](TSyncRunState& s) { return s.Exited(kRun); }},
        {"exited, an earlier run's thread", [](TSyncRunState& s) { return s.Exited(kRun - 1); }},
    };
    struct TChange {
        L from;
        std::string event;
        TValue to;
    };
    // Every pair of life and event not listed here is refused and changes nothing.
    const std::vector<TChange> changes = {
        {L::None, "begin inline", {kRun + 1, L::None}},
        {L::None, "begin threaded", {kRun + 1, L::Running}},
        {L::Running, "end reported", {kRun, L::EndReported}},
        {L::GivenUp, "end reported", {kRun, L::GivenUpEnded}},
        {L::Running, "give up", {kRun, L::GivenUp}},
        {L::EndReported, "give up", {kRun, L::GivenUpEnded}},
        {L::EndReported, "let go", {kRun, L::None}},
        {L::GivenUpEnded, "let go", {kRun, L::None}},
        {L::Running, "exited", {kRun, L::None}},
        {L::EndReported, "exited", {kRun, L::None}},
        {L::GivenUp, "exited", {kRun, L::None}},
        {L::GivenUpEnded, "exited", {kRun, L::None}},
    };
    for (const L from : {L::None, L::Running, L::EndReported, L::GivenUp, L::GivenUpEnded}) {
        for (const TEvent& event : events) {
            SCOPED_TRACE(std::string(NameOf(from)) + " + " + event.name);
            TSyncRunState state;
            Reach(state, from);
            // Until the table says otherwise, the event must be refused and leave the run and life
            // as they were.
            TValue expected{kRun, from};
            bool changed = false;
            // The whole table is scanned, so if a pair were listed twice, its later entry would
            // decide.
            for (const TChange& change : changes) {
                if (change.from == from && change.event == event.name) {
                    expected = change.to;
                    changed = true;
                }
            }
            EXPECT_EQ(event.apply(state), changed);
            const TValue now = state.Get();
            EXPECT_EQ(now.Run, expected.Run);
            // Lives are compared through their names, so a mismatch prints readable lives.
            EXPECT_STREQ(NameOf(now.Life), NameOf(expected.Life));
        }
    }
}

// For each life, checks the four predicates the manager's decisions read, on a state reached only
// through transitions.
TEST(SyncRunStateTest, WhatTheDecisionsReadInEachLife) {
    struct TCase {
        L life;
        bool running;
        bool ended;
        bool givenUpRunning;
        bool refusesItsHandOffs;
    };
    // A thread counts as running in every life but None. Ended holds after an end report, and
    // GivenUpRunning only while a given-up thread has not reported its end.
    const TCase cases[] = {
        {L::None, false, false, false, false},
        {L::Running, true, false, false, false},
        {L::EndReported, true, true, false, false},
        {L::GivenUp, true, false, true, true},
        {L::GivenUpEnded, true, true, false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(NameOf(c.life));
        TSyncRunState state;
        Reach(state, c.life);
        const TValue now = state.Get();
        EXPECT_EQ(now.ThreadRunning(), c.running);
        EXPECT_EQ(now.ThreadEnded(), c.ended);
        EXPECT_EQ(now.GivenUpRunning(), c.givenUpRunning);
        // Hand-offs of the current run are refused exactly in the two given-up lives.
        EXPECT_EQ(now.RefusesHandOff(kRun), c.refusesItsHandOffs);
        // Only the run given up is refused: not an earlier one, nor hand-offs outside any run.
        EXPECT_FALSE(now.RefusesHandOff(kRun - 1));
        EXPECT_FALSE(now.RefusesHandOff(0));
    }
}

}  // namespace
}  // namespace qv
