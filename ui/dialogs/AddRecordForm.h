#pragma once

// The record dialog: no fixed controls. It builds one labelled control per field of the record
// editor, on one page per section of the record's layout, choosing the control by the field's
// type and subtype. Password boxes are masked, with a generator button and a "Show" check box
// that reveals the stored value through the editor's rights and action-log checks; URL boxes
// carry a button that opens the address; the title carries the icon picker.

#include <QString>
#include <QValidator>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/dialogs/BaseEditorForm.h"
#include "ui/widgets/EditButton.h"

class QCheckBox;
class QTabWidget;

namespace qv {

class TImageSelector;
class TRecordEditor;
class TRecordEditorField;

namespace res::addrecord {
#define QV_ADDRECORD_STRINGS(X)                         \
    X(sGeneratePassword, "Generate password")          \
    X(sShowPasswordField, "Show '%s'")                 \
    X(sOpenUrl, "Open %s")                             \
    X(sUrlNotOpened, "Only web and mail addresses (http://, https://, ftp:// and mailto:) are opened from a record.")
#define QV_ADDRECORD_CONSTANT(ident, text) constexpr char ident[] = text;
QV_ADDRECORD_STRINGS(QV_ADDRECORD_CONSTANT)
#undef QV_ADDRECORD_CONSTANT
}  // namespace res::addrecord

/// The URL button's hint for a URL box's text: "Open <url>" for a trimmed text that is neither
/// empty nor only "http://"; empty otherwise (the button is then disabled).
std::string UrlButtonHint(std::string_view text);
/// Whether the URL button may hand text (trimmed) to the desktop's opener: an http, https or ftp
/// address ("scheme://" and more) or a mailto address, the scheme in any case. Records come from
/// shared and synced files, so a path, an option-like "-x" or any other scheme is refused.
bool IsOpenableUrl(std::string_view text);

/// Accepts what the model's float fields read (an optional sign, digits with the user's decimal
/// separator, an exponent), and lets the partial forms on the way there be typed.
class TFloatValidator final : public QValidator {
public:
    explicit TFloatValidator(QObject* parent = nullptr) : QValidator(parent) {}
    State validate(QString& input, int& pos) const override;
};

/// A date edit with a calendar button. Unlike the platform's date edits it does not re-format
/// its text when editing ends, so a date left alone reads back exactly as it was shown. Being an
/// edit with a button, it drops its calendar down on Ctrl+Space and Alt+Down too.
class TDateEditEx final : public TEditButton {
    Q_OBJECT
public:
    explicit TDateEditEx(QWidget* parent = nullptr);

private:
    void ShowCalendar();
};

class TAddRecordForm final : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TAddRecordForm(TBaseFormEditor& driver, QWidget* parent = nullptr);
    ~TAddRecordForm() override;

    /// One entry per editor field, in field order: its value control (for a password field the
    /// edit, not its panel) and the index of the page that holds it.
    struct TControlEntry {
        QWidget* Control = nullptr;
        int Page = 0;
    };

    TRecordEditor& RecordEditor() const { return m_recordEditor; }
    const std::vector<TControlEntry>& ControlTable() const { return m_controlTable; }
    /// The value control of editor field index; nullptr out of range.
    QWidget* Control(std::int32_t index) const;
    TImageSelector* IconPicker() const { return m_iconPicker; }
    QTabWidget* Page() const { return m_page; }

    void ApplyValues() override;
    void FocusField(std::int32_t index) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    QWidget* MakeControl(TRecordEditorField& item, QWidget*& cell);
    QWidget* MakePasswordBox(TRecordEditorField& item, QWidget*& cell);
    QWidget* MakeUrlBox(TRecordEditorField& item);
    void ShowPasswordClick(TRecordEditorField& item, TEditButton& edit, QCheckBox& show);
    void GeneratePasswordClick(TEditButton& edit);
    void UrlChanged(TEditButton& edit);
    void UrlButtonClick(TEditButton& edit);

    TRecordEditor& m_recordEditor;
    std::vector<TControlEntry> m_controlTable;
    // What each control showed when it was built, in ApplyValues' form.
    std::vector<QString> m_loaded;
    TImageSelector* m_iconPicker = nullptr;
    QTabWidget* m_page = nullptr;
    bool m_sized = false;
};

}  // namespace qv
