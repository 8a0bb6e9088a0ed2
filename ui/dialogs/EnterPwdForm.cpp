#include "ui/dialogs/EnterPwdForm.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QShowEvent>

#include <algorithm>
#include <string>

#include "ui/dialogs/BaseEditorForm.h"
#include "ui/platform/Clipboard.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/XBevels.h"
#include "ui/widgets/commutilswidgets.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

constexpr int kClientWidth = 361;
constexpr int kClientHeight = 152;
constexpr int kBorder = 8;
constexpr int kImageSize = 48;

}  // namespace

TEnterPwdForm::TEnterPwdForm(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("EnterPwdForm"));
    setWindowTitle(QStringLiteral("Enter password"));

    XBevel1 = new TXBevel(this);
    XBevel1->setObjectName(QStringLiteral("XBevel1"));
    ImgKeys = NamedLabel(this, "ImgKeys", "");
    ImgKeys->setFixedSize(ScaleX(kImageSize), ScaleX(kImageSize));
    ImgKeys->setAlignment(Qt::AlignCenter);
    txEnterPass = NamedLabel(this, "txEnterPass", "Please, enter password to open '%s' database.");
    txEnterPass->setWordWrap(true);
    txEnterPass->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    txPassword = NamedLabel(this, "txPassword", "Password:");
    edPassword = new QLineEdit(this);
    edPassword->setObjectName(QStringLiteral("edPassword"));
    edPassword->setEchoMode(QLineEdit::Password);
    GuardPasswordBox(*edPassword);
    txPassword->setBuddy(edPassword);
    txNote = NamedLabel(this, "txNote", kPasswordCaseNote);
    txNote->setWordWrap(true);
    txNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* buttons = MakeButtons(*this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    XBevel1->lower();

    setFixedSize(ScaleX(kClientWidth), ScaleX(kClientHeight));
    edPassword->setFocus();
}

TEnterPwdForm::~TEnterPwdForm() = default;

void TEnterPwdForm::Relayout() {
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("Buttons"));
    const int border = ScaleX(kBorder);
    const int w = width();
    const int h = height();
    const int buttonsHeight = buttons->sizeHint().height();
    buttons->setGeometry(border, h - border - buttonsHeight, w - 2 * border, buttonsHeight);
    const int bevelBottom = h - border - buttonsHeight - border;
    XBevel1->setGeometry(border, border, w - 2 * border, bevelBottom - border);

    const int inner = 2 * border;
    ImgKeys->move(inner, inner);
    const int left = ImgKeys->x() + ImgKeys->width() + border;
    const int textWidth = w - left - inner;
    // Bottom up: the note, the password row, and the prompt in what is left above them.
    const int noteHeight = txNote->heightForWidth(textWidth);
    txNote->setGeometry(left, bevelBottom - border - noteHeight, textWidth, noteHeight);
    const int editHeight = edPassword->sizeHint().height();
    const int editTop = txNote->y() - ScaleX(6) - editHeight;
    const int labelWidth = txPassword->sizeHint().width();
    txPassword->setGeometry(left, editTop, labelWidth, editHeight);
    edPassword->setGeometry(left + labelWidth + border, editTop, textWidth - labelWidth - border, editHeight);
    txEnterPass->setGeometry(left, inner, textWidth, std::max(0, editTop - ScaleX(6) - inner));
}

void TEnterPwdForm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Relayout();
}

void TEnterPwdForm::showEvent(QShowEvent* event) {
    FormShow();
    QDialog::showEvent(event);
}

void TEnterPwdForm::FormShow() {
    Relayout();
    TDM::LoadImage("DbUnlock", *ImgKeys, -1);
    // A long database name wraps the prompt onto more lines: the dialog grows by the height the
    // wrapped text needs beyond the prompt's room, and the rows anchored to the bottom move down.
    const int missing = AdjustControlHeight(*txEnterPass, 0);
    if (missing <= 0) {
        Relayout();
        return;
    }
    setFixedSize(width(), height() + missing);
    Relayout();
}

SecureString TEnterPwdForm::TakePassword() {
    // text() shares its buffer with the box: the copy is read where it lies and overwritten
    // there, without the detaching copy that a write through the QString would make.
    const QString text = edPassword->text();
    QByteArray utf8 = text.toUtf8();
    SecureString result(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    SecureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    if (!text.isEmpty()) SecureWipe(const_cast<QChar*>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    // setText, unlike clear(), drops the undo history instead of recording the removed text in it.
    edPassword->setText(QString());
    return result;
}

}  // namespace qv
