#pragma once

#include <utility>

namespace qv {

/// Calls the finish step when the scope ends, however it ends.
template <class F>
class TFinally final {
public:
    explicit TFinally(F finish) : m_finish(std::move(finish)) {}
    ~TFinally() { m_finish(); }
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;

private:
    F m_finish;
};

}  // namespace qv
