#pragma once

// An edit box with a button at its right end (a date picker, a folder chooser, a password
// generator): the button is a trailing action of the line edit, so it sits inside the frame.

#include <QLineEdit>

#include <functional>

class QAction;
class QKeyEvent;

namespace qv {

class TEditButton : public QLineEdit {
    Q_OBJECT
public:
    explicit TEditButton(QWidget* parent = nullptr);

    QAction* Button() const { return m_button; }
    /// Clicks the button as the mouse would.
    void ClickButton();

    /// The key-down handler: runs before the edit's own key handling; true consumes the key.
    std::function<bool(TEditButton&, QKeyEvent&)> OnKeyDown;

signals:
    void ButtonClicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QAction* m_button;
};

}  // namespace qv
