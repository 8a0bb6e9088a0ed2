#pragma once

// What the controller asks of the data view: where the user stands (database, folder, focused
// item, selection), and rebuilding after the databases changed. The controller reaches the view
// through this interface so that it can run, and be tested, with a view that shows nothing.

#include "database/PwdItems.h"

namespace qv {

class TPwdBase;

class TDataViewService {
public:
    virtual ~TDataViewService() = default;

    /// The current database and folder (the folder may be the database's root); nil when none.
    virtual TPwdBase* Database() const = 0;
    virtual TPwdFolder* Folder() const = 0;
    virtual TPwdItem* FocusedItem() const = 0;
    virtual int SelectedCount() const = 0;
    /// The items the view lists, in the order shown.
    virtual const TPwdItemsList& Items() const = 0;

    /// Makes a folder (or a database's root, or nothing) current.
    virtual void SetCurrentFolder(TPwdFolder* folder) = 0;
    virtual void SetFocusedItem(TPwdItem* item) = 0;

    /// The selection has been saved (by GUID) since the controller last refreshed.
    virtual bool SelectionSaved() const = 0;
    /// Keeps the selected items' GUIDs so that a re-read database can select them again.
    virtual void SaveSelection() = 0;
    /// Forgets the saved selection.
    virtual void DropSavedSelection() = 0;
    /// Rebuilds the list; reload looks the position up again, after databases were re-read.
    virtual void Refresh(bool reload) = 0;
    /// db has just closed: a view standing in it lets go of its items.
    virtual void DatabaseClosed(TPwdBase& db) = 0;
    /// A cloud copy is being merged into an open database, and has been.
    virtual void BeginSync() = 0;
    virtual void EndSync() = 0;
};

/// A view with nothing current: the controller's default until a data view is given.
class TNoDataView final : public TDataViewService {
public:
    TPwdBase* Database() const override { return nullptr; }
    TPwdFolder* Folder() const override { return nullptr; }
    TPwdItem* FocusedItem() const override { return nullptr; }
    int SelectedCount() const override { return 0; }
    const TPwdItemsList& Items() const override { return m_items; }
    void SetCurrentFolder(TPwdFolder*) override {}
    void SetFocusedItem(TPwdItem*) override {}
    bool SelectionSaved() const override { return false; }
    void SaveSelection() override {}
    void DropSavedSelection() override {}
    void Refresh(bool) override {}
    void DatabaseClosed(TPwdBase&) override {}
    void BeginSync() override {}
    void EndSync() override {}

private:
    TPwdItemsList m_items{nullptr, nullptr, true};
};

}  // namespace qv
