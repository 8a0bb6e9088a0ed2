#pragma once

// The search-results panel of the main window: the items the last search found, in three
// columns (title, the record's summary, where the item lies), each cell read from the
// controller's search results when it is painted.

#include <QWidget>

#include <functional>

class QTableView;

namespace qv {

class TPwdItem;
class TSearchResults;
class TVirtualListModel;

namespace res::searchresultsframe {
#define QV_SEARCHRESULTSFRAME_STRINGS(X) \
    X(sColTitle, "Title")                \
    X(sColDetails, "Details")            \
    X(sColFolder, "Folder")
#define QV_SEARCHRESULTSFRAME_CONSTANT(ident, text) constexpr char ident[] = text;
QV_SEARCHRESULTSFRAME_STRINGS(QV_SEARCHRESULTSFRAME_CONSTANT)
#undef QV_SEARCHRESULTSFRAME_CONSTANT
}  // namespace res::searchresultsframe

class TfrmSearchResults final : public QWidget {
    Q_OBJECT
public:
    explicit TfrmSearchResults(QWidget* parent = nullptr);

    QTableView* lvResults = nullptr;
    /// The list's double-click command (the main window locates the item); Enter runs it too.
    std::function<void()> OnDblClick;

    TVirtualListModel& Model() const { return *m_model; }

    /// Takes the search results' count as the row count and repaints; clearSelection drops
    /// focus and selection first and shows the list from its top.
    void Refresh(bool clearSelection);
    /// Empties the list and the search results.
    void Clear();
    /// The focused row's item, or nil.
    TPwdItem* GetFocusedItem() const;

    // The list's handlers.
    QString lvResultsGetText(int row, int column) const;
    int lvResultsGetImageIndex(int row, int column) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// The controller's search results; nil without a controller.
    static TSearchResults* Results();
    /// The row's item, nil for a row past the results' end.
    TPwdItem* RowItem(int row) const;

    TVirtualListModel* m_model = nullptr;
};

}  // namespace qv
