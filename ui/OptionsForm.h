#pragma once

// The options dialog: pages chosen from a tree on its left.

#include <QDialog>

#include "ui/FormEx.h"

namespace qv {

class TBaseFormEditor;
class TCustomEditor;

class TOptionsForm : public QDialog, public TFormEx {
    Q_OBJECT
public:
    explicit TOptionsForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    /// Binds the controller's options editor to this dialog through the dialog's own driver.
    static TBaseFormEditor* BindEditor(TCustomEditor& editor);
};

}  // namespace qv
