#pragma once

// The field-list dialog: a folder's layout as rows (each section's row in bold, its fields
// indented below it) with the commands of the field-list editor: new field, new section,
// delete, move up and down, properties. Every command works on the editor's rows; the list is
// rebuilt from them after each one, and the editor's current row follows the focused row.

#include <QStyledItemDelegate>

#include <cstdint>
#include <functional>

#include "ui/dialogs/BaseEditorForm.h"

class QAction;
class QMenu;
class QTableWidget;
class QToolBar;
class QToolButton;

namespace qv {

class TFieldListEditor;

namespace res::fieldseditorform {
#define QV_FIELDSEDITORFORM_STRINGS(X) \
    X(sColName, "Name")                \
    X(sColType, "Type")                \
    X(sNew, "New...")                  \
    X(sNewField, "New field...")       \
    X(sNewSection, "New section...")   \
    X(sDelete, "Delete")               \
    X(sMoveUp, "Move up")              \
    X(sMoveDown, "Move down")          \
    X(sProperties, "Properties...")
#define QV_FIELDSEDITORFORM_CONSTANT(ident, text) constexpr char ident[] = text;
QV_FIELDSEDITORFORM_STRINGS(QV_FIELDSEDITORFORM_CONSTANT)
#undef QV_FIELDSEDITORFORM_CONSTANT
}  // namespace res::fieldseditorform

/// Draws the field list's cells: field rows' names start one row height further right, so that
/// they stand indented under their section's row; no focus rectangle; a tool tip shows a text the
/// cell cuts off.
class TFieldRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    /// The role of the "Name" cells that is true for a field row (false for a section row).
    static constexpr int IsFieldRole = Qt::UserRole + 1;

    /// Where the cell's text area lies within cellRect.
    static QRect TextArea(const QRect& cellRect, const QModelIndex& index);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

class TFieldsEditorForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TFieldsEditorForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    /// Binds this dialog to the field-list editor, and the field and section dialogs to its field
    /// and section editors.
    static TBaseFormEditor* BindEditor(TFieldListEditor& editor);

    TFieldListEditor& ListEditor() const { return m_listEditor; }

    QToolBar* ToolBar = nullptr;
    QToolButton* tbtAdd = nullptr;
    QTableWidget* lvFields = nullptr;
    QAction* acAddField = nullptr;
    QAction* acAddSection = nullptr;
    QAction* acDelete = nullptr;
    QAction* acMoveUp = nullptr;
    QAction* acMoveDown = nullptr;
    QAction* acProperties = nullptr;
    QMenu* pmAdd = nullptr;
    QMenu* pmFields = nullptr;

    /// Rebuilds the rows from the editor's, focusing its current row, and updates the actions.
    void ReloadList();
    /// The editor's current row := the focused row; the actions enabled as the editor allows.
    void UpdateActions();

private:
    void BuildActions();
    void BuildToolBar();
    void BuildList();
    /// Runs command through the error guard, with the editor's current row taken from the list
    /// first and only while action is enabled for it; reloads the list when it returns true.
    void RunCommand(QAction& action, const std::function<bool()>& command);

    TFieldListEditor& m_listEditor;
    bool m_reloading = false;
};

}  // namespace qv
