// The transitions of the sync manager's run state.

#include "sync/SyncRunState.h"

namespace qv {

using L = TSyncThreadLife;

std::uint64_t TSyncRunState::Begin(TSyncThreadLife life) {
    std::uint64_t run = 0;
    Change([&](TValue& value) {
        if (value.Life != L::None) return false;
        run = value.Run + 1;
        value = {run, life};
        return true;
    });
    return run;
}

bool TSyncRunState::EndReported(std::uint64_t run) {
    return Change([&](TValue& value) {
        if (value.Run != run) return false;
        if (value.Life == L::Running)
            value.Life = L::EndReported;
        else if (value.Life == L::GivenUp)
            value.Life = L::GivenUpEnded;
        else
            return false;
        return true;
    });
}

bool TSyncRunState::GiveUp() {
    return Change([](TValue& value) {
        if (value.Life == L::Running)
            value.Life = L::GivenUp;
        else if (value.Life == L::EndReported)
            value.Life = L::GivenUpEnded;
        else
            return false;
        return true;
    });
}

bool TSyncRunState::LetGo() {
    return Change([](TValue& value) {
        if (value.Life != L::EndReported && value.Life != L::GivenUpEnded) return false;
        value.Life = L::None;
        return true;
    });
}

bool TSyncRunState::Exited(std::uint64_t run) {
    return Change([&](TValue& value) {
        // A thread let go no longer stands for the manager's thread: the value may name the
        // next run by now.
        if (value.Run != run || value.Life == L::None) return false;
        value.Life = L::None;
        return true;
    });
}

}  // namespace qv
