#pragma once

// File attachments of records: the attachment, a record's list of them, and the database-wide
// list of every attachment whose data sits in the archive at the end of the database file.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Guid.h"
#include "base/Stream.h"

namespace qv {

class TCryptStream;
class TPwdBase;
class TPwdFilesList;
class TPwdPassword;

/// The folder of this process for attachment data not yet saved: created on first use, mode 0700.
std::string AttachTempFolder();

/// A file holding an attachment's container while its data is not yet in the database file;
/// attachments of one database may share it. The file goes with the last reference.
class TPwdTempFile {
public:
    std::string FileName;
    int RefCount = 1;
};

class TPwdFileAttach {
public:
    explicit TPwdFileAttach(TPwdFilesList* owner);
    /// Leaves its list and the archive and releases its temporary file.
    ~TPwdFileAttach();

    TPwdFileAttach(const TPwdFileAttach&) = delete;
    TPwdFileAttach& operator=(const TPwdFileAttach&) = delete;

    std::int32_t Size = 0;
    std::int32_t StoredSize = 0;
    std::int32_t RecordStoredSize = 0;
    std::string Info;
    std::string Name;
    TGuid Guid{};
    std::int32_t Offset = 0;
    std::int32_t HeaderLength = 0;
    std::uint16_t SharedCount = 0;
    std::int32_t NewOffset = 0;
    std::int32_t NewHeaderLength = 0;
    std::uint16_t NewSharedCount = 0;
    bool HeaderLoaded = false;
    bool Changed = false;
    std::int32_t HeaderValue1 = 0;
    std::array<std::uint8_t, 8> HeaderValue2{};
    std::array<std::uint8_t, 8> HeaderValue3{};
    std::int32_t BlockIndex = 0;

    TPwdFilesList* Owner() const { return m_owner; }
    TPwdTempFile* TempFile() const { return m_tempFile; }

    /// Copies another attachment (same database: shares its stored data; another database's
    /// is read and enciphered anew for this one).
    void Assign(const TPwdFileAttach& source, bool forceLog);
    /// The container, positioned at the data; needs right S on the record.
    std::unique_ptr<TCryptStream> OpenContent();
    /// Stores size bytes of source as the new data, in a temporary file; needs right L.
    void SetContent(TStream& source, std::int64_t size);
    /// Copies the container out of the current file into a temporary file.
    void ExtractToTempFile();
    void LoadHeader();
    void SetChanged(bool changed);
    void ReleaseTempFile();

    /// The description that travels with the record.
    void ReadFrom(TCryptStream& stream);
    void WriteTo(TCryptStream& stream);

private:
    friend class TPwdFilesList;
    friend class TPwdFilesArchive;
    /// Writes its container into the archive being saved.
    void WriteContainer(TStream& stream);
    void WriteHeader(TCryptStream& stream);
    void ReadHeader(TCryptStream& stream);
    /// There is data to read: a temporary file or a place in the current file.
    bool HasData() const;

    TPwdFilesList* m_owner;
    TPwdTempFile* m_tempFile = nullptr;
};

/// A record's attachments (owning), or the archive's list of every attachment (not owning).
class TPwdFilesList {
public:
    TPwdFilesList(TPwdBase* base, TPwdPassword* record);
    virtual ~TPwdFilesList();

    TPwdFilesList(const TPwdFilesList&) = delete;
    TPwdFilesList& operator=(const TPwdFilesList&) = delete;

    TPwdBase* Base() const { return m_base; }
    TPwdPassword* Record() const { return m_record; }
    std::int32_t BlockIndex = 0;

    int Count() const { return static_cast<int>(m_items.size()); }
    TPwdFileAttach* GetItem(int index) const { return m_items[static_cast<std::size_t>(index)]; }
    int IndexOf(const TPwdFileAttach* attach) const;
    int IndexOfGuid(const TGuid& guid) const;

    /// A new attachment, with a new GUID unless the database is loading or newGuid is false.
    TPwdFileAttach* Add(bool newGuid);
    /// A record's list needs right L and logs the removal; other lists only drop the entry.
    void Delete(int index);
    void Clear();
    void Assign(const TPwdFilesList& source, bool keepGuids);

    /// count -1 reads the count first.
    void ReadFrom(TCryptStream& stream, std::int32_t count);
    void WriteTo(TCryptStream& stream);

protected:
    friend class TPwdFileAttach;
    bool OwnsItems() const { return m_record != nullptr; }
    /// Drops the entry without freeing it.
    void Remove(const TPwdFileAttach* attach);
    /// The record sits in a folder of the database, so its attachments belong to the archive.
    bool InArchive() const;

    TPwdBase* m_base;
    TPwdPassword* m_record;
    std::vector<TPwdFileAttach*> m_items;
};

/// Every attachment of the records in the database's folders, and the state of the archive.
class TPwdFilesArchive final : public TPwdFilesList {
public:
    explicit TPwdFilesArchive(TPwdBase* base) : TPwdFilesList(base, nullptr) {}

    bool HasArchive = false;
    std::int64_t ArchiveStart = 0;
    std::int64_t NewArchiveStart = 0;
    bool Changed = false;
    bool Reencrypt = false;

    /// Ignored while the database's update depth is above zero; true marks the database modified.
    void MarkChanged(bool changed);
    /// Ignored while the database's update depth is above zero.
    void MarkReencrypt();

    /// The attachments in ascending order of their GUID bytes; equal GUIDs keep their list order.
    std::vector<TPwdFileAttach*> SortedByGuid() const;

    /// Where the archive of the database file in stream begins by its trailer, or -1 when the
    /// end of stream is no trailer; the position of stream is kept. Nothing is checked beyond
    /// the marker: the answer only bounds how far the database's reader may read ahead.
    static std::int64_t PeekStart(TStream& stream);
    /// Reads the trailer and the index at the end of stream (the database file just loaded).
    /// On failure no attachment keeps a place in the file and a save of them is refused.
    void ReadIndex(TStream& stream);
    /// Writes the archive at the position of stream: containers, index and trailer.
    void WriteTo(TStream& stream);
    /// The file written last is the current one now; newSource holds it open.
    void AfterSave(std::shared_ptr<const TFileStream> newSource);
    /// Forgets the current file (the database closed or reads another one).
    void Reset();

    /// Holds file open as the one whose archive the attachments' offsets point into (the version
    /// that was read), so that they stay readable whatever another program renames over its name.
    void SetSource(std::shared_ptr<const TFileStream> file) { m_source = std::move(file); }
    /// A reader of that file at its start; raises when the archive has no readable file.
    std::unique_ptr<TStream> OpenSource() const;
    /// The index of the current file could not be read: its attachments cannot be saved.
    bool IndexUnreadable = false;

private:
    friend class TPwdFilesList;
    friend class TPwdFileAttach;
    void Append(TPwdFileAttach* attach) { m_items.push_back(attach); }
    /// The database's file, for messages that name it.
    std::string BaseFileName() const;

    std::shared_ptr<const TFileStream> m_source;
    // The last WriteTo wrote the containers anew (else it copied the archive whole): the new
    // offsets are the ones to keep after the save.
    bool m_wroteAnew = false;
};

}  // namespace qv
