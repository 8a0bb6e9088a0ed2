#include "base/Guid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Exception.h"

namespace qv {

namespace {

// Returns 0 or the errno of the failure.
int ReadUrandom(std::uint8_t* out, std::size_t count) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int error = 0;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, out + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            error = EIO;
            break;
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    ::close(fd);
    return error;
}

int RandomBytes(std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::getrandom(out + done, count - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == ENOSYS) {
            // A kernel older than getrandom(2) (or a sandbox that forbids it).
            return ReadUrandom(out + done, count - done);
        } else if (n < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Memory order of the bytes as they appear in the printed form: the first three fields are
// little-endian numbers, so their bytes print in reverse.
constexpr int kPrintOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Hyphens follow the printed bytes with these indexes.
constexpr bool HyphenAfter(int printed) {
    return printed == 3 || printed == 5 || printed == 7 || printed == 9;
}

}  // namespace

bool operator==(const TGuid& a, const TGuid& b) {
    return std::memcmp(a.Bytes, b.Bytes, sizeof a.Bytes) == 0;
}

TGuid NewGuid() {
    TGuid guid;
    if (const int error = RandomBytes(guid.Bytes, sizeof guid.Bytes); error != 0) {
        throw Exception(SystemMessage(error));
    }
    // RFC 4122 4.4: version 4 in the high nibble of the third field (little-endian, so byte 7),
    // variant 10xx in byte 8.
    guid.Bytes[7] = static_cast<std::uint8_t>((guid.Bytes[7] & 0x0F) | 0x40);
    guid.Bytes[8] = static_cast<std::uint8_t>((guid.Bytes[8] & 0x3F) | 0x80);
    return guid;
}

bool IsNullGuid(const TGuid& guid) {
    return guid == kNullGuid;
}

bool SameGuid(const TGuid& a, const TGuid& b) {
    return a == b;
}

int CompareGuids(const TGuid& a, const TGuid& b) {
    for (std::size_t i = 0; i < sizeof a.Bytes; ++i) {
        if (a.Bytes[i] != b.Bytes[i]) return static_cast<int>(a.Bytes[i]) - static_cast<int>(b.Bytes[i]);
    }
    return 0;
}

std::string GuidToString(const TGuid& guid) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(38);
    text += '{';
    for (int printed = 0; printed < 16; ++printed) {
        const std::uint8_t b = guid.Bytes[kPrintOrder[printed]];
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
        if (HyphenAfter(printed)) text += '-';
    }
    text += '}';
    return text;
}

bool TryStringToGuid(std::string_view text, TGuid& guid) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    TGuid parsed;
    std::size_t at = 1;
    for (int printed = 0; printed < 16; ++printed) {
        const int high = HexValue(text[at]);
        const int low = HexValue(text[at + 1]);
        if (high < 0 || low < 0) return false;
        parsed.Bytes[kPrintOrder[printed]] = static_cast<std::uint8_t>(high << 4 | low);
        at += 2;
        if (HyphenAfter(printed) && text[at++] != '-') return false;
    }
    guid = parsed;
    return true;
}

}  // namespace qv
