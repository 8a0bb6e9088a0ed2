#pragma once

// The dialog of the database editor: name, password, description and location of a database,
// and its cloud sync. It binds itself to the editor: the main window creates it when the editor
// asks for its window, and the dialog then serves the editor's other events.

#include <QDialog>

#include <memory>

namespace qv {

class TDbPropsForm : public QDialog {
    Q_OBJECT
public:
    /// Creates the dialog for the data view's database editor and keeps it as the current one;
    /// the editor's release step frees it.
    static TDbPropsForm* Create(QWidget* owner);
    /// The dialog of the run under way, nullptr between runs.
    static TDbPropsForm* Current();

    explicit TDbPropsForm(QWidget* owner);
    ~TDbPropsForm() override;
};

}  // namespace qv
