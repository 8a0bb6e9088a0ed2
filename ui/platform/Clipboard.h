#pragma once

// The platform clipboard for the controller. Every text the controller puts there is a field
// value, often a password, so each carries the password-manager hint that tells clipboard
// histories not to keep it. And the password boxes keep their text out of the X selection.

#include "base/SecureBytes.h"

class QLineEdit;
class QMimeData;

namespace qv {

/// The MIME type and value of the hint.
inline constexpr char kPasswordHintMime[] = "x-kde-passwordManagerHint";
inline constexpr char kPasswordHintValue[] = "secret";

/// Puts text on the clipboard with the hint; an empty text clears the clipboard.
void SetClipboardSecret(const SecureString& text);
/// The clipboard's text ("" when it holds none).
SecureString GetClipboardSecret();
/// The MIME data SetClipboardSecret puts on the clipboard (the caller owns it); it wipes its copy
/// of the text when it is deleted.
QMimeData* MakeSecretMimeData(const SecureString& text);

/// Makes box a password box that never leaves its text in the PRIMARY selection. On X a line
/// edit whose text is shown exports every selection the user makes in it, by mouse or by keys,
/// for any window to paste with a middle click, and it stays there until something else is
/// selected; nothing clears it after 60 seconds as for a copied password. So whenever the box
/// has just exported its selection, the selection is given up at once.
void GuardPasswordBox(QLineEdit& box);

}  // namespace qv
