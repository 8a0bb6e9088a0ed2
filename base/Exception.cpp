#include "base/Exception.h"

#include <cstring>

namespace qv {

std::string SystemMessage(int error) {
    char buffer[256];
    // GNU strerror_r: returns either buffer or a static text, never fails.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace qv
