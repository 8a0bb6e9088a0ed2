/*
 * Puts a down-arrow action at the trailing end of the line edit, so the button sits inside the
 * frame; a mouse click or ClickButton triggers it, and the trigger emits ButtonClicked through
 * GuardedCall.
 */
#include "ui/widgets/EditButton.h"

#include <QAction>
#include <QKeyEvent>
#include <QStyle>

#include "ui/platform/Application.h"

namespace qv {

TEditButton::TEditButton(QWidget* parent) : QLineEdit(parent) {
    m_button = addAction(style()->standardIcon(QStyle::SP_ArrowDown), QLineEdit::TrailingPosition);
    m_button->setObjectName("Button");
    connect(m_button, &QAction::triggered, this, [this] { GuardedCall([this] { emit ButtonClicked(); }); });
}

void TEditButton::ClickButton() { m_button->trigger(); }

void TEditButton::keyPressEvent(QKeyEvent* event) {
    // An empty OnKeyDown is skipped, and a handler that returns false leaves the key to QLineEdit.
    if (OnKeyDown && OnKeyDown(*this, *event)) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

}  // namespace qv
