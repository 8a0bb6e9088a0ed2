#pragma once

// The About box: the program's name, version, copyright, icon and two links.

#include <QDialog>

namespace qv {

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* owner = nullptr);
    ~TAboutForm() override;
};

}  // namespace qv
