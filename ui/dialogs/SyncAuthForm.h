#pragma once

// The window shown while a cloud drive waits for the user to authorise the program in the
// browser: a message and a Cancel button. The main window closes it with OK once the drive
// reports the authorisation.

#include <QDialog>

class QLabel;

namespace qv {

namespace res::syncauthform {
#define QV_SYNCAUTHFORM_STRINGS(X)             \
    X(sAuthorizationCaption, "Authorization") \
    X(sWaitingForAuthorization, "Waiting for authorization...")
#define QV_SYNCAUTHFORM_CONSTANT(ident, text) constexpr char ident[] = text;
QV_SYNCAUTHFORM_STRINGS(QV_SYNCAUTHFORM_CONSTANT)
#undef QV_SYNCAUTHFORM_CONSTANT
}  // namespace res::syncauthform

class TSyncAuthForm final : public QDialog {
    Q_OBJECT
public:
    explicit TSyncAuthForm(QWidget* owner = nullptr);

    QLabel* txMessage = nullptr;
};

}  // namespace qv
