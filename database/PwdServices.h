#pragma once

// Process-wide services of the database unit: the hooks through which it reaches the outside,
// text and GUID helpers, the in-memory masking of secrets, stream and file helpers, rights
// merging, field-value normalising and the unit's shutdown.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "base/Guid.h"  // NewGuid, IsNullGuid, SameGuid, CompareGuids belong to the unit's face
#include "base/Locale.h"
#include "base/SecureBytes.h"
#include "base/Stream.h"

namespace qv {

/// Raised when the logged-on identity lacks the rights for a change.
class EPwdAccessDenied final : public Exception {
public:
    using Exception::Exception;
};

/// Raised when the password does not open a file; another password may.
class EPwdWrongPassword final : public Exception {
public:
    using Exception::Exception;
};

/// Raised when a file that the password opened cannot be read to its end; no password will do.
class EPwdFileDamaged final : public Exception {
public:
    using Exception::Exception;
};

// ---------------------------------------------------------------------------------------------
// Hooks: set once by the controller before a second thread runs; a missing hook is never an error.

using TPwdLogHook = std::function<void(const std::string& text)>;
/// Flags and results follow the Win32 message-box convention.
using TPwdMessageHook = std::function<int(const std::string& text, int flags)>;
using TPwdBusyHook = std::function<void()>;

extern TPwdLogHook PwdLogHook;
extern TPwdMessageHook PwdMessageHook;
/// Called before and after a database file is opened or saved.
extern TPwdBusyHook PwdBusyBeginHook;
extern TPwdBusyHook PwdBusyEndHook;
/// The installation's app id, compared with a database's "MasterAppId" setting.
extern std::string PwdAppId;

/// Passes "PwdBase: " + text to PwdLogHook when it is set.
void PwdLog(const std::string& text);
/// What the calling thread's own hook returns when one is in place, else what PwdMessageHook
/// returns, or 1 (OK) without showing anything when it is unset.
int ShowMessageHook(const std::string& text, int flags);

/// Answers the database unit's messages on the calling thread, in place of PwdMessageHook, for
/// its lifetime (the sync's open of a downloaded copy); other threads keep PwdMessageHook.
class TThreadMessageHook final {
public:
    explicit TThreadMessageHook(TPwdMessageHook hook);
    ~TThreadMessageHook();
    TThreadMessageHook(const TThreadMessageHook&) = delete;
    TThreadMessageHook& operator=(const TThreadMessageHook&) = delete;

private:
    TPwdMessageHook m_hook;
    const TPwdMessageHook* m_previous;
};
void BeginBusy();
void EndBusy();

// ---------------------------------------------------------------------------------------------
// Texts and GUIDs

/// The 16 bytes of the GUID in memory order, as files store them.
std::string GuidToBytes(const TGuid& guid);

/// Case-insensitive comparison, -1, 0 or 1. Both texts are upper-cased as UpperCaseText does and
/// the results are compared byte by byte, which for valid UTF-8 is code-point order.
int CompareTextNoCase(std::string_view a, std::string_view b);
/// Upper case, one code point to one code point, by a fixed table (independent of the
/// machine's locale) over ASCII, Latin-1 Supplement, Latin Extended-A, the modern Greek letters
/// and basic Cyrillic; other code points, and bytes that are not valid UTF-8, pass unchanged.
std::string UpperCaseText(std::string_view text);

/// The system's 8-bit code page is UTF-8 here, so both directions are the identity whatever
/// the flag says.
std::string StoredTextToUtf8(std::string_view bytes, bool utf8);
std::string Utf8ToStoredText(std::string_view text, bool utf8);

/// The raw 20-byte SHA-1 digest of bytes; an empty input gives an empty result.
SecureString Sha1Digest(std::string_view bytes);

/// Raises qv::Exception carrying message when condition is false.
void CheckCondition(bool condition, const std::string& message);
/// Raises EPwdAccessDenied "Access denied.".
[[noreturn]] void RaiseAccessDenied();

// ---------------------------------------------------------------------------------------------
// Masking of secrets in memory

/// Masks length bytes in place with the per-process pad; the same call unmasks. Byte i (from 0
/// at the start of every call) is xored with the key byte and pad byte i mod 1024, so a value
/// must be unmasked from the same start it was masked from.
void MaskBuffer(void* buffer, std::size_t length);
/// A private copy of text passed through MaskBuffer.
SecureString MaskString(std::string_view text);
/// The same operation as MaskString, named for the direction of use.
SecureString UnmaskString(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Streams and files

/// Copies exactly count bytes (count <= 0 copies nothing) in chunks of at most 65536 bytes
/// through a buffer that is wiped afterwards; a short read or write raises EStreamError.
void CopyStreamBytes(TStream& source, TStream& dest, std::int64_t count);
/// Creates a new empty file folder/prefixNNNNN.tmp exclusively (mode 0600, never through a
/// symbolic link), taking the lowest number from 00000 that is free, and returns its name.
/// Raises EStreamError when the file cannot be created or all 100000 numbers are taken.
std::string MakeTempFileName(const std::string& folder, const std::string& prefix);
/// $TMPDIR, or /tmp when it is unset or empty, always with a trailing '/'.
std::string GetTempDirectory();

// ---------------------------------------------------------------------------------------------
// Rights and field values

/// Rights letters of a followed by those of b not yet present (case-sensitive); an empty text
/// stands for "A".
std::string MergeRights(std::string_view a, std::string_view b);

/// The stored text of a field value typed by the user: type 2 (date and time) becomes the
/// date-time serial number, type 3 (integer) the decimal 32-bit integer, type 4 (float) the
/// number, numbers printed in general format with 15 significant digits and "." as decimal
/// separator. Input is read in the given settings; empty text and other types pass unchanged.
/// Raises qv::Exception "Invalid field value." for text that does not parse.
std::string NormalizeFieldValue(std::string_view text, int fieldType,
                                const TFormatSettings& settings = FormatSettings());

// ---------------------------------------------------------------------------------------------
// The unit

/// The lowest database header version that opens.
inline constexpr std::uint16_t kPwdMinHeaderVersion = 33737;
std::uint16_t PwdMinHeaderVersion();

/// The unit lock: guards the lock-file bookkeeping of every database and the one-time making of
/// the masking pad. Recursive, so a holder may call routines that take it again.
std::recursive_mutex& PwdUnitLock();

/// Unit shutdown, after every database object is gone: empties PwdAppId, frees the cipher
/// registry and wipes the masking pad (a later MaskBuffer makes a new one).
void PwdBaseShutdown();

}  // namespace qv
