#pragma once

// The sync manager's run number and the life of its sync thread, kept in one word that the UI
// thread and the sync thread change only through the transitions of TSyncRunState.

#include <atomic>
#include <cstdint>

namespace qv {

/// Where the sync thread of the current run stands.
enum class TSyncThreadLife : std::uint8_t {
    /// No thread counts as the manager's: any operation may start.
    None,
    /// At work; it may hand calls to the UI thread at any time.
    Running,
    /// It has handed over its end report: from then on it touches nothing of the manager's.
    EndReported,
    /// A stop stopped waiting for it: whatever it hands over is refused.
    GivenUp,
    /// Given up, and past its (refused) end report: it ends on its own in a moment.
    GivenUpEnded,
};

/// The number of the current run (inline runs count too; 0 before the first) together with the
/// life of the sync thread. Every change is one of the transitions below, each taken from the
/// states it names and refused (nothing changes) from any other.
class TSyncRunState final {
public:
    /// One moment of the state, and what the manager's decisions read from it.
    struct TValue {
        std::uint64_t Run = 0;
        TSyncThreadLife Life = TSyncThreadLife::None;
        bool operator==(const TValue&) const = default;

        /// A thread counts as the manager's.
        bool ThreadRunning() const { return Life != TSyncThreadLife::None; }
        /// That thread has passed its end report.
        bool ThreadEnded() const {
            return Life == TSyncThreadLife::EndReported || Life == TSyncThreadLife::GivenUpEnded;
        }
        /// That thread was given up and may still hand something over.
        bool GivenUpRunning() const { return Life == TSyncThreadLife::GivenUp; }
        /// A hand-off of run is refused: its thread was given up.
        bool RefusesHandOff(std::uint64_t run) const {
            return run != 0 && run == Run && (Life == TSyncThreadLife::GivenUp || Life == TSyncThreadLife::GivenUpEnded);
        }
    };

    TValue Get() const { return Unpack(m_word.load()); }
    bool ThreadRunning() const { return Get().ThreadRunning(); }

    // --- transitions
    /// None: the next run, inline. Its number, or 0 while a thread still counts.
    std::uint64_t BeginInline() { return Begin(TSyncThreadLife::None); }
    /// None: the next run, on a thread of its own, which counts from now. Its number, or 0 while
    /// a thread still counts.
    std::uint64_t BeginThreaded() { return Begin(TSyncThreadLife::Running); }
    /// The thread of run has made its last hand-off, or had it refused: Running becomes
    /// EndReported, GivenUp becomes GivenUpEnded.
    bool EndReported(std::uint64_t run);
    /// The stop gives up waiting for the thread: Running becomes GivenUp, EndReported
    /// GivenUpEnded. False when no thread counts.
    bool GiveUp();
    /// The UI lets an ended thread go: EndReported or GivenUpEnded becomes None.
    bool LetGo();
    /// The thread of run takes its last step (or never started): its life becomes None, unless
    /// it was let go already.
    bool Exited(std::uint64_t run);

private:
    static constexpr unsigned kLifeBits = 3;
    static std::uint64_t Pack(TValue value) {
        return (value.Run << kLifeBits) | static_cast<std::uint64_t>(value.Life);
    }
    static TValue Unpack(std::uint64_t word) {
        return {word >> kLifeBits, static_cast<TSyncThreadLife>(word & ((1u << kLifeBits) - 1))};
    }
    /// Applies next to the current value until it sticks; next returns false to refuse.
    template <typename TNext>
    bool Change(TNext next) {
        std::uint64_t word = m_word.load();
        for (;;) {
            TValue value = Unpack(word);
            if (!next(value)) return false;
            if (m_word.compare_exchange_weak(word, Pack(value))) return true;
        }
    }
    std::uint64_t Begin(TSyncThreadLife life);

    std::atomic<std::uint64_t> m_word{0};
};

}  // namespace qv
