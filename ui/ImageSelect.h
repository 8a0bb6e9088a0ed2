#pragma once

// The icon picker: a flat button showing the chosen item icon; a click drops down a grid of the
// icons a database offers (the built-in item icons, the database's own, and optionally one extra
// image in front), from which the user picks one.

#include <QToolButton>

namespace qv {

class TPwdBase;

class TImageSelector : public QToolButton {
    Q_OBJECT
public:
    explicit TImageSelector(QWidget* parent = nullptr);
    ~TImageSelector() override;

    /// The database whose own icons are offered (not owned); nullptr offers nothing.
    void SetDatabase(TPwdBase* db);
    TPwdBase* Database() const { return m_database; }
    /// Index in the data module's Images16 of an extra first position; -1 for none.
    void SetFirstImage(int index);
    int FirstImage() const { return m_firstImage; }
    /// The chosen position; -1 for none. The button shows that position's image.
    void SetSelected(int position);
    int Selected() const { return m_selected; }
    /// The number of positions; 0 without a database.
    int Count() const { return m_count; }

private:
    TPwdBase* m_database = nullptr;
    int m_firstImage = -1;
    int m_selected = -1;
    int m_count = 0;
};

}  // namespace qv
