/*
 * Lays out the window shown while authorisation is awaited: a centred, wrapping message above a
 * single centred Cancel button. The message text is set elsewhere.
 */
#include "ui/dialogs/SyncAuthForm.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/platform/Scaler.h"

namespace qv {

TSyncAuthForm::TSyncAuthForm(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("SyncAuthForm"));
    setWindowTitle(QString::fromUtf8(res::syncauthform::sAuthorizationCaption));
    auto* layout = new QVBoxLayout(this);
    const int margin = ScaleX(8);
    layout->setContentsMargins(margin, margin, margin, margin);
    txMessage = new QLabel(this);
    txMessage->setObjectName(QStringLiteral("txMessage"));
    txMessage->setAlignment(Qt::AlignCenter);
    txMessage->setWordWrap(true);
    // A drive's name is shown as it is, never read as markup.
    txMessage->setTextFormat(Qt::PlainText);
    txMessage->setMinimumWidth(ScaleX(320));
    // A stretch factor of 1 gives the message any extra height, so the button stays at the bottom.
    layout->addWidget(txMessage, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("Buttons"));
    buttons->setCenterButtons(true);
    // Cancel makes exec return Rejected. Closing with Accepted is left to the code that owns the
    // dialog.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

}  // namespace qv
