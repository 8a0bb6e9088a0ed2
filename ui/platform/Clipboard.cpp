#include "ui/platform/Clipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QString>
#include <QStringConverter>
#include <QStringList>
#include <QStringView>
#include <QVariant>

#include <cstddef>

namespace qv {

namespace {

constexpr char kTextPlain[] = "text/plain";
/// More than the text conversions and the clipboard calls take of the stack.
constexpr std::size_t kStackWipeBytes = 32 * 1024;

/// Overwrites text's characters in place when nothing else shares them. On a shared text, data()
/// and fill() would wipe a fresh copy and leave the characters where they were.
void WipeOwnText(QString& text) {
    if (text.isEmpty() || !text.isDetached()) return;
    SecureWipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

/// Overwrites the stack below the caller's frame, where the functions it called just left
/// pieces of the text they converted.
[[gnu::noinline]] void WipeStackBelow() {
    char area[kStackWipeBytes];
    SecureWipe(area, sizeof area);
    // The area counts as read, so the fill is kept.
    asm volatile("" : : "r"(area) : "memory");
}

/// The UTF-8 of text, written straight into memory that wipes itself.
SecureString ToSecure(QStringView text) {
    QStringEncoder encoder(QStringEncoder::Utf8);
    SecureString result(static_cast<std::size_t>(encoder.requiredSpace(text.size())), '\0');
    const char* end = encoder.appendToBuffer(result.data(), text);
    result.resize(static_cast<std::size_t>(end - result.data()));
    return result;
}

/// The clipboard's content while it holds a text of ours. It keeps the one UTF-16 copy of the
/// text itself and hands it out shared, so that it can wipe that copy when the clipboard lets
/// it go; a QMimeData given the text would free it unwiped.
class TSecretMimeData final : public QMimeData {
public:
    explicit TSecretMimeData(const SecureString& text)
        : m_text(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))) {}
    ~TSecretMimeData() override { WipeOwnText(m_text); }

    const QString& Text() const { return m_text; }

    QStringList formats() const override {
        return {QString::fromLatin1(kTextPlain), QString::fromLatin1(kPasswordHintMime)};
    }
    bool hasFormat(const QString& mimeType) const override { return formats().contains(mimeType); }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        if (mimeType == QLatin1String(kPasswordHintMime)) return QByteArray(kPasswordHintValue);
        if (mimeType != QLatin1String(kTextPlain)) return {};
        // Bytes are for other programs (and Qt converts them itself); they are Qt's copy.
        if (type.id() == QMetaType::QByteArray) return m_text.toUtf8();
        return m_text;
    }

private:
    QString m_text;
};

[[gnu::noinline]] void PutOnClipboard(const SecureString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (text.size() == 0) {
        clipboard->clear();
        return;
    }
    clipboard->setMimeData(MakeSecretMimeData(text));
}

[[gnu::noinline]] SecureString ReadClipboard() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr) return {};
    // Our own text is read where it is, without a copy for Qt to free unwiped.
    if (const auto* own = dynamic_cast<const TSecretMimeData*>(data)) return ToSecure(own->Text());
    if (!data->hasText()) return {};
    QString text = data->text();
    SecureString result = ToSecure(text);
    // Another program's text: the copy made for us may be one of its passwords.
    WipeOwnText(text);
    return result;
}

}  // namespace

QMimeData* MakeSecretMimeData(const SecureString& text) { return new TSecretMimeData(text); }

void SetClipboardSecret(const SecureString& text) {
    PutOnClipboard(text);
    WipeStackBelow();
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
    SecureString result = ReadClipboard();
    WipeStackBelow();
    return result;
}

}  // namespace qv
