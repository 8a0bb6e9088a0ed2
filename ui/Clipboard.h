#pragma once

// The platform clipboard for the controller. Every text the controller puts there is a field
// value, often a password, so each carries the password-manager hint that tells clipboard
// histories not to keep it.

#include "base/SecureBytes.h"

class QMimeData;

namespace qv {

/// The MIME type and value of the hint.
inline constexpr char kPasswordHintMime[] = "x-kde-passwordManagerHint";
inline constexpr char kPasswordHintValue[] = "secret";

/// Puts text on the clipboard with the hint; an empty text clears the clipboard.
void SetClipboardSecret(const SecureString& text);
/// The clipboard's text ("" when it holds none).
SecureString GetClipboardSecret();
/// The MIME data SetClipboardSecret puts on the clipboard (the caller owns it).
QMimeData* MakeSecretMimeData(const SecureString& text);

}  // namespace qv
