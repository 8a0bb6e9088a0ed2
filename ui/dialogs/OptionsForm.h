#pragma once

// The options dialog: pages chosen from a tree on its left, the chosen page's path in a
// coloured title bar above the page. TCustomOptionsForm is the mechanism (tree, page stack,
// title bar); TOptionsForm adds the program's pages, Security (the inactivity time-out) and
// Locations (the database folders and the database file-name template).
//
// The dialog is the window of the controller's options editor. It is not an editor dialog of
// the common kind: the folder list is a list of the dialog's own, which its driver
// TOptionsFormEditor hands to the editor after the named controls were read back.

#include <QDialog>
#include <QWidget>

#include "ui/dialogs/BaseEditorForm.h"
#include "ui/widgets/FormEx.h"

class QCheckBox;
class QDialogButtonBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv {

class TCustomEditor;
class TOptionsUI;

namespace res::options {
// Texts of the options dialog; the folder question belongs to the controller's unit "pwdmgrapp".
#define QV_OPTIONSFORM_STRINGS(X)                                                    \
    X(sCaption, "Options")                                                           \
    X(sSecurity, "Security")                                                         \
    X(sLocations, "Locations")                                                       \
    X(sTitleSeparator, " :: ")                                                       \
    X(sFoldersLabel, "Folders to be searched for databases:")                        \
    X(sAddFolderButton, "Add...")                                                    \
    X(sEditFolderButton, "Edit...")                                                  \
    X(sDelFolderButton, "Remove")                                                    \
    X(sDefaultsButton, "Restore defaults...")                                        \
    X(sMinutes, "minutes")                                                           \
    X(sDelDbFolderWarning, "Are you sure you want to remove folder '%s' from the list ?")
#define QV_OPTIONSFORM_CONSTANT(ident, text) constexpr char ident[] = text;
QV_OPTIONSFORM_STRINGS(QV_OPTIONSFORM_CONSTANT)
#undef QV_OPTIONSFORM_CONSTANT
}  // namespace res::options

/// The title bar's background: a horizontal gradient from the window-text colour to the form
/// colour, begun a fifth of the bar's width left of it, so the bar starts part-way into it.
class TGradientBar final : public QWidget {
    Q_OBJECT
public:
    explicit TGradientBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// The base of the paged options dialogs: tree of pages, page stack, title bar, OK and Cancel.
class TCustomOptionsForm : public QDialog, public TFormEx {
    Q_OBJECT
public:
    explicit TCustomOptionsForm(QWidget* parent = nullptr);

    /// Adds a tree node showing page (nullptr: a node that only groups) under parent (nullptr:
    /// at the top). The page joins the page stack.
    QTreeWidgetItem* AddPage(const QString& text, QWidget* page, QTreeWidgetItem* parent = nullptr);
    /// The page a node shows; nullptr for a grouping node.
    static QWidget* PageOf(const QTreeWidgetItem* node);
    /// The title bar's text: the node's text, after its parent's and " :: " when it has one.
    static QString PageTitle(const QTreeWidgetItem& node);

    QTreeWidget* tvPages;
    TGradientBar* Gradient;
    QLabel* txPageTitle;
    QStackedWidget* Pages;
    QFrame* Bevel1;
    QDialogButtonBox* Buttons;

protected:
    /// Selects the first node when none is, and shows its page.
    void showEvent(QShowEvent* event) override;

    /// Shows the selected node's page and its title; a grouping node passes the selection on.
    void tvPagesChange(QTreeWidgetItem* node);
    /// Keeps the tree's selection on the node of the page now shown.
    void PagesChange();

private:
    bool m_changing = false;
};

/// The program's options dialog, the window of the options editor.
class TOptionsForm final : public TCustomOptionsForm {
    Q_OBJECT
public:
    explicit TOptionsForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    /// Binds the controller's options editor to this dialog through the dialog's own driver.
    static TBaseFormEditor* BindEditor(TCustomEditor& editor);

    TOptionsUI& OptionsEditor() const { return m_optionsEditor; }
    /// Hands the folder list, fixed marks included, to the editor's Locations.
    void ReadLocations();

    QWidget* pgGeneral;
    QWidget* pgLocations;
    QWidget* pgSecurity;
    QLabel* txLocations;
    QListWidget* ed_DbLocations;
    QPushButton* btAddFolder;
    QPushButton* btEditFolder;
    QPushButton* btDelFolder;
    QPushButton* btDefaults;
    QLabel* tx_DbFileNameTemplate;
    QLineEdit* ed_DbFileNameTemplate;
    QCheckBox* ed_InactiveTimeoutEnabled;
    QSpinBox* ed_InactiveTimeout;
    QLabel* txInactiveMinutes;

private:
    void FormCreate();
    void UpdateButtons();
    void btAddFolderClick();
    void btEditFolderClick();
    void btDelFolderClick();
    void ed_DbLocationsDblClick();
    void ed_InactiveTimeoutEnabledChange();
    /// Add (edit false) or change the selected entry (edit true) through the folder-path dialog.
    void EditFolder(bool edit);
    bool IsListed(const QString& path) const;

    TOptionsUI& m_optionsEditor;
};

/// The options dialog's driver: the common reading of the named controls, then the folder list.
class TOptionsFormEditor final : public TBaseFormEditor {
public:
    using TBaseFormEditor::TBaseFormEditor;

    bool ReadValues(TCustomEditor& editor) override;
};

}  // namespace qv
