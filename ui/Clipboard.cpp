/*
 * Writes build MIME data holding the UTF-8 text plus the password hint. Reads copy the clipboard's
 * plain text into a SecureString and zero the intermediate bytes.
 */
#include "ui/Clipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

namespace qv {

QMimeData* MakeSecretMimeData(const SecureString& text) {
    auto* data = new QMimeData;
    // The size is passed explicitly, so the text needs no terminator and any zero bytes in it are
    // kept.
    data->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    data->setData(QString::fromLatin1(kPasswordHintMime), QByteArray(kPasswordHintValue));
    return data;
}

void SetClipboardSecret(const SecureString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // An empty secret is not placed on the clipboard; the clipboard is emptied instead.
    if (text.size() == 0) {
        clipboard->clear();
        return;
    }
    // The clipboard takes ownership of the MIME data it is given.
    clipboard->setMimeData(MakeSecretMimeData(text));
}

SecureString GetClipboardSecret() {
    QByteArray bytes = QGuiApplication::clipboard()->text().toUtf8();
    SecureString result(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // The clipboard may hold a copied password: this copy of it goes at once.
    bytes.fill('\0');
    return result;
}

}  // namespace qv
