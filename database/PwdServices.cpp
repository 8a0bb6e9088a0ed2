/*
 * Provides the database unit's shared services: host hooks for log lines, messages and busy
 * display, case-insensitive UTF-8 text, masking of secrets held in memory, temporary files, rights
 * merging and field-value normalization. The hooks are globals set by the host, and
 * ShowMessageHook first tries a per-thread hook that TThreadMessageHook installs for its own
 * lifetime. Masking XORs data with a random pad that MaskPad builds once under PwdUnitLock.
 * PwdBaseShutdown wipes that pad and clears its flag, so text masked before shutdown cannot be
 * unmasked with the pad built afterwards.
 */
#include "database/PwdServices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "base/Clock.h"
#include "base/Format.h"
#include "crypto/CryptoSha1.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdResources.h"

namespace qv {

// Any hook may stay unset; its wrapper below then does nothing, and ShowMessageHook returns 1.
TPwdLogHook PwdLogHook;
TPwdMessageHook PwdMessageHook;
TPwdBusyHook PwdBusyBeginHook;
TPwdBusyHook PwdBusyEndHook;
std::string PwdAppId;

void PwdLog(const std::string& text) {
    if (PwdLogHook) PwdLogHook("PwdBase: " + text);
}

namespace {
// Top of a per-thread stack of message hooks: each TThreadMessageHook points it at its own copy
// and keeps the previous one in m_previous. The scopes must therefore end in the reverse order of
// their start, as automatic objects do.
thread_local const TPwdMessageHook* t_threadMessageHook = nullptr;
}

TThreadMessageHook::TThreadMessageHook(TPwdMessageHook hook)
    : m_hook(std::move(hook)), m_previous(t_threadMessageHook) {
    t_threadMessageHook = &m_hook;
}

TThreadMessageHook::~TThreadMessageHook() { t_threadMessageHook = m_previous; }

int ShowMessageHook(const std::string& text, int flags) {
    if (t_threadMessageHook != nullptr) return (*t_threadMessageHook)(text, flags);
    if (!PwdMessageHook) return 1;
    return PwdMessageHook(text, flags);
}

void BeginBusy() {
    if (PwdBusyBeginHook) PwdBusyBeginHook();
}

void EndBusy() {
    if (PwdBusyEndHook) PwdBusyEndHook();
}

// ---------------------------------------------------------------------------------------------
// Texts and GUIDs

std::string GuidToBytes(const TGuid& guid) {
    // Holds the GUID's raw bytes at a fixed length, zero bytes included, so the result is not
    // printable text.
    return std::string(reinterpret_cast<const char*>(guid.Bytes), sizeof guid.Bytes);
}

namespace {

// Decodes one UTF-8 character at text[pos]; returns its length, or 0 when the byte there does
// not start a valid, shortest-form sequence of a scalar value.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& codePoint) {
    // For example, C3 A9 has lead C3, which gives length 2 and value 03; the loop then gives (03
    // << 6) | 29 = E9. The overlong C0 80 decodes to 0, below the minimum 80, and is rejected. pos
    // must be less than the text's size.
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (text.size() - pos < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte & 0x3F);
    }
    // Rejects overlong forms, values above 10FFFF and the surrogate range D800–DFFF.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    codePoint = value;
    return length;
}

// Writes the shortest form and expects c ≤ 10FFFF, which decoded values passed through
// UpperCodePoint keep.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Simple (one-to-one) Unicode upper-case mapping of the covered blocks; a fixed table keeps the
// result the same on every machine, whatever locales it has installed.
char32_t UpperCodePoint(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 0x20 : c;
    if (c < 0x100) {                  // Latin-1 Supplement
        if (c == 0xB5) return 0x39C;  // micro sign -> Greek capital mu
        if (c == 0xFF) return 0x178;
        // Maps E0–FE down by 20, except F7, so E9 becomes C9; FF and B5 map to letters outside
        // this block.
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
        return c;
    }
    if (c < 0x180) {  // Latin Extended-A: pairs, capital first, except the odd runs below
        if (c == 0x131) return U'I';
        if (c == 0x17F) return U'S';
        // In these runs the capital is even, so 101 becomes 100; in the two runs on the next line
        // it is odd, so 13A becomes 139. 130, 138, 149 and 178 lie outside every run and stay as
        // they are.
        if ((c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c - 1 : c;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
        return c;
    }
    if (c >= 0x3AC && c <= 0x3CE) {  // Greek small letters
        // Maps 3B1 to 391 by the 20 shift; 3AD–3AF shift by 25 (3AD to 388) and 3CD–3CE by 3F (3CD
        // to 38E), while 3B0 stays.
        if (c == 0x3AC) return 0x386;
        if (c <= 0x3AF) return c - 0x25;
        if (c == 0x3B0) return c;
        if (c == 0x3C2) return 0x3A3;  // final sigma
        if (c <= 0x3CB) return c - 0x20;
        if (c == 0x3CC) return 0x38C;
        return c - 0x3F;
    }
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;  // Cyrillic
    // These letters lie 50 above their capitals, so 451 becomes 401.
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

}  // namespace

// Copies bytes that do not start a valid sequence through one at a time, so any input gives an
// output. The byte length can change: 131, two bytes, becomes I, one byte, so reserve is only a
// first guess.
std::string UpperCaseText(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        const std::size_t length = DecodeUtf8(text, pos, c);
        if (length == 0) {
            result.push_back(text[pos]);
            ++pos;
            continue;
        }
        AppendUtf8(result, UpperCodePoint(c));
        pos += length;
    }
    return result;
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
    // Compares the upper-cased bytes as unsigned values, which for valid UTF-8 matches code point
    // order; the sign is then reduced to -1, 0 or 1.
    const int order = UpperCaseText(a).compare(UpperCaseText(b));
    return (order > 0) - (order < 0);
}

// Returns the bytes unchanged, as does Utf8ToStoredText, and ignores the flag.
std::string StoredTextToUtf8(std::string_view bytes, bool /*utf8*/) {
    return std::string(bytes);
}

std::string Utf8ToStoredText(std::string_view text, bool /*utf8*/) {
    return std::string(text);
}

SecureString Sha1Digest(std::string_view bytes) {
    // Empty input gives an empty string, not the digest of no bytes; any other input gives
    // DigestBits / 8 bytes, which is 20 for SHA-1's 160 bits.
    if (bytes.empty()) return {};
    TCrypto_sha1 hash;
    hash.BeginDigest();
    hash.AddText(bytes);
    SecureString digest(static_cast<std::size_t>(TCrypto_sha1::Class.DigestBits / 8), '\0');
    hash.EndDigest(digest.data());
    return digest;
}

void CheckCondition(bool condition, const std::string& message) {
    if (!condition) throw Exception(message);
}

void RaiseAccessDenied() {
    throw EPwdAccessDenied(res::pwdbase::sPwdAccessDenied);
}

// ---------------------------------------------------------------------------------------------
// Masking

namespace {

// The mask repeats every kPadSize bytes, so byte 1030 of a buffer uses pad byte 6.
constexpr std::size_t kPadSize = 1024;

struct TMaskPad {
    std::uint8_t Bytes[kPadSize];
    std::uint8_t Key;
};

// Shared by all threads; only MakePad writes it, under PwdUnitLock, and PwdBaseShutdown wipes it.
TMaskPad g_pad;
// Stored with release only once the pad is complete, so a reader that loads true with acquire also
// sees the whole pad.
std::atomic<bool> g_padReady{false};

// Seeds the whole generator state from the system's random source mixed with the tick, so the
// pad cannot be rebuilt from the tick alone (a clock-only seed would make every mask guessable).
class TPadSeed final {
public:
    using result_type = std::uint32_t;

    TPadSeed(std::random_device& device, std::uint32_t tick) : m_device(device), m_tick(tick) {}

    template <typename It>
    void generate(It first, It last) {
        // Each seed word is one random_device draw XORed with the tick.
        for (; first != last; ++first) *first = static_cast<std::uint32_t>(m_device()) ^ m_tick;
    }

private:
    std::random_device& m_device;
    std::uint32_t m_tick;
};

void MakePad() {
    const std::uint32_t tick = Clock().TickCount();
    // Takes bits 8 to 15 of the tick, which are XORed into every pad byte and into the key.
    const auto t = static_cast<std::uint8_t>(tick >> 8);
    std::random_device device;
    TPadSeed seed(device, tick);
    // A Mersenne Twister built from a seed sequence calls generate once to fill its entire state.
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> draw(0, 254);
    for (std::uint8_t& byte : g_pad.Bytes) byte = static_cast<std::uint8_t>(draw(generator)) ^ t;
    g_pad.Key = static_cast<std::uint8_t>(draw(generator)) ^ t;
    // Wipes the engine state so that it does not linger in memory after the pad is built.
    SecureWipe(&generator, sizeof generator);
}

const TMaskPad& MaskPad() {
    // The fast path takes no lock; the check is repeated under the lock so that two racing threads
    // build the pad only once.
    if (!g_padReady.load(std::memory_order_acquire)) {
        const std::lock_guard guard(PwdUnitLock());
        if (!g_padReady.load(std::memory_order_relaxed)) {
            MakePad();
            g_padReady.store(true, std::memory_order_release);
        }
    }
    return g_pad;
}

}  // namespace

void MaskBuffer(void* buffer, std::size_t length) {
    // A zero length returns before the pad would be built.
    if (length == 0) return;
    const TMaskPad& pad = MaskPad();
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    // The key and the position's pad byte are both XORed in; since XOR undoes itself, masking
    // twice with the same pad restores the bytes.
    for (std::size_t i = 0; i < length; ++i) bytes[i] ^= pad.Key ^ pad.Bytes[i % kPadSize];
}

SecureString MaskString(std::string_view text) {
    SecureString copy(text);
    MaskBuffer(copy.data(), copy.size());
    return copy;
}

SecureString UnmaskString(std::string_view text) {
    // Unmasking is masking again, which restores only text masked with the current pad.
    return MaskString(text);
}

// ---------------------------------------------------------------------------------------------
// Streams and files

void CopyStreamBytes(TStream& source, TStream& dest, std::int64_t count) {
    constexpr std::int64_t kChunk = 65536;
    if (count <= 0) return;
    // The buffer never exceeds one chunk or count; for example, a count of 100000 copies 65536
    // bytes and then 34464.
    SecureBytes buffer(static_cast<std::size_t>(std::min(count, kChunk)));  // wiped when freed
    while (count > 0) {
        const auto chunk = static_cast<std::size_t>(std::min(count, kChunk));
        source.ReadBuffer(buffer.data(), chunk);
        dest.WriteBuffer(buffer.data(), chunk);
        count -= static_cast<std::int64_t>(chunk);
    }
}

std::string MakeTempFileName(const std::string& folder, const std::string& prefix) {
    constexpr int kNumbers = 100000;
    std::string base = folder;
    // With an empty folder the name stays relative to the current directory.
    if (!base.empty() && base.back() != '/') base.push_back('/');
    base += prefix;
    for (int number = 0; number < kNumbers; ++number) {
        char digits[16];
        // Tries the names prefix00000.tmp through prefix99999.tmp in order.
        std::snprintf(digits, sizeof digits, "%05d", number);
        std::string name = base + digits + ".tmp";
        // O_EXCL fails on any existing name, a symbolic link included, so the name can never
        // be redirected to a file someone else chose; the file we create is ours alone.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        const int error = errno;
        // Only a taken name moves on to the next number; any other error throws at once with the
        // system's text for it.
        if (error == EEXIST) continue;
        throw EStreamError(Format(res::stream::sFileCreateError, name, std::system_category().message(error)));
    }
    // Reached only when all 100000 names already exist.
    throw EStreamError(Format(res::pwdbase::sNoFreeTempFileName, folder));
}

std::string GetTempDirectory() {
    const char* env = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, and either way the result ends in '/'.
    std::string folder = (env != nullptr && *env != '\0') ? env : "/tmp";
    if (folder.back() != '/') folder.push_back('/');
    return folder;
}

// ---------------------------------------------------------------------------------------------
// Rights and field values

std::string MergeRights(std::string_view a, std::string_view b) {
    // An empty side counts as "A". The result keeps a as given and appends each letter of b not
    // yet in it: "RW" and "WD" give "RWD", and an empty a with "RW" gives "ARW".
    std::string result(a.empty() ? std::string_view("A") : a);
    for (const char letter : (b.empty() ? std::string_view("A") : b)) {
        if (result.find(letter) == std::string::npos) result.push_back(letter);
    }
    return result;
}

std::string NormalizeFieldValue(std::string_view text, int fieldType, const TFormatSettings& settings) {
    constexpr int kDateTimeField = 2;
    constexpr int kIntegerField = 3;
    constexpr int kFloatField = 4;
    // Empty text stays empty for every field type and never throws.
    if (text.empty()) return {};
    // Stored numbers always use "." whatever the user's locale, so files read the same anywhere.
    TFormatSettings stored = settings;
    stored.DecimalSeparator = '.';
    switch (fieldType) {
        case kDateTimeField: {
            TDateTime value;
            if (!TryStrToDateTime(text, value, settings)) break;
            // A date is stored as its number, with up to 15 significant digits and '.' as
            // separator.
            return FloatToStrGeneral(value, 15, stored);
        }
        case kIntegerField: {
            std::int32_t value;
            if (!TryStrToInt(text, value)) break;
            // Printing the parsed value again gives its plain decimal form.
            return std::to_string(value);
        }
        case kFloatField: {
            double value;
            if (!TryStrToFloat(text, value, settings)) break;
            return FloatToStrGeneral(value, 15, stored);
        }
        default:
            return std::string(text);
    }
    // Reached only through a break above, when the text does not parse as its field's type.
    throw Exception(res::pwdbase::sInvalidFieldValue);
}

// ---------------------------------------------------------------------------------------------
// The unit

std::uint16_t PwdMinHeaderVersion() {
    return kPwdMinHeaderVersion;
}

std::recursive_mutex& PwdUnitLock() {
    // Created on first use; it is recursive so a thread already holding it may take it again.
    static std::recursive_mutex lock;
    return lock;
}

void PwdBaseShutdown() {
    // The pad is wiped under the unit lock so that no MaskPad runs halfway through. Afterwards the
    // flag is false and the next masking builds a new pad, under which text masked earlier no
    // longer unmasks.
    PwdAppId.clear();
    FreeCipherRegistry();
    const std::lock_guard guard(PwdUnitLock());
    SecureWipe(&g_pad, sizeof g_pad);
    g_padReady.store(false, std::memory_order_release);
}

}  // namespace qv
