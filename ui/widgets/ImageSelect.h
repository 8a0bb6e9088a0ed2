#pragma once

// The icon picker: a flat button showing the chosen item icon; a click drops down a grid of the
// icons a database offers (the built-in item icons, the database's own, and optionally one extra
// image in front), from which the user picks one.
//
// Positions: with a first image, position 0 shows it and position p >= 1 shows item icon p - 1;
// without one, position p shows item icon p. So the folder dialog, whose first image is the
// default folder picture, gets positions equal to stored folder icon indexes.

#include <QTableView>
#include <QToolButton>

#include <cstdint>

namespace qv {

class TImageSelector;
class TPwdBase;

/// The drop-down grid: eleven icons a row, one cell per position; a click or Enter takes the
/// current cell, Esc closes without a change.
class TImageSelectTree final : public QTableView {
    Q_OBJECT
public:
    static constexpr int kColumns = 11;

    TImageSelectTree(TImageSelector& selector, QWidget* parent);

    TImageSelector& Selector() const { return m_selector; }
    /// The position of cell (row, column).
    static int PositionOf(int row, int column) { return row * kColumns + column; }
    /// Takes the current cell: a position below the selector's Count becomes its choice and the
    /// drop-down closes; an empty cell or no current cell changes nothing.
    void ChooseCurrent();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TImageSelector& m_selector;
};

class TImageSelector : public QToolButton {
    Q_OBJECT
public:
    explicit TImageSelector(QWidget* parent = nullptr);
    /// Closes a shown drop-down first.
    ~TImageSelector() override;

    /// The database whose own icons are offered (not owned); nullptr offers nothing.
    void SetDatabase(TPwdBase* db);
    /// The database whose icons follow the built-in ones, looked up by its instance id in the
    /// controller's list (the picker keeps no pointer to it); nil when none or gone.
    TPwdBase* Database() const;
    /// Index in the data module's Images16 of an extra first position; -1 for none.
    void SetFirstImage(int index);
    int FirstImage() const { return m_firstImage; }
    /// The chosen position; -1 for none. The button shows that position's image.
    void SetSelected(int position);
    int Selected() const { return m_selected; }
    /// The number of positions; 0 without a database.
    int Count() const { return m_count; }

    /// The index in Images16 of position's image; -1 for a position outside 0 .. Count - 1.
    int ImageOf(int position) const;

    /// Queues the showing of the drop-down, so that the event under way (the click) ends first.
    void DropDown();
    /// Queues the hiding and freeing of the drop-down.
    void CloseDropDown();
    /// The drop-down window while it is shown, else nullptr.
    QWidget* DropDownForm() const { return m_dropDown; }
    TImageSelectTree* Tree() const { return m_tree; }

private:
    void RecalcCount();
    void UpdateImage();
    void ShowDropDown();
    void FreeDropDown();

    /// TPwdBase::InstanceId of the database, 0 for none.
    std::uint64_t m_database = 0;
    int m_firstImage = -1;
    int m_selected = -1;
    int m_count = 0;
    QWidget* m_dropDown = nullptr;
    TImageSelectTree* m_tree = nullptr;
};

}  // namespace qv
