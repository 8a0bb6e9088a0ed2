#include "database/PwdItems.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Format.h"
#include "crypto/ByteOrder.h"
#include "database/PwdAttach.h"
#include "database/PwdDatabase.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"
#include "database/PwdStreamHelpers.h"

namespace qv {

namespace {

// Above zero while a deletion that has already checked its whole subtree runs on this thread, so
// the nested deletions do not walk the subtree again. Databases may live on two threads (the UI
// and the sync thread), each deleting on its own.
thread_local int t_checkedDeletions = 0;

class TCheckedDeletionScope final {
public:
    TCheckedDeletionScope() { ++t_checkedDeletions; }
    ~TCheckedDeletionScope() { --t_checkedDeletions; }
    TCheckedDeletionScope(const TCheckedDeletionScope&) = delete;
    TCheckedDeletionScope& operator=(const TCheckedDeletionScope&) = delete;
};

TPwdFolder* AsFolder(TPwdItem* item) {
    return item != nullptr && item->IsFolder() ? static_cast<TPwdFolder*>(item) : nullptr;
}

const TPwdFolder* AsFolder(const TPwdItem* item) {
    return item != nullptr && item->IsFolder() ? static_cast<const TPwdFolder*>(item) : nullptr;
}

bool IsLoading(const TPwdBase* base) {
    return base != nullptr && base->UpdateDepth() > 0;
}

/// Deleting must not stop half way through a subtree: every item is checked before the first goes.
void CheckSubtreeDeletable(const TPwdItem& item) {
    item.CheckRights("D");
    if (const TPwdFolder* folder = AsFolder(&item)) {
        for (const TPwdItem* child : folder->GetItems())
            if (child != nullptr) CheckSubtreeDeletable(*child);
    }
}

/// Folder levels below folder (0 when it holds no folder).
int SubtreeHeight(const TPwdFolder& folder) {
    int height = 0;
    for (const TPwdItem* child : folder.GetItems())
        if (const TPwdFolder* sub = AsFolder(child)) height = std::max(height, SubtreeHeight(*sub) + 1);
    return height;
}

/// The field of layout that is field, as a move carries values over: the same definition, or one
/// of the same name (of the same kind, for a system field).
const TPwdField* SameField(const TPwdFieldsList* layout, const TPwdField& field) {
    if (layout == nullptr) return nullptr;
    if (field.IsSystem()) return layout->FindBySubType(field.SubType());
    if (const TPwdField* same = layout->FindByUid(field.Uid())) return same;
    return layout->FindByName(field.Name());
}

using TLoggedValues = std::vector<std::pair<TPwdField*, SecureString>>;

/// The text values holds for field; nil when none.
const SecureString* LoggedText(const TLoggedValues& values, const TPwdField* field) {
    for (const auto& [held, text] : values)
        if (held == field) return &text;
    return nullptr;
}

/// Logs the move of item, whose copy stands in folder now, as a change group of its own. A record
/// moved into another layout keeps the values of the fields both layouts have and loses the
/// others, and the move may put a value into a field of another name: the move's own entries say
/// so, values lost before it in the old folder and values put after it in the new one, so that a
/// copy that replays only a later move of the record holds the same values.
void LogMove(TPwdBase& base, TPwdItem& item, TPwdItem& copy, const std::string& oldParentName,
             const TPwdFolder& folder) {
    TPwdFieldsList* was = nullptr;
    TPwdFieldsList* now = nullptr;
    TLoggedValues had;
    TLoggedValues has;
    if (item.ItemType() == itPassword) {
        auto& record = static_cast<TPwdPassword&>(item);
        auto& moved = static_cast<TPwdPassword&>(copy);
        was = record.GetFields();
        now = moved.GetFields();
        if (was != now) {
            had = record.LoggedValues();
            has = moved.LoggedValues();
        }
    }
    const TGuid group = NewGuid();
    item.SetChangeGroup(group);
    copy.SetChangeGroup(group);
    for (const auto& [field, text] : had) {
        const SecureString* kept = LoggedText(has, SameField(now, *field));
        if (kept == nullptr || *kept != text) base.AddChange(&item, caUpdate, field->Id(), text.View(), {});
    }
    base.AddChange(&copy, caUpdate, fcMove, oldParentName, folder.GetName());
    for (const auto& [field, text] : has) {
        const SecureString* before = LoggedText(had, SameField(was, *field));
        if (before == nullptr || *before != text)
            base.AddChange(&copy, caUpdate, field->Id(), before != nullptr ? before->View() : std::string_view(),
                           text.View());
    }
}

/// UpperCaseText into wiped memory: record values are secrets.
SecureString UpperSecure(std::string_view text) {
    std::string upper = UpperCaseText(text);
    SecureString result(upper);
    SecureWipe(upper.data(), upper.size());
    return result;
}

/// ASCII letters to upper case, every other byte unchanged: what UpperCaseText does to ASCII.
constexpr std::array<std::uint8_t, 256> kAsciiUpper = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
    return table;
}();

std::uint8_t Upper(char c) {
    return kAsciiUpper[static_cast<std::uint8_t>(c)];
}

/// Appends text upper-cased as UpperCaseText does; ASCII text is folded without a copy.
void AppendUpper(SecureBytes& out, std::string_view text) {
    const std::size_t at = out.size();
    out.resize(at + text.size());
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x80) break;
        out[at + i] = kAsciiUpper[c];
    }
    if (i == text.size()) return;
    out.resize(at);
    std::string upper = UpperCaseText(text);
    out.insert(out.end(), upper.begin(), upper.end());
    SecureWipe(upper.data(), upper.size());
}

/// The text of a text field of a bound record as TPwdField::GetText gives it to a reader who may
/// read it, taken from the record's buffer into scratch without a string of its own. False when
/// only GetText can tell (the record is not laid out, or the value starts with a zero byte, which
/// prints as withheld).
bool ReadTextValue(TPwdPassword& record, const TPwdField& field, SecureBytes& scratch, std::string_view& text) {
    const TRecordValues& values = record.Values();
    const TRecordOffsets& offsets = record.Offsets();
    const auto index = static_cast<std::size_t>(field.Index());
    if (index >= offsets.size() || offsets[index] < 0) return false;
    const auto at = static_cast<std::size_t>(offsets[index]);
    if (at > values.size() || values.size() - at < 4) return false;
    const std::uint32_t length =
        static_cast<std::uint32_t>(values[at]) | (static_cast<std::uint32_t>(values[at + 1]) << 8) |
        (static_cast<std::uint32_t>(values[at + 2]) << 16) | (static_cast<std::uint32_t>(values[at + 3]) << 24);
    if (values.size() - at - 4 < length) return false;
    scratch.assign(values.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   values.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    MaskBuffer(scratch.data(), scratch.size());
    if (length > 0 && scratch[0] == 0) return false;
    text = std::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size());
    return true;
}

/// A number order that is total also for NaN (read from a damaged file), as the sort needs.
int CompareNumbers(double a, double b) {
    const bool nanA = std::isnan(a);
    const bool nanB = std::isnan(b);
    if (nanA || nanB) return static_cast<int>(nanB) - static_cast<int>(nanA);
    return (a > b) - (a < b);
}

int CompareBytes(std::string_view a, std::string_view b) {
    const int order = a.compare(b);
    return (order > 0) - (order < 0);
}

// ---------------------------------------------------------------------------------------------
// Search

class TSearchRun final {
public:
    TSearchRun(std::string_view text, const TPwdSearchOptions& options)
        : m_options(options), m_pattern(options.IgnoreCase ? UpperCaseText(text) : std::string(text)) {
        // A zero date prints empty and never matches: compared masked, it costs no unmasking.
        MaskBuffer(m_maskedZeroDate.data(), m_maskedZeroDate.size());
    }

    void Visit(TPwdFolder& folder, std::vector<TPwdItem*>& found) {
        const TPwdItemsList& items = folder.GetItems();
        const int count = items.Count();
        for (int i = 0; i < count; ++i) {
            // Items lie anywhere on the heap: ask for the next ones ahead of use.
            if (i + 16 < count) __builtin_prefetch(items.GetItem(i + 16));
            if (i + 8 < count && items.GetItem(i + 8) != nullptr && items.GetItem(i + 8)->ItemType() == itPassword) {
                auto* ahead = static_cast<TPwdPassword*>(items.GetItem(i + 8));
                __builtin_prefetch(ahead->Values().data());
                __builtin_prefetch(ahead->Offsets().data());
            }
            TPwdItem* item = items.GetItem(i);
            if (item == nullptr || !item->HasRights({})) continue;
            if (TPwdFolder* sub = AsFolder(item)) {
                if (Matches(sub->GetName())) found.push_back(sub);
                if (m_options.Recursive) Visit(*sub, found);
            } else if (item->ItemType() == itPassword) {
                if (RecordMatches(*static_cast<TPwdPassword*>(item))) found.push_back(item);
            }
        }
    }

private:
    bool Matches(std::string_view candidate) const {
        if (candidate.empty()) return false;
        const std::string_view pattern(m_pattern);
        if (!m_options.IgnoreCase)
            return m_options.ExactMatch ? candidate == pattern : candidate.find(pattern) != std::string_view::npos;
        // Over ASCII, UpperCaseText changes only a-z, one byte for one byte, so the candidate is
        // folded while it is compared; at the first byte beyond ASCII the whole text is upper-cased
        // as UpperCaseText does.
        const std::size_t n = candidate.size();
        const std::size_t m = pattern.size();
        if (m_options.ExactMatch) {
            for (std::size_t i = 0; i < n && i < m; ++i) {
                if (static_cast<std::uint8_t>(candidate[i]) >= 0x80) return UpperMatches(candidate);
                if (Upper(candidate[i]) != static_cast<std::uint8_t>(pattern[i])) return false;
            }
            // Equal so far: a shorter text was all ASCII, and the rest of a longer one cannot
            // upper-case to nothing.
            return n == m;
        }
        const auto first = static_cast<std::uint8_t>(pattern[0]);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = Upper(candidate[i]);
            if (static_cast<std::uint8_t>(candidate[i]) >= 0x80) return UpperMatches(candidate);
            if (c != first || n - i < m) continue;
            std::size_t j = 1;
            for (; j < m; ++j) {
                if (static_cast<std::uint8_t>(candidate[i + j]) >= 0x80) return UpperMatches(candidate);
                if (Upper(candidate[i + j]) != static_cast<std::uint8_t>(pattern[j])) break;
            }
            if (j == m) return true;
        }
        return false;
    }

    bool UpperMatches(std::string_view candidate) const {
        const SecureString upper = UpperSecure(candidate);
        return m_options.ExactMatch ? upper.View() == m_pattern
                                    : upper.View().find(m_pattern) != std::string_view::npos;
    }

    /// The fields of a layout that a search reads, in layout order; computed once per layout.
    const std::vector<TPwdField*>& SearchedFields(TPwdFieldsList& layout) {
        if (&layout == m_layout) return m_fields;
        m_layout = &layout;
        m_fields.clear();
        for (int i = 0; i < layout.Count(); ++i) {
            TPwdField* field = layout.GetField(i);
            const int subType = field->SubType();
            if (subType == fstPassword || subType == fstModifiedBy) continue;
            if (m_options.SkipDateFields && (subType == fstCreated || subType == fstModified)) continue;
            m_fields.push_back(field);
        }
        return m_fields;
    }

    bool IsZeroDate(TPwdPassword& record, const TPwdField& field) const {
        const TRecordValues& values = record.Values();
        const TRecordOffsets& offsets = record.Offsets();
        const auto index = static_cast<std::size_t>(field.Index());
        if (index >= offsets.size() || offsets[index] < 0) return false;
        const auto at = static_cast<std::size_t>(offsets[index]);
        return at <= values.size() && values.size() - at >= m_maskedZeroDate.size() &&
               std::equal(m_maskedZeroDate.begin(), m_maskedZeroDate.end(),
                          values.begin() + static_cast<std::ptrdiff_t>(at));
    }

    bool RecordMatches(TPwdPassword& record) {
        TPwdFieldsList* layout = record.GetFields();
        if (layout == nullptr) return false;
        for (TPwdField* field : SearchedFields(*layout)) {
            // The record is visible and no password field is searched: every value read here may
            // be read, so the fast paths give what GetText would.
            std::string_view text;
            if (field->FieldType() == ftText && ReadTextValue(record, *field, m_scratch, text)) {
                if (Matches(text)) return true;
                continue;
            }
            if (field->FieldType() == ftDateTime && IsZeroDate(record, *field)) continue;
            if (Matches(field->GetText().View())) return true;
        }
        return false;
    }

    TPwdSearchOptions m_options;
    std::string m_pattern;
    std::array<std::uint8_t, 8> m_maskedZeroDate{};
    TPwdFieldsList* m_layout = nullptr;
    std::vector<TPwdField*> m_fields;
    SecureBytes m_scratch;  // wiped when the run ends
};

/// The search order of the results: by the path of the folder that owns the item's layout, then
/// folders before records, then by the item's path (and a record's title).
void SortSearchResults(std::vector<TPwdItem*>& items) {
    struct TKey {
        TPwdItem* Item;
        std::string LayoutPath;  // upper-cased
        int Rank;                // 0 folder, 1 record
        SecureString Text;       // upper-cased
    };
    std::unordered_map<const TPwdFolder*, std::string> paths;  // upper-cased GetItemPath
    auto pathOf = [&paths](const TPwdFolder* folder) -> const std::string& {
        auto it = paths.find(folder);
        if (it == paths.end()) it = paths.emplace(folder, UpperCaseText(GetItemPath(folder))).first;
        return it->second;
    };
    std::vector<TKey> keys;
    keys.reserve(items.size());
    for (TPwdItem* item : items) {
        TKey key{item, {}, 0, {}};
        if (TPwdFolder* folder = AsFolder(item)) {
            const TPwdFieldsList* layout = folder->GetFields();
            key.LayoutPath = pathOf(layout != nullptr ? layout->Folder() : folder);
            key.Text = SecureString(pathOf(folder));
        } else {
            key.Rank = 1;
            TPwdFolder* parent = item->GetParentFolder();
            const TPwdFieldsList* layout = parent != nullptr ? parent->GetFields() : nullptr;
            key.LayoutPath = layout != nullptr ? pathOf(layout->Folder()) : std::string();
            SecureString text(parent != nullptr ? pathOf(parent) : std::string());
            text += "\\\t";
            if (item->ItemType() == itPassword) {
                TPwdFieldsList* fields = static_cast<TPwdPassword*>(item)->GetFields();
                TPwdField* title = fields != nullptr ? fields->GetTitleField() : nullptr;
                if (title != nullptr) text += UpperSecure(title->GetText().View()).View();
            }
            key.Text = std::move(text);
        }
        keys.push_back(std::move(key));
    }
    std::stable_sort(keys.begin(), keys.end(), [](const TKey& a, const TKey& b) {
        if (const int order = a.LayoutPath.compare(b.LayoutPath); order != 0) return order < 0;
        if (a.Rank != b.Rank) return a.Rank < b.Rank;
        return a.Text.View() < b.Text.View();
    });
    for (std::size_t i = 0; i < keys.size(); ++i) items[i] = keys[i].Item;
}

}  // namespace

// =============================================================================================
// TPwdItem

TPwdItem::TPwdItem(TPwdItemsList* list) : m_owner(list) {
    if (list != nullptr && list->Folder() != nullptr) list->Folder()->CheckRights("I");
    m_editState = esBrowse;
}

TPwdItem::~TPwdItem() = default;

void TPwdItem::operator delete(TPwdItem* item, std::destroying_delete_t) {
    // Read before the object is gone: where it lies, and where the whole object starts.
    const bool inBlock = item->m_inBlock;
    void* whole = dynamic_cast<void*>(item);
    item->~TPwdItem();
    if (!inBlock) ::operator delete(whole);
}

TPwdBase* TPwdItem::GetBase() const {
    return m_owner != nullptr ? m_owner->Base() : nullptr;
}

TPwdFolder* TPwdItem::GetParentFolder() const {
    return m_owner != nullptr ? m_owner->Folder() : nullptr;
}

bool TPwdItem::Loading() const {
    return IsLoading(GetBase());
}

void TPwdItem::LogItemChange(int /*action*/) {
    EnsureChangeGroup();
}

void TPwdItem::EnsureChangeGroup() {
    if (IsNullGuid(m_changeGroup)) m_changeGroup = NewGuid();
}

bool TPwdItem::ShouldLogChanges() const {
    const TPwdBase* base = GetBase();
    return base != nullptr && base->UpdateDepth() == 0 && base->ChangeLogging() && m_editState != esNew;
}

void TPwdItem::CheckEditMode() const {
    if (Loading()) return;
    if (m_editState == esBrowse || m_editState == esDiscarding) throw Exception(res::pwdbase::sNotInEditMode);
}

void TPwdItem::CheckCanModify() const {
    CheckEditMode();
    if (m_editState == esEditing)
        CheckRights("U");
    else if (m_editState == esNew)
        CheckRights("I");
}

void TPwdItem::CheckRights(std::string_view letters) const {
    if (!HasRights(letters, true)) RaiseAccessDenied();
}

bool TPwdItem::HasRights(std::string_view letters, bool all) const {
    const TPwdBase* base = GetBase();
    if (base == nullptr || base->UpdateDepth() > 0 || base->Merging() || !base->IsOpen()) return true;

    const TPwdPermissionsList* entries = EffectivePermissions();
    const std::vector<TGuid>& identities = base->Identities();
    std::string allowed = "-";
    std::string denied;
    bool matched = false;
    const int count = entries != nullptr ? entries->Count() : 0;
    // Every entry of the identity set counts: a list may name one identity twice, and stopping
    // after as many matches as identities would let a repeated user entry hide its group's.
    for (int i = 0; i < count; ++i) {
        const TPwdPermission& entry = entries->GetEntry(i);
        if (std::find(identities.begin(), identities.end(), entry.UserGuid) == identities.end()) continue;
        if (letters.empty()) return true;
        allowed = MergeRights(allowed, entry.Allowed);
        if (!entry.Denied.empty()) denied = MergeRights(denied, entry.Denied);
        matched = true;
    }
    if (!matched) return false;

    const std::string& rights = base->Rights();
    if (rights.empty() || rights.find('A') != std::string::npos) allowed.clear();
    for (const char letter : letters) {
        const bool fails = (!allowed.empty() && allowed.find(letter) == std::string::npos) ||
                           (!denied.empty() && denied.find(letter) != std::string::npos) ||
                           (base->ReadOnly() && std::strchr("ADIU", letter) != nullptr);
        if (all && fails) return false;
        if (!all && !fails) return true;
    }
    return all;
}

TPwdPermissionsList* TPwdItem::EffectivePermissions() const {
    for (const TPwdItem* item = this; item != nullptr; item = item->GetParentFolder())
        if (item->m_permissions != nullptr) return item->m_permissions.get();
    return nullptr;
}

void TPwdItem::SetInheritsPermissions(bool inherit) {
    if (inherit == InheritsPermissions()) return;
    TPwdBase* base = GetBase();
    // The root's entries are what every inheriting item falls back to: it never gives them up.
    if (inherit && base == this) return;
    if (base != nullptr) base->CheckRights("A");
    if (inherit) {
        m_permissions.reset();
    } else {
        auto own = std::make_unique<TPwdPermissionsList>(base);
        if (m_owner != nullptr) {
            if (const TPwdPermissionsList* applied = EffectivePermissions()) own->Assign(*applied);
        }
        m_permissions = std::move(own);
    }
    if (base != nullptr) base->SetModified(true);
}

// --- edit cycle

void TPwdItem::Edit() {
    if (m_editState != esBrowse) return;
    CheckRights("U");
    m_editState = esEditing;
    m_changeGroup = TGuid{};
    TPwdBase* base = GetBase();
    if (base != nullptr && !IsLoading(base)) base->UndoList().AddSnapshot(caUpdate, *this, TGuid{});
}

void TPwdItem::Post() {
    const TPwdEditState old = m_editState;
    m_editState = esBrowse;
    if (old == esNew) LogItemChange(caInsert);
    TPwdBase* base = GetBase();
    // Only an edit or an insert has a snapshot of its own to settle: posting an item that was not
    // being edited (the merge does) must leave the other items' snapshots alone.
    if (base != nullptr && !IsLoading(base) && (old == esNew || old == esEditing)) {
        TPwdUndoList& undo = base->UndoList();
        if (IsNullGuid(m_changeGroup)) {
            if (old == esEditing) undo.DropLatest();
        } else if (old == esNew) {
            undo.AddSnapshot(caInsert, *this, m_changeGroup);
        } else if (TPwdItem* latest = undo.Latest()) {
            latest->SetChangeGroup(m_changeGroup);
        }
    }
    m_changeGroup = TGuid{};
    AfterPost();
}

void TPwdItem::Cancel() {
    if (m_editState == esNew) {
        m_editState = esDiscarding;
        Free();
        return;
    }
    if (m_editState != esEditing) return;
    m_editState = esBrowse;
    TPwdBase* base = GetBase();
    if (base != nullptr && !IsLoading(base)) {
        m_changeGroup = TGuid{};
        base->UndoList().DropLatest();
    }
}

void TPwdItem::Free() {
    TPwdBase* base = GetBase();
    const bool discarding = m_editState == esDiscarding;
    const bool loading = IsLoading(base);
    if (!discarding) {
        CheckRights("D");
        if (IsFolder() && !loading && t_checkedDeletions == 0) CheckSubtreeDeletable(*this);
    }
    {
        TCheckedDeletionScope checked;
        DeleteChildren();
        if (!discarding && m_owner != nullptr && !loading && base != nullptr) {
            LogItemChange(caDelete);
            base->UndoList().AddSnapshot(caDelete, *this, m_changeGroup);
        }
    }
    if (m_owner != nullptr) {
        if (base != nullptr) {
            base->SetModified(true);
            base->NotifyItemRemoved(this);
        }
        m_owner->Extract(this);
    }
    ReleaseContent();
    delete this;
}

// --- icons

void TPwdItem::SetIconIndex(std::int32_t index) {
    if (index == m_iconIndex) return;
    CheckCanModify();
    TPwdBase* base = GetBase();
    if (base != nullptr) {
        TGuid icon{};
        const TGuid* iconGuid = nullptr;
        if (index > kBuiltInIconCount && index - kBuiltInIconCount - 1 < base->Icons().GetCount()) {
            icon = base->Icons().GetIcon(index - kBuiltInIconCount - 1).Guid;
            iconGuid = &icon;
        }
        base->AddChange(this, caUpdate, fcIcon, {}, {}, iconGuid);
    }
    m_iconIndex = index;
    if (base != nullptr) base->SetModified(true);
    EnsureChangeGroup();
}

std::int32_t TPwdItem::GetIconIndex() const {
    return HasRights({}) ? m_iconIndex : 0;
}

void TPwdItem::AssignIcon(const TPwdItem& source) {
    std::int32_t index = source.GetIconIndex();
    TPwdBase* base = GetBase();
    const TPwdBase* from = source.GetBase();
    if (index > kBuiltInIconCount && base != nullptr && from != nullptr && from != base) {
        const int k = index - kBuiltInIconCount - 1;
        // An icon number beyond the other database's icons names nothing there.
        int position = -1;
        if (k < from->Icons().GetCount()) {
            position = base->Icons().IndexOfGuid(from->Icons().GetIcon(k).Guid);
            if (position < 0 && base->HasRights("A")) position = base->Icons().CopyIcon(from->Icons(), k);
        }
        index = position >= 0 ? kBuiltInIconCount + 1 + position : 0;
    }
    SetIconIndex(index);
}

void TPwdItem::Assign(const TPwdItem& source) {
    CheckCanModify();
    Flags = source.Flags;
    AssignIcon(source);
}

// --- moving

TPwdItem* TPwdItem::MoveTo(TPwdItem* target) {
    // Everything that could refuse the move is checked before the tree changes.
    TPwdBase* base = GetBase();
    TPwdFolder* folder = AsFolder(target);
    const TPwdItem* top = folder;
    while (top != nullptr && top->GetParentFolder() != nullptr) top = top->GetParentFolder();
    if (base == nullptr || folder == nullptr || top != base) throw Exception(res::pwdbase::sMoveTargetNotFolder);
    TPwdFolder* oldParent = GetParentFolder();
    if (this == base) throw Exception(res::pwdbase::sMoveIntoOwnSubtree);
    if (oldParent == nullptr) throw Exception(res::pwdbase::sMoveTargetNotFolder);  // not in the tree
    if (folder == oldParent) return this;
    if (const TPwdFolder* self = AsFolder(this)) {
        for (const TPwdItem* up = folder; up != nullptr; up = up->GetParentFolder())
            if (up == this) throw Exception(res::pwdbase::sMoveIntoOwnSubtree);
        if (folder->Depth() + 1 + SubtreeHeight(*self) > kMaxFolderDepth)
            throw Exception(res::pwdbase::sFoldersTooDeep);
    }
    CheckSubtreeDeletable(*this);
    folder->CheckRights("I");

    const TGuid group = NewGuid();
    // The names the folders show: the database's display name where it has one.
    const std::string oldParentName = oldParent->GetName();

    auto moveOne = [&](auto& self, TPwdItem* item, TPwdFolder* dest) -> TPwdItem* {
        item->CheckRights("D");
        folder->CheckRights("I");
        TPwdItem* copy = nullptr;
        {
            TPwdBase::TUpdateScope quiet(base);
            copy = dest->GetItems().AddItem(item->ItemType(), true, &item->Guid());
            copy->SetGuid(item->Guid());
            copy->Assign(*item);
            // The copy is the same item and keeps its own rights: the log does not carry rights,
            // so a copy that dropped them on a replayed move would differ from the others for
            // good, and a move would lift a restriction.
            if (item->m_permissions != nullptr) {
                copy->m_permissions = std::make_unique<TPwdPermissionsList>(base);
                copy->m_permissions->Assign(*item->m_permissions);
            }
            if (item->ItemType() == itPassword) {
                // The copy is the same record, so its attachments stay the same attachments: other
                // copies of the database name them by GUID in their later changes. They stay unique,
                // since the original goes with the move.
                static_cast<TPwdPassword*>(copy)->KeepAttachmentGuids(*static_cast<TPwdPassword*>(item));
            }
            TPwdFolder* source = AsFolder(item);
            TPwdFolder* copied = AsFolder(copy);
            if (item == this && source != nullptr && copied != nullptr) {
                // The moved folder's records keep their fields: the copy takes the layout along when
                // its new parent's differs, and only then.
                if (copied->HasOwnFields()) {
                    copied->DropOwnFieldsIfInherited();
                } else {
                    TPwdFieldsList* had = source->GetFields();
                    TPwdFieldsList* has = copied->GetFields();
                    if (had != nullptr && had != has && (has == nullptr || !has->SameLayout(*had))) {
                        copied->ResetFields(0);
                        copied->OwnFields()->Assign(*had);
                    }
                }
            }
        }
        base->SetModified(true);

        if (TPwdFolder* source = AsFolder(item)) {
            // Children go in list order; the emptied slots are dropped at the end, so that a large
            // folder does not shift its list once per child.
            TPwdItemsList& children = source->GetItems();
            auto* copied = static_cast<TPwdFolder*>(copy);
            children.m_clearing = true;
            try {
                for (std::size_t i = 0; i < children.m_items.size(); ++i) {
                    TPwdItem* child = children.m_items[i];
                    if (child == nullptr) continue;
                    self(self, child, copied);
                    children.m_items[i] = nullptr;
                }
            } catch (...) {
                children.m_clearing = false;
                std::erase(children.m_items, nullptr);
                throw;
            }
            children.m_clearing = false;
            children.m_items.clear();
        }

        base->UndoList().AddSnapshot(caDelete, *item, group);
        base->UndoList().AddSnapshot(caInsert, *copy, group);
        if (item == this) LogMove(*base, *item, *copy, oldParentName, *folder);
        // The move's entry is a group of its own, and taking its name gave a folder below one: the
        // copy, in browse, must not carry either on into its next change.
        copy->SetChangeGroup(TGuid{});
        {
            TPwdBase::TUpdateScope quiet(base);
            item->Free();
        }
        return copy;
    };
    return moveOne(moveOne, this, folder);
}

// --- stream

void TPwdItem::WriteItemHeader(TCryptStream& stream) {
    stream.WriteByte(m_itemType, true);
    detail::WriteGuid(stream, m_guid);
    stream.WriteInt32(m_iconIndex);
    stream.WriteByte(InheritsPermissions() ? 1 : 0);
    if (!InheritsPermissions()) m_permissions->WriteTo(stream);
    detail::WriteBlockEnd(stream, BlockIndex);
}

void TPwdItem::ReadItemHeader(TCryptStream& stream) {
    TPwdBase* base = GetBase();
    // The GUID, the icon and the inherit flag in one read rather than three: a large open reads
    // one header per record.
    std::uint8_t head[16 + 4 + 1];
    stream.ReadData(head, sizeof head);
    std::memcpy(m_guid.Bytes, head, 16);
    m_iconIndex = static_cast<std::int32_t>(detail::LoadLittle32(head + 16));
    if (head[20] != 0) {
        m_permissions.reset();
    } else {
        m_permissions = std::make_unique<TPwdPermissionsList>(base);
        m_permissions->ReadFrom(stream);
    }
    detail::ReadBlockEnd(stream, BlockIndex, base == nullptr || base->HasVersion(23001));
}

void TPwdItem::WriteTo(TCryptStream& stream) {
    WriteItemHeader(stream);
}

void TPwdItem::ReadFrom(TCryptStream& stream) {
    ReadItemHeader(stream);
}

// =============================================================================================
// TPwdFolder

TPwdFolder::TPwdFolder(TPwdItemsList* list)
    : TPwdItem(list), m_items(std::make_unique<TPwdItemsList>(list != nullptr ? list->Base() : nullptr, this, false)) {
    m_itemType = itFolder;
}

TPwdFolder::~TPwdFolder() {
    // Children first: their records may still reach the layout they inherit from this folder.
    m_items.reset();
    m_fields.reset();
}

void TPwdFolder::ReleaseContent() {
    if (m_items != nullptr && m_items->Count() > 0)
        m_items = std::make_unique<TPwdItemsList>(m_items->Base(), this, false);
    m_fields.reset();
}

void TPwdFolder::DeleteChildren() {
    if (m_owner != nullptr && !Loading()) EnsureChangeGroup();
    m_items->Clear();
}

void TPwdFolder::LogItemChange(int action) {
    TPwdItem::LogItemChange(action);
    if (!ShouldLogChanges()) return;
    const bool insert = action == caInsert;
    TPwdBaseChangeRec* entry = GetBase()->AddChange(this, static_cast<std::uint8_t>(action), fcFolderName,
                                                    insert ? std::string() : m_name, insert ? m_name : std::string());
    // The log does not carry rights, yet a merge may have to make a deleted folder again from the
    // log alone (something another copy put into it stays): its delete keeps its rights for that.
    if (action == caDelete && entry != nullptr) entry->ReservedText1 = RightsLogText(m_permissions.get());
}

std::string TPwdFolder::GetName() const {
    return m_name;
}

void TPwdFolder::SetName(const std::string& name) {
    if (name == m_name) return;
    TPwdBase* base = GetBase();
    if (m_owner != nullptr && !Loading()) {
        CheckCanModify();
        for (const TPwdItem* sibling : *m_owner) {
            const TPwdFolder* other = AsFolder(sibling);
            if (other != nullptr && other != this && other->m_name == name)
                throw Exception(Format(res::pwdbase::sDuplicateFolderName, name));
        }
    }
    if (base != nullptr) base->AddChange(this, caUpdate, fcFolderName, m_name, name);
    m_name = name;
    if (base != nullptr) base->SetModified(true);
    EnsureChangeGroup();
}

std::string TPwdFolder::MakeUniqueName(const std::string& name) const {
    if (m_owner == nullptr) return name;
    std::unordered_set<std::string_view> taken;
    for (const TPwdItem* sibling : *m_owner) {
        const TPwdFolder* other = AsFolder(sibling);
        if (other != nullptr && other != this) taken.insert(other->m_name);
    }
    if (!taken.contains(name)) return name;
    for (int number = 2;; ++number) {
        std::string candidate = Format("%s (%d)", name, number);
        if (!taken.contains(candidate)) return candidate;
    }
}

void TPwdFolder::Assign(const TPwdItem& source) {
    TPwdItem::Assign(source);
    const TPwdFolder* from = AsFolder(&source);
    if (from == nullptr) return;
    TPwdBase* base = GetBase();
    const bool snapshot = base != nullptr && m_owner == &base->UndoList();
    SetName(snapshot ? from->m_name : MakeUniqueName(from->m_name));
    if (from->m_fields != nullptr) {
        ResetFields(0);
        m_fields->Assign(*from->m_fields);
    }
}

TPwdFieldsList* TPwdFolder::GetFields() const {
    for (const TPwdFolder* folder = this; folder != nullptr; folder = folder->GetParentFolder())
        if (folder->m_fields != nullptr) return folder->m_fields.get();
    return nullptr;
}

void TPwdFolder::ResetFields(int mode) {
    if (m_fields != nullptr)
        m_fields->ClearAll();
    else
        m_fields = std::make_unique<TPwdFieldsList>(this);
    if (mode == 1) {
        m_fields->FillDefault();
    } else if (mode == 2) {
        const TPwdFolder* parent = GetParentFolder();
        const TPwdFieldsList* inherited = parent != nullptr ? parent->GetFields() : nullptr;
        if (inherited != nullptr) {
            m_fields->Assign(*inherited);
            // Marked as not yet matched: the merge deletes the copies it does not claim.
            for (int i = 0; i < m_fields->Count(); ++i) {
                TPwdField* field = m_fields->GetField(i);
                field->SetIdRaw(-field->Id() - 2);
            }
        }
    }
}

bool TPwdFolder::DropOwnFieldsIfInherited() {
    if (m_owner == nullptr || m_fields == nullptr) return false;
    const TPwdFolder* parent = GetParentFolder();
    const TPwdFieldsList* inherited = parent != nullptr ? parent->GetFields() : nullptr;
    if (inherited == nullptr || !m_fields->SameLayout(*inherited)) return false;
    m_fields.reset();
    return true;
}

void TPwdFolder::BeginFieldsUpdate(TPwdItem* item) {
    if (TPwdFolder* parent = item != nullptr ? item->GetParentFolder() : nullptr) parent->m_fieldsUpdating = 1;
}

void TPwdFolder::EndFieldsUpdate(TPwdItem* item) {
    if (TPwdFolder* parent = item != nullptr ? item->GetParentFolder() : nullptr) parent->m_fieldsUpdating = 0;
}

TPwdItem* TPwdFolder::FindFolder(const TGuid& guid, bool recursive) {
    if (m_guid == guid) return this;
    for (TPwdItem* item : *m_items) {
        if (item == nullptr) continue;
        if (item->Guid() == guid) return item;
        if (recursive) {
            if (TPwdFolder* sub = AsFolder(item)) {
                if (TPwdItem* found = sub->FindFolder(guid, true)) return found;
            }
        }
    }
    return nullptr;
}

int TPwdFolder::Depth() const {
    int depth = 0;
    for (const TPwdFolder* parent = GetParentFolder(); parent != nullptr; parent = parent->GetParentFolder()) ++depth;
    return depth;
}

// --- sort settings

void TPwdFolder::SetSortField(std::int32_t fieldId) {
    m_activeSortId = HasRights("U") ? &m_storedSortFieldId : &m_transientSortFieldId;
    const TPwdFieldsList* fields = GetFields();
    const TPwdField* field = fields != nullptr ? fields->FindById(fieldId) : nullptr;
    const bool chosen = field != nullptr;
    if (field == nullptr && fields != nullptr) field = fields->GetVisibleField(0);
    m_sortFieldIndex = field != nullptr ? field->Index() : -1;
    const std::int32_t id = field != nullptr ? field->Id() : -1;
    if (id == *m_activeSortId) return;
    *m_activeSortId = id;
    // Only a field the caller chose is a change of the folder: falling back to the first visible
    // field happens whenever a folder without a sort field is shown, and showing it must not
    // leave the database modified.
    TPwdBase* base = GetBase();
    if (chosen && m_activeSortId == &m_storedSortFieldId && base != nullptr &&
        (base->Options() & optKeepSortOrder) != 0)
        base->SetModified(true);
}

void TPwdFolder::SetSortDescending(bool descending) {
    m_activeDescending = HasRights("U") ? &m_storedDescending : &m_transientDescending;
    const std::uint8_t value = descending ? 1 : 0;
    if (value == *m_activeDescending) return;
    *m_activeDescending = value;
    TPwdBase* base = GetBase();
    if (m_activeDescending == &m_storedDescending && base != nullptr && (base->Options() & optKeepSortOrder) != 0)
        base->SetModified(true);
}

bool TPwdFolder::GetSortDescending() {
    if (m_activeDescending == nullptr) SetSortDescending(m_storedDescending != 0);
    return *m_activeDescending != 0;
}

std::int32_t TPwdFolder::GetSortFieldId() const {
    if (m_activeSortId != nullptr) return *m_activeSortId;
    return HasRights("U") ? m_storedSortFieldId : m_transientSortFieldId;
}

// --- search

void TPwdFolder::Search(std::string_view text, const TPwdSearchOptions& options, TPwdItemsList& results) {
    if (text.empty()) throw Exception(res::pwdbase::sEmptySearchText);
    results.Clear();
    results.SetTakesNewRecords(false);
    TPwdBase* base = GetBase();
    // A view follows one database: leaving the previous one's registry keeps it from reaching
    // this list after the list is gone.
    if (results.RegisteredWith != nullptr && results.RegisteredWith != base)
        results.RegisteredWith->UnregisterView(&results);
    if (base != nullptr) base->RegisterView(&results);

    std::vector<TPwdItem*> found;
    TSearchRun run(text, options);
    run.Visit(*this, found);
    SortSearchResults(found);
    for (TPwdItem* item : found) results.Add(item);
}

std::string GetItemPath(const TPwdFolder* folder) {
    std::vector<const TPwdFolder*> chain;
    for (const TPwdFolder* f = folder; f != nullptr && f->GetParentFolder() != nullptr; f = f->GetParentFolder())
        chain.push_back(f);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty()) path += '\\';
        path += (*it)->GetName();
    }
    return path;
}

// --- stream

void TPwdFolder::WriteTo(TCryptStream& stream) {
    WriteItemHeader(stream);
    stream.WriteString(m_name);
    stream.WriteByte(m_fields != nullptr ? 1 : 0, true);
    if (m_fields != nullptr) m_fields->WriteTo(stream);
    WriteFolderTail(stream);
}

void TPwdFolder::ReadFrom(TCryptStream& stream) {
    ReadItemHeader(stream);
    m_name = stream.ReadString();
    if (stream.ReadByte(true) != 0) {
        ResetFields(0);
        m_fields->ReadFrom(stream);
    } else {
        m_fields.reset();
    }
    ReadFolderTail(stream);
}

void TPwdFolder::WriteFolderTail(TCryptStream& stream) {
    stream.WriteInt32(m_storedSortFieldId);
    stream.WriteByte(m_storedDescending);
    detail::WriteBlockEnd(stream, FolderBlockIndex);
    m_items->WriteTo(stream);
}

void TPwdFolder::ReadFolderTail(TCryptStream& stream) {
    const TPwdBase* base = GetBase();
    const std::int32_t sortId = stream.ReadInt32();
    const std::uint8_t descending = stream.ReadByte();
    detail::ReadBlockEnd(stream, FolderBlockIndex, base == nullptr || base->HasVersion(23001));
    const bool keep = base != nullptr && (base->Options() & optKeepSortOrder) != 0;
    m_storedSortFieldId = keep ? sortId : -1;
    m_storedDescending = keep ? descending : 0;
    m_items->ReadFrom(stream);
}

// =============================================================================================
// TPwdItemsList

TPwdItemsList::TPwdItemsList(TPwdBase* base, TPwdFolder* folder, bool isView)
    : m_base(base), m_folder(folder), m_isView(isView ? 1 : 0) {}

TPwdItemsList::~TPwdItemsList() {
    if (RegisteredWith != nullptr) RegisteredWith->UnregisterView(this);
    if (IsView())
        m_items.clear();
    else
        DestroyItems();
}

int TPwdItemsList::IndexOf(const TPwdItem* item) const {
    const auto it = std::find(m_items.begin(), m_items.end(), item);
    return it == m_items.end() ? -1 : static_cast<int>(it - m_items.begin());
}

int TPwdItemsList::IndexOfGuid(const TGuid& guid) const {
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i] != nullptr && m_items[i]->Guid() == guid) return static_cast<int>(i);
    return -1;
}

TPwdItem* TPwdItemsList::AddItem(std::uint8_t itemType, bool loading, const TGuid* guid) {
    if (m_folder != nullptr) m_folder->CheckRights("I");
    std::unique_ptr<TPwdItem> item;
    switch (itemType) {
        case itFolder:
            // Deeper trees could not be read back (and would exhaust the stack on the way).
            if (m_folder != nullptr && m_folder->Depth() + 1 > kMaxFolderDepth)
                throw Exception(res::pwdbase::sFoldersTooDeep);
            item = std::make_unique<TPwdFolder>(this);
            break;
        case itPassword:
            item = std::make_unique<TPwdPassword>(this);
            break;
        default:
            throw Exception(res::pwdbase::sUnknownItemType);
    }
    return Append(std::move(item), itemType, loading, guid);
}

TPwdItem* TPwdItemsList::Append(std::unique_ptr<TPwdItem> item, std::uint8_t itemType, bool loading,
                                const TGuid* guid) {
    item->m_itemType = itemType;
    if (guid != nullptr) item->m_guid = *guid;
    if (!loading) {
        if (guid == nullptr) item->m_guid = NewGuid();
        item->m_editState = esNew;
    }
    m_items.push_back(item.get());
    TPwdItem* added = item.release();
    // Snapshots and view entries are not records of the tree: only a folder's list announces.
    if (itemType == itPassword && m_folder != nullptr && m_base != nullptr) m_base->NotifyItemAdded(added);
    return added;
}

void TPwdItemsList::Add(TPwdItem* item) {
    m_items.push_back(item);
}

void TPwdItemsList::Remove(TPwdItem* item) {
    std::erase(m_items, item);
}

void TPwdItemsList::Delete(int index) {
    if (index < 0 || index >= Count()) throw Exception(Format(res::pwdbase::sListIndexOutOfBounds, index));
    if (m_folder != nullptr) m_folder->CheckRights("D");
    if (IsView())
        m_items.erase(m_items.begin() + index);
    else
        m_items[static_cast<std::size_t>(index)]->Free();
}

void TPwdItemsList::Clear() {
    if (IsView()) {
        m_items.clear();
        return;
    }
    if (m_items.empty()) return;
    const bool loading = IsLoading(m_base);
    if (!loading && t_checkedDeletions == 0) {
        for (const TPwdItem* item : m_items)
            if (item != nullptr) CheckSubtreeDeletable(*item);
    }
    TCheckedDeletionScope checked;
    // Each item leaves its slot empty; the list is compacted once at the end.
    m_clearing = true;
    try {
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            TPwdItem* item = m_items[i];
            if (item == nullptr) continue;
            if (m_folder != nullptr && !loading) item->SetChangeGroup(m_folder->ChangeGroup());
            m_items[i] = nullptr;
            try {
                item->Free();
            } catch (...) {
                m_items[i] = item;
                throw;
            }
        }
    } catch (...) {
        m_clearing = false;
        std::erase(m_items, nullptr);
        throw;
    }
    m_clearing = false;
    m_items.clear();
}

void TPwdItemsList::Extract(TPwdItem* item) {
    // During Clear and moves the caller has emptied the slot already.
    if (m_clearing) return;
    const auto it = std::find(m_items.begin(), m_items.end(), item);
    if (it != m_items.end()) m_items.erase(it);
}

void TPwdItemsList::DestroyItems() {
    std::vector<TPwdItem*> items;
    items.swap(m_items);
    if (IsView()) return;
    for (TPwdItem* item : items) {
        if (item == nullptr) continue;
        if (m_base != nullptr) m_base->NotifyItemRemoved(item);
        delete item;
    }
    // Every record read into the tree is gone now, and each has wiped its values.
    m_recordBlocks.reset();
}

TBlockArena& TPwdItemsList::BlocksForReading() {
    if (m_recordBlocks == nullptr) m_recordBlocks = std::make_unique<TBlockArena>();
    return *m_recordBlocks;
}

void TPwdItemsList::SortBy(std::int32_t fieldId, bool descending, TPwdFolder* folder) {
    std::int32_t fieldIndex = -1;
    bool reverse = false;
    if (folder != nullptr) {
        folder->SetSortField(fieldId);
        folder->SetSortDescending(descending);
        fieldIndex = folder->SortFieldIndex();
        if (fieldIndex == -1) return;
        reverse = folder->GetSortDescending();
    }

    // Each key is computed once. Text keys are upper-cased into one wiped block, so that comparing
    // their bytes is CompareTextNoCase; records compare as numbers where their field is a number.
    struct TKey {
        TPwdItem* Item;
        int Rank;  // 0 folder, 1 record by number, 2 record by text
        double Number;
        std::size_t At;
        std::size_t Length;
    };
    SecureBytes texts;
    SecureBytes scratch;
    std::vector<TKey> keys;
    keys.reserve(m_items.size());
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        // A sorted list visits its items out of allocation order: ask for them ahead of use.
        if (i + 16 < m_items.size()) __builtin_prefetch(m_items[i + 16]);
        if (i + 8 < m_items.size() && m_items[i + 8]->ItemType() == itPassword) {
            auto* ahead = static_cast<TPwdPassword*>(m_items[i + 8]);
            __builtin_prefetch(ahead->Values().data());
            __builtin_prefetch(ahead->Offsets().data());
        }
        TPwdItem* item = m_items[i];
        TKey key{item, 2, 0, texts.size(), 0};
        if (TPwdFolder* sub = AsFolder(item)) {
            key.Rank = 0;
            AppendUpper(texts, sub->GetName());
        } else if (folder == nullptr) {
            AppendUpper(texts, GuidToString(item->Guid()));  // upper case already: bytes unchanged
        } else if (item->ItemType() == itPassword) {
            auto* record = static_cast<TPwdPassword*>(item);
            TPwdFieldsList* fields = record->GetFields();
            TPwdField* field =
                fields != nullptr && fieldIndex < fields->Count() ? fields->GetField(fieldIndex) : nullptr;
            if (field != nullptr) {
                TUnrestrictedReadScope unrestricted(*field);
                std::string_view text;
                switch (field->FieldType()) {
                    case ftDateTime:
                    case ftFloat:
                        key.Rank = 1;
                        key.Number = field->GetAsFloat();
                        break;
                    case ftInteger:
                        key.Rank = 1;
                        key.Number = field->GetAsInteger();
                        break;
                    case ftText:
                        if (ReadTextValue(*record, *field, scratch, text)) {
                            AppendUpper(texts, text);
                            break;
                        }
                        [[fallthrough]];
                    default:
                        AppendUpper(texts, field->GetText().View());
                        break;
                }
            }
        }
        key.Length = texts.size() - key.At;
        keys.push_back(key);
    }
    const std::uint8_t* base = texts.data();
    auto compare = [base](const TKey& a, const TKey& b) {
        if (a.Rank != b.Rank) return a.Rank < b.Rank ? -1 : 1;
        if (a.Rank == 1) return CompareNumbers(a.Number, b.Number);
        return CompareBytes(std::string_view(reinterpret_cast<const char*>(base) + a.At, a.Length),
                            std::string_view(reinterpret_cast<const char*>(base) + b.At, b.Length));
    };
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const TKey& a, const TKey& b) { return reverse ? compare(b, a) < 0 : compare(a, b) < 0; });
    for (std::size_t i = 0; i < keys.size(); ++i) m_items[i] = keys[i].Item;
}

void TPwdItemsList::WriteTo(TCryptStream& stream) {
    stream.WriteInt32(Count(), true);
    for (TPwdItem* item : m_items) item->WriteTo(stream);
    detail::WriteBlockEnd(stream, BlockIndex);
}

void TPwdItemsList::ReadFrom(TCryptStream& stream) {
    const std::int32_t count = detail::ReadCount(stream, true);
    // A large open is mostly records: each is made in room of the database's blocks, with its
    // value buffer and offsets, rather than in three heap blocks of its own.
    TBlockArena* blocks = m_base != nullptr && m_folder != nullptr ? &m_base->GetItems().BlocksForReading() : nullptr;
    const TPwdFieldsList* fields = m_folder != nullptr ? m_folder->GetFields() : nullptr;
    const std::size_t perRecord =
        sizeof(TPwdPassword) + alignof(TPwdPassword) +
        sizeof(std::int32_t) * static_cast<std::size_t>(fields != nullptr ? fields->Count() : 0);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint8_t type = stream.ReadByte(true);
        if (type != itPassword || blocks == nullptr) {
            AddItem(type, true)->ReadFrom(stream);
            continue;
        }
        // What the rest of the list can still take: its records, and their values, which are no
        // more than the bytes left in the stream. A forged count takes no room beyond that.
        const std::int64_t left = std::max<std::int64_t>(stream.MainLength() - stream.Total(), 0);
        blocks->Expect(static_cast<std::size_t>(count - i) * perRecord + static_cast<std::size_t>(left));
        void* room = blocks->Take(sizeof(TPwdPassword), alignof(TPwdPassword));
        std::unique_ptr<TPwdItem> record(new (room) TPwdPassword(this));
        record->m_inBlock = true;
        auto* added = static_cast<TPwdPassword*>(Append(std::move(record), itPassword, true, nullptr));
        added->ReadFrom(stream, blocks);
    }
    detail::ReadBlockEnd(stream, BlockIndex, m_base == nullptr || m_base->HasVersion(40001));
}

// =============================================================================================
// TPwdUndoList

TPwdUndoList::TPwdUndoList(TPwdBase* base) : TPwdItemsList(base, nullptr, false) {}

TPwdItem* TPwdUndoList::AddSnapshot(std::uint8_t action, const TPwdItem& item, const TGuid& group) {
    TPwdBase::TUpdateScope quiet(m_base);
    // The database object is a folder (item type 1): its snapshot is a plain folder.
    TPwdItem* snapshot = AddItem(item.ItemType(), true, &item.Guid());
    try {
        snapshot->Assign(item);
    } catch (...) {
        DropLatest();
        throw;
    }
    snapshot->UndoAction = action;
    const TPwdFolder* parent = item.GetParentFolder();
    snapshot->UndoParentGuid = parent != nullptr ? parent->Guid() : TGuid{};
    snapshot->m_changeGroup = group;
    snapshot->m_guid = item.Guid();
    snapshot->m_editState = esBrowse;
    return snapshot;
}

void TPwdUndoList::DropLatest() {
    if (!m_items.empty()) Delete(Count() - 1);
}

void TPwdUndoList::Delete(int index) {
    TPwdBase::TUpdateScope quiet(m_base);
    TPwdItemsList::Delete(index);
}

void TPwdUndoList::Clear() {
    TPwdBase::TUpdateScope quiet(m_base);
    TPwdItemsList::Clear();
}

}  // namespace qv
