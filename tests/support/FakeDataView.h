#pragma once

// A data view for controller tests: the test puts a database, folder, focus and selection in
// place, the view lists the current folder's children (folders first, by name), and it counts what the controller asks
// of it. After a re-read it finds its folder and focus again by GUID, as the real view does by path.

#include <memory>

#include "app/DataViewService.h"
#include "app/PwdMgrApp.h"
#include "database/PwdBase.h"

namespace qv::test {

class FakeDataView final : public TDataViewService {
public:
    /// A seam for CreateController that hands the view made to *made.
    static std::function<std::unique_ptr<TDataViewService>(TPwdMgrApp&)> Maker(FakeDataView** made) {
        return [made](TPwdMgrApp&) {
            auto view = std::make_unique<FakeDataView>();
            *made = view.get();
            return view;
        };
    }

    TPwdBase* Database() const override { return m_db; }
    TPwdFolder* Folder() const override { return m_folder; }
    TPwdItem* FocusedItem() const override { return m_focused; }
    int SelectedCount() const override { return m_selected; }
    const TPwdItemsList& Items() const override { return m_items; }

    void SetCurrentFolder(TPwdFolder* folder) override {
        ++currentChanges;
        Show(folder != nullptr ? folder->GetBase() : nullptr, folder, nullptr, 0);
    }
    void SetFocusedItem(TPwdItem* item) override {
        m_focused = item;
        m_selected = item != nullptr ? 1 : 0;
    }
    bool SelectionSaved() const override { return m_saved; }
    void SaveSelection() override {
        m_saved = true;
        ++selectionSaves;
    }
    void DropSavedSelection() override { m_saved = false; }
    void Refresh(bool reload) override {
        ++(reload ? reloads : rebuilds);
        if (reload && m_db != nullptr) {
            TPwdItem* folder = m_db->FindFolder(m_folderGuid, true);
            m_folder = folder != nullptr && folder->IsFolder() ? static_cast<TPwdFolder*>(folder) : nullptr;
            m_focused = IsNullGuid(m_focusedGuid) ? nullptr : m_db->FindFolder(m_focusedGuid, true);
        }
        Rebuild();
    }

    void DatabaseClosed(TPwdBase& db) override {
        ++closes;
        if (m_db == &db) Show(nullptr, nullptr, nullptr, 0);
    }
    void BeginSync() override { ++syncCount; }
    void EndSync() override { --syncCount; }

    /// Puts the view where a test wants it; db may be given without a folder (the database list).
    void Show(TPwdBase* db, TPwdFolder* folder, TPwdItem* focused, int selected) {
        m_db = db;
        m_folder = folder;
        m_folderGuid = folder != nullptr ? folder->Guid() : TGuid{};
        m_focused = focused;
        m_focusedGuid = focused != nullptr ? focused->Guid() : TGuid{};
        m_selected = selected;
        Rebuild();
    }

    int reloads = 0;
    int rebuilds = 0;
    int selectionSaves = 0;
    int currentChanges = 0;
    int closes = 0;
    /// Merges under way.
    int syncCount = 0;

private:
    void Rebuild() {
        m_items.Clear();
        if (m_folder == nullptr || m_db == nullptr || !m_db->IsOpen()) return;
        for (TPwdItem* item : m_folder->GetItems()) m_items.Add(item);
        // Folders first, by name, as the real view shows them.
        m_items.SortBy(0, false, nullptr);
    }

    TPwdBase* m_db = nullptr;
    TPwdFolder* m_folder = nullptr;
    TGuid m_folderGuid{};
    TPwdItem* m_focused = nullptr;
    TGuid m_focusedGuid{};
    int m_selected = 0;
    bool m_saved = false;
    TPwdItemsList m_items{nullptr, nullptr, true};
};

}  // namespace qv::test
