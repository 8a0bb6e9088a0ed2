#include "ui/platform/Clipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QString>

namespace qv {

QMimeData* MakeSecretMimeData(const SecureString& text) {
    auto* data = new QMimeData;
    data->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    data->setData(QString::fromLatin1(kPasswordHintMime), QByteArray(kPasswordHintValue));
    return data;
}

void SetClipboardSecret(const SecureString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (text.size() == 0) {
        clipboard->clear();
        return;
    }
    clipboard->setMimeData(MakeSecretMimeData(text));
}

void GuardPasswordBox(QLineEdit& box) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection()) return;
    // The box exports its selection synchronously, so the change signal names the box: the
    // selection is ours and holds what the box has selected. The connection goes with the box.
    QObject::connect(clipboard, &QClipboard::selectionChanged, &box, [clipboard, &box] {
        if (!clipboard->ownsSelection() || !box.hasSelectedText()) return;
        if (clipboard->text(QClipboard::Selection) == box.selectedText()) clipboard->clear(QClipboard::Selection);
    });
}

SecureString GetClipboardSecret() {
    QString text = QGuiApplication::clipboard()->text();
    QByteArray bytes = text.toUtf8();
    text.fill(QChar(0));
    SecureString result(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // The clipboard may hold a copied password: these copies of it go at once.
    bytes.fill('\0');
    return result;
}

}  // namespace qv
