// Attachments: their descriptions in the record's data, the lists that hold them and the
// database-wide list of the archive.

#include "database/PwdAttach.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "base/Exception.h"
#include "base/Format.h"
#include "database/ChangesLog.h"
#include "database/CryptStream.h"
#include "database/PwdDatabase.h"
#include "database/PwdItems.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"
#include "database/PwdStreamHelpers.h"
#include "database/PwdStreams.h"
#include "database/ZlibStreams.h"

namespace qv {

namespace pwd = res::pwdbase;

namespace {

/// The typed blocks of the descriptions came with this format version.
constexpr std::int32_t kAttachBlocksVersion = 40001;

// Six bytes that open the trailer at the end of the file. PeekStart and ReadIndex compare them
// byte for byte, and WriteTo writes them just before the trailer's two 32-bit fields.
constexpr std::uint8_t kArchiveMarker[6] = {0xCE, 0x85, 0x16, 0xAB, 0xC1, 0x75};
// The trailer is the six marker bytes plus two 32-bit fields: the distance from the archive's
// start to the trailer, and the length of the packed index. That makes 6 + 4 + 4 = 14 bytes.
constexpr std::int64_t kTrailerSize = 14;
// Upper bound for every size and offset kept in a 32-bit field. Sizes, stored sizes and offsets
// above it are refused with sAttachmentTooLarge.
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// Writes the value little-endian, least significant byte first. -1 is accepted because the index
// uses it as its end mark: it goes out as four 0xFF bytes.
void PutInt32(TStream& stream, std::int64_t value) {
    // The archive's fields are 32 bits wide: a larger value would be read back as another one.
    if (value < -1 || value > kMax32) throw Exception(pwd::sAttachmentTooLarge);
    // The value passes through int32 first so that -1 keeps its two's-complement bits and becomes
    // 0xFFFFFFFF.
    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    stream.WriteBuffer(bytes, sizeof bytes);
}

// Reads four bytes little-endian, the inverse of PutInt32. For example, bytes 01 00 00 00 give 1
// and FF FF FF FF give -1. A stream that ends early is left for ReadBuffer to report.
std::int32_t GetInt32(TStream& stream) {
    std::uint8_t b[4];
    stream.ReadBuffer(b, sizeof b);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                     (static_cast<std::uint32_t>(b[2]) << 16) |
                                     (static_cast<std::uint32_t>(b[3]) << 24));
}

// Reads two bytes little-endian, as PutUInt16 writes them. This is the width of SharedCount in the
// index, so it holds 0 to 65535.
std::uint16_t GetUInt16(TStream& stream) {
    std::uint8_t b[2];
    stream.ReadBuffer(b, sizeof b);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

void PutUInt16(TStream& stream, std::uint16_t value) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    stream.WriteBuffer(b, sizeof b);
}

// Bytes one attachment header takes in a container. OpenContent skips this much per earlier header
// of a shared container and subtracts SharedCount times it from HeaderLength.
constexpr std::int32_t kHeaderSize = 20;
// CopyData moves at most this many bytes at a time, so its buffer does not grow with the
// attachment.
constexpr std::size_t kChunk = 65536;

/// Copies count bytes from a container (or any stream) in chunks. The buffer holds plain
/// attachment data: it is wiped however the copy ends.
void CopyData(TStream& from, TStream& to, std::int64_t count) {
    // For example, 150000 bytes are copied as 65536, 65536 and then 18928.
    SecureBytes buffer(kChunk);
    while (count > 0) {
        // The last pass is shortened to what is left, so no more than count bytes are ever read
        // from the source.
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(count, kChunk));
        from.ReadBuffer(buffer.data(), n);
        to.WriteBuffer(buffer.data(), n);
        count -= static_cast<std::int64_t>(n);
    }
}

// Path of the private temporary folder. AttachTempFolder sets it under its mutex, and
// RemoveTempFolder uses it at process exit.
std::string g_tempFolder;

// Registered with atexit. rmdir only removes an empty folder, so a folder that still holds
// temporary files stays in place.
void RemoveTempFolder() {
    if (!g_tempFolder.empty()) ::rmdir(g_tempFolder.c_str());
}

/// A new temporary file in the private folder; the caller owns the object.
TPwdTempFile* NewTempFile() {
    // Only the name is chosen here, from MakeTempFileName in the private folder. The object must
    // either go to DropTempFile on failure or be handed to an attachment, which then frees it
    // through ReleaseTempFile.
    auto* file = new TPwdTempFile;
    file->FileName = MakeTempFileName(AttachTempFolder(), "VQTF");
    return file;
}

// For a temporary file that never reached an attachment: it unlinks the file and frees the object
// without looking at RefCount.
void DropTempFile(TPwdTempFile* file) {
    ::unlink(file->FileName.c_str());
    delete file;
}

// True while the database's update depth is above zero. Add then makes no new GUID, because the
// one about to be read will fill it.
bool IsLoadingBase(const TPwdBase* base) {
    return base != nullptr && base->UpdateDepth() > 0;
}

}  // namespace

// Returns the same folder as long as it still exists as a directory (lstat does not follow a link
// there); otherwise it makes a new one.
std::string AttachTempFolder() {
    // Serialises the check and the creation, so two threads neither create two folders nor write
    // g_tempFolder at the same time.
    static std::mutex guard;
    const std::lock_guard<std::mutex> lock(guard);
    struct stat info {};
    // Attachment data must not lie where another local user could plant a file or a link: a
    // folder of this process only, which nobody else may enter.
    if (!g_tempFolder.empty() && ::lstat(g_tempFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return g_tempFolder;
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
    // string that then holds the folder's real name.
    std::string pattern = GetTempDirectory() + "qvattach-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw EStreamError(Format(res::stream::sFileCreateError, pattern, std::system_category().message(errno)));
    ::chmod(pattern.c_str(), 0700);
    // atexit is registered only on the first creation. A folder made again later relies on that
    // same registration, which removes whatever g_tempFolder names at exit.
    if (g_tempFolder.empty()) std::atexit(RemoveTempFolder);
    g_tempFolder = pattern;
    return g_tempFolder;
}

// =============================================================================================
// TPwdFileAttach

TPwdFileAttach::TPwdFileAttach(TPwdFilesList* owner) : m_owner(owner) {}

// The order matters. The attachment first leaves the archive while m_owner still leads to the
// base, then leaves its owner's list, and only then drops its share of the temporary file.
TPwdFileAttach::~TPwdFileAttach() {
    TPwdBase* base = m_owner != nullptr ? m_owner->Base() : nullptr;
    if (base != nullptr) {
        TPwdFilesArchive& archive = base->Archive();
        if (archive.IndexOf(this) >= 0) {
            archive.Remove(this);
            // Only an attachment of the tree changes what the archive must hold; snapshots and
            // copies outside the tree leave it alone.
            archive.MarkChanged(true);
        }
    }
    // Only a list that owns its items gets the pointer removed here. TPwdFilesList::Delete and
    // Clear depend on this, since they delete an attachment without erasing it themselves.
    if (m_owner != nullptr && m_owner->OwnsItems()) m_owner->Remove(this);
    ReleaseTempFile();
}

// Marks the archive only for an attachment of a record in a database. MarkChanged ignores the mark
// during an update, which is why WriteTo also checks each attachment's own Changed flag.
void TPwdFileAttach::SetChanged(bool changed) {
    if (changed && m_owner != nullptr && m_owner->Record() != nullptr && m_owner->Base() != nullptr)
        m_owner->Base()->Archive().MarkChanged(true);
    Changed = changed;
}

// Drops this attachment's share of a temporary file that Assign may have shared. The file is
// unlinked and the object freed only when the count reaches zero. m_tempFile is cleared first, so
// a second call does nothing.
void TPwdFileAttach::ReleaseTempFile() {
    if (m_tempFile == nullptr) return;
    TPwdTempFile* file = m_tempFile;
    m_tempFile = nullptr;
    if (--file->RefCount > 0) return;
    if (!file->FileName.empty()) ::unlink(file->FileName.c_str());
    delete file;
}

// Copies the description and makes the data reachable from this attachment. Within one database it
// shares the temporary file or archive place; from another database it reads the content and
// stores it again.
void TPwdFileAttach::Assign(const TPwdFileAttach& source, bool forceLog) {
    if (&source == this) return;
    TPwdPassword* record = m_owner != nullptr ? m_owner->Record() : nullptr;
    TPwdBase* base = m_owner != nullptr ? m_owner->Base() : nullptr;
    const TPwdBase* sourceBase = source.m_owner != nullptr ? source.m_owner->Base() : nullptr;
    // A change entry with the old and new name is logged when Info differs or forceLog asks for
    // one, and only for an attachment of a record in a database.
    if ((forceLog || Info != source.Info) && record != nullptr && base != nullptr)
        base->AddChange(record, caUpdate, fcAttachment, Name, source.Name, &Guid);
    if (Info != source.Info && record != nullptr && base != nullptr) base->SetModified(true);
    Name = source.Name;
    Size = source.Size;
    StoredSize = source.StoredSize;
    RecordStoredSize = source.RecordStoredSize;
    Info = source.Info;

    // Both attachments belong to one database (or neither to any), so the data can be shared by
    // reference count. The count is raised before ReleaseTempFile, so sharing a file this
    // attachment already holds cannot drop its count to zero.
    if (base == sourceBase) {
        TPwdTempFile* shared = source.m_tempFile;
        if (shared != nullptr) ++shared->RefCount;
        ReleaseTempFile();
        m_tempFile = shared;
        Offset = source.Offset;
        HeaderLength = source.HeaderLength;
        SharedCount = source.SharedCount;
    } else if (source.HasData()) {
        // Another database's data is enciphered under its key: read it and store it for this one.
        auto& from = const_cast<TPwdFileAttach&>(source);
        // The source's header is loaded and copied here, and HeaderLoaded is set first. That keeps
        // SetContent from trying to load a header from this attachment's own data, and it writes
        // the source's header values instead.
        from.LoadHeader();
        HeaderLoaded = true;
        HeaderValue1 = source.HeaderValue1;
        HeaderValue2 = source.HeaderValue2;
        HeaderValue3 = source.HeaderValue3;
        std::unique_ptr<TCryptStream> content = from.OpenContent();
        // The read itself is not counted, because SetContent counts the same bytes as it writes
        // them.
        content->OnProgress = nullptr;
        SetContent(*content, source.Size);
    } else {
        // Nothing to read at the source: no place in this file may stand in for it.
        ReleaseTempFile();
        // With no temporary file and StoredSize and SharedCount at zero, HasData reports no data
        // for this attachment.
        StoredSize = 0;
        Offset = 0;
        SharedCount = 0;
    }

    // Header values already known at the source are taken in every branch, including when there
    // was no data to read.
    if (source.HeaderLoaded) {
        HeaderLoaded = true;
        HeaderValue1 = source.HeaderValue1;
        HeaderValue2 = source.HeaderValue2;
        HeaderValue3 = source.HeaderValue3;
    }
}

// Data lies either in a temporary file or at a place in a readable archive. An attachment in a
// shared container gets no StoredSize from the index, so a nonzero SharedCount counts as data too.
bool TPwdFileAttach::HasData() const {
    if (m_tempFile != nullptr) return true;
    const TPwdBase* base = m_owner != nullptr ? m_owner->Base() : nullptr;
    return base != nullptr && base->Archive().HasArchive && (StoredSize > 0 || SharedCount != 0);
}

// Reads the header in the same order WriteHeader writes it: a 32-bit value, then the two
// fixed-size blocks.
void TPwdFileAttach::ReadHeader(TCryptStream& stream) {
    HeaderValue1 = stream.ReadInt32();
    stream.ReadData(HeaderValue2.data(), HeaderValue2.size());
    stream.ReadData(HeaderValue3.data(), HeaderValue3.size());
    HeaderLoaded = true;
}

// When the header has not been read but data exists, it is loaded first so the stored values are
// written back. Without data, the fields are written as they stand.
void TPwdFileAttach::WriteHeader(TCryptStream& stream) {
    if (!HeaderLoaded && HasData()) LoadHeader();
    stream.WriteInt32(HeaderValue1);
    stream.WriteData(HeaderValue2.data(), HeaderValue2.size());
    stream.WriteData(HeaderValue3.data(), HeaderValue3.size());
}

// Opening the content calls ReadHeader, which sets HeaderLoaded. The returned stream is dropped at
// once, and the work happens inside an update scope of the database.
void TPwdFileAttach::LoadHeader() {
    if (HeaderLoaded) return;
    TPwdBase::TUpdateScope quiet(m_owner != nullptr ? m_owner->Base() : nullptr);
    OpenContent();
}

// Returns a deciphering stream placed at this attachment's first data byte. On the way it skips or
// reads the headers, steps over earlier data in a shared container, and checks the stored length
// against Size.
std::unique_ptr<TCryptStream> TPwdFileAttach::OpenContent() {
    TPwdPassword* record = m_owner != nullptr ? m_owner->Record() : nullptr;
    if (record != nullptr) record->CheckRights("S");
    TPwdBase* base = m_owner != nullptr ? m_owner->Base() : nullptr;
    if (base == nullptr) throw Exception(Format(pwd::sAttachmentNotWritable, Name));
    base->ProgressText = Name;
    std::unique_ptr<TStream> file;
    // Where this container's bytes end: the reader may decipher ahead up to there, never into
    // the attachment after it. A shared container's stored size is not in the index.
    std::int64_t end = -1;
    // A temporary file holds exactly one container, so its whole size is the limit for the reader.
    if (m_tempFile != nullptr) {
        file = std::make_unique<TFileStream>(m_tempFile->FileName, TFileMode::fmOpenRead);
        end = file->Size();
    } else {
        const TPwdFilesArchive& archive = base->Archive();
        // Without a readable index the offset would name another attachment's data.
        if (!archive.HasArchive) throw Exception(Format(pwd::sAttachmentsUnreadable, base->FileName()));
        file = archive.OpenSource();
        // Offsets in the index count from ArchiveStart, not from the start of the file.
        file->SetPosition(archive.ArchiveStart + Offset);
        // For example, ArchiveStart 1000, Offset 200 and StoredSize 500 let the reader decipher up
        // to byte 1700.
        if (SharedCount == 0 && StoredSize > 0) end = archive.ArchiveStart + Offset + StoredSize;
    }
    auto content = std::make_unique<TCryptStream>(std::move(file), base->GetSavedPassword(), std::string(), false);
    content->SetSourceEnd(end);
    // Every container of the archive (and every temporary one) is enciphered under the password
    // the database was opened or last saved with, which is this one: what fails to read is
    // damage, said naming the attachment and its database, never a wrong password.
    const std::string damaged = Format(pwd::sAttachmentDamaged, Name, base->FileName());
    content->SetPasswordKnown(damaged);
    // A shared container starts with one header per attachment in it. With SharedCount 3, the two
    // earlier headers are skipped: 2 * 20 = 40 bytes. SharedCount 0, a container of its own, skips
    // none.
    const std::int64_t earlier = SharedCount == 0 ? 0 : SharedCount - 1;
    content->Skip(earlier * kHeaderSize);
    // A header already known is skipped rather than read again, so values set by Assign or
    // SetContent are not overwritten.
    if (HeaderLoaded) {
        content->Skip(kHeaderSize);
    } else {
        ReadHeader(*content);
    }
    if (SharedCount != 0) {
        // HeaderLength covers all headers plus any filler after them. For example, HeaderLength 70
        // with SharedCount 3 leaves 70 - 60 = 10 bytes to skip; a negative rest means damage.
        const std::int64_t filler = HeaderLength - static_cast<std::int64_t>(SharedCount) * kHeaderSize;
        if (filler < 0) throw Exception(damaged);
        content->Skip(filler);
        // Earlier attachments' data come first, each as a 32-bit length followed by that many
        // bytes. A negative length means damage.
        for (std::int64_t i = 0; i < earlier; ++i) {
            const std::int32_t length = content->ReadInt32();
            if (length < 0) throw Exception(damaged);
            content->Skip(length);
        }
    }
    // The length stored in the container must match Size from the record's description.
    if (content->ReadInt32() != Size) throw Exception(pwd::sIncorrectAttachmentSize);
    // The data ends the part (a container of its own) or is followed by the later attachments
    // of a shared one; any other stored length is damage, and the check of the stream's end
    // when the last byte is read depends on it.
    const std::int64_t after = content->MainLength() - content->Total() - Size;
    if (SharedCount == 0 ? after != 0 : after < 0) throw Exception(damaged);
    // Progress is attached only now, so the header and skipped bytes are not counted. Callers that
    // count elsewhere clear it again.
    content->OnProgress = [base](std::int64_t count) { base->AddProgress(count); };
    return content;
}

// Enciphers size bytes from source into a new temporary file, as one container with its header,
// and makes that file this attachment's data. On any failure the new file is dropped and the old
// data stays.
void TPwdFileAttach::SetContent(TStream& source, std::int64_t size) {
    TPwdPassword* record = m_owner != nullptr ? m_owner->Record() : nullptr;
    if (record != nullptr) record->CheckRights("L");
    TPwdBase* base = m_owner != nullptr ? m_owner->Base() : nullptr;
    if (base == nullptr) throw Exception(Format(pwd::sAttachmentNotWritable, Name));
    // The size must fit the record's 32-bit field; 0 is allowed.
    if (size < 0 || size > kMax32) throw Exception(pwd::sAttachmentTooLarge);
    // The header values are taken from the old data while it is still reachable, before that data
    // is released further down.
    if (!HeaderLoaded && HasData()) LoadHeader();
    TPwdTempFile* temp = NewTempFile();
    std::int64_t stored = 0;
    try {
        TFileStream file(temp->FileName, TFileMode::fmOpenReadWrite);
        {
            // Written with the saved password, the one OpenContent uses to read temporary files.
            TCryptStream content(file, base->GetSavedPassword(), base->GetSavedCipherList(), false);
            content.SetProgressOnWrite(true);
            content.OnProgress = [base](std::int64_t count) { base->AddProgress(count); };
            WriteHeader(content);
            content.WriteInt32(static_cast<std::int32_t>(size));
            CopyData(source, content, size);
            content.Finish();
        }
        // The inner block has closed the crypt stream by now, so the file's size includes
        // everything Finish wrote.
        stored = file.Size();
        if (stored > kMax32) throw Exception(pwd::sAttachmentTooLarge);
    } catch (...) {
        DropTempFile(temp);
        throw;
    }
    // The old data is let go only after the new file is complete.
    ReleaseTempFile();
    m_tempFile = temp;
    // A fresh container holds a single header, so HeaderLength is one kHeaderSize and the
    // attachment is no longer shared.
    HeaderLength = kHeaderSize;
    RecordStoredSize = static_cast<std::int32_t>(stored);
    Size = static_cast<std::int32_t>(size);
    StoredSize = RecordStoredSize;
    SharedCount = 0;
    SetChanged(true);
}

// Gives this attachment a temporary file of its own. A member of a shared container is enciphered
// again, alone, through SetContent. A container of its own is copied byte for byte from the
// archive, still enciphered.
void TPwdFileAttach::ExtractToTempFile() {
    if (m_tempFile != nullptr) return;
    TPwdBase* base = m_owner != nullptr ? m_owner->Base() : nullptr;
    if (base == nullptr) return;
    if (SharedCount != 0) {
        TPwdBase::TUpdateScope quiet(base);
        std::unique_ptr<TCryptStream> content = OpenContent();
        content->OnProgress = nullptr;
        SetContent(*content, Size);
        return;
    }
    // With no stored size the index gave this attachment no place to copy from.
    if (StoredSize <= 0) throw Exception(pwd::sStoredSizeIsZero);
    const TPwdFilesArchive& archive = base->Archive();
    if (!archive.HasArchive) throw Exception(Format(pwd::sAttachmentsUnreadable, base->FileName()));
    TPwdTempFile* temp = NewTempFile();
    try {
        std::unique_ptr<TStream> from = archive.OpenSource();
        from->SetPosition(archive.ArchiveStart + Offset);
        TFileStream to(temp->FileName, TFileMode::fmOpenReadWrite);
        CopyStreamBytes(*from, to, StoredSize);
    } catch (...) {
        DropTempFile(temp);
        throw;
    }
    // The attachment takes the file only after a complete copy.
    m_tempFile = temp;
}

// Writes this attachment's container at the stream's position during a save, and updates
// StoredSize and NewHeaderLength for the new index.
void TPwdFileAttach::WriteContainer(TStream& stream) {
    TPwdBase* base = m_owner != nullptr ? m_owner->Base() : nullptr;
    if (base == nullptr) throw Exception(Format(pwd::sAttachmentNotWritable, Name));
    // A temporary file is already enciphered for this database and is copied as it is, keeping its
    // header layout, unless enciphering again was requested.
    if (m_tempFile != nullptr && !base->Archive().Reencrypt) {
        TFileStream from(m_tempFile->FileName, TFileMode::fmOpenRead);
        CopyStreamBytes(from, stream, StoredSize);
        NewHeaderLength = HeaderLength;
        return;
    }
    std::unique_ptr<TCryptStream> content = OpenContent();
    // The bytes are counted once, as they are written.
    content->OnProgress = nullptr;
    const std::int64_t start = stream.Position();
    {
        // Written under the current password and cipher list, while OpenContent reads under the
        // saved password.
        TCryptStream out(stream, base->GetPassword(), base->CipherList(), false);
        WriteHeader(out);
        out.WriteInt32(Size);
        CopyData(*content, out, Size);
        out.Finish();
    }
    // The container's stored size is how far the writing advanced the stream.
    const std::int64_t stored = stream.Position() - start;
    if (stored > kMax32) throw Exception(pwd::sAttachmentTooLarge);
    StoredSize = static_cast<std::int32_t>(stored);
    // A container written anew holds only this attachment's header.
    NewHeaderLength = kHeaderSize;
}

// Reads the description in the order WriteTo writes it. Places and header data come from the
// archive's index, not from here. Changed is cleared because the description has just been read
// from the file.
void TPwdFileAttach::ReadFrom(TCryptStream& stream) {
    Guid = detail::ReadGuid(stream);
    Size = stream.ReadInt32();
    RecordStoredSize = stream.ReadInt32();
    Name = stream.ReadString();
    Info = stream.ReadString();
    const TPwdBase* base = m_owner != nullptr ? m_owner->Base() : nullptr;
    // The third argument tells ReadBlockEnd whether the file's version has typed blocks. When
    // there is no database to ask, the answer is yes.
    detail::ReadBlockEnd(stream, BlockIndex, base == nullptr || base->HasVersion(kAttachBlocksVersion));
    Changed = false;
}

void TPwdFileAttach::WriteTo(TCryptStream& stream) {
    detail::WriteGuid(stream, Guid);
    stream.WriteInt32(Size);
    stream.WriteInt32(RecordStoredSize);
    stream.WriteString(Name);
    stream.WriteString(Info);
    detail::WriteBlockEnd(stream, BlockIndex);
}

// =============================================================================================
// TPwdFilesList

TPwdFilesList::TPwdFilesList(TPwdBase* base, TPwdPassword* record) : m_base(base), m_record(record) {}

// m_items is emptied before the loop. Each attachment's destructor then calls Remove on an empty
// list instead of erasing from the vector being walked.
TPwdFilesList::~TPwdFilesList() {
    std::vector<TPwdFileAttach*> items;
    items.swap(m_items);
    if (!OwnsItems()) return;
    for (TPwdFileAttach* attach : items) delete attach;
}

int TPwdFilesList::IndexOf(const TPwdFileAttach* attach) const {
    const auto it = std::find(m_items.begin(), m_items.end(), attach);
    return it == m_items.end() ? -1 : static_cast<int>(it - m_items.begin());
}

int TPwdFilesList::IndexOfGuid(const TGuid& guid) const {
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (SameGuid(m_items[i]->Guid, guid)) return static_cast<int>(i);
    }
    return -1;
}

// Only the list of a record placed in a folder of a database belongs to the archive. Snapshots and
// copies outside the tree are not registered.
bool TPwdFilesList::InArchive() const {
    return m_base != nullptr && m_record != nullptr && m_record->GetParentFolder() != nullptr;
}

void TPwdFilesList::Remove(const TPwdFileAttach* attach) {
    const auto it = std::find(m_items.begin(), m_items.end(), attach);
    if (it != m_items.end()) m_items.erase(it);
}

// The attachment enters the list and, for a record in the tree, the archive. unique_ptr frees it
// if either step throws, and ownership passes to the caller's list only after both succeed.
TPwdFileAttach* TPwdFilesList::Add(bool newGuid) {
    auto attach = std::make_unique<TPwdFileAttach>(this);
    // While the database loads, ReadFrom fills in the GUID next, so none is made here.
    if (newGuid && !IsLoadingBase(m_base)) attach->Guid = NewGuid();
    m_items.push_back(attach.get());
    if (InArchive()) m_base->Archive().Append(attach.get());
    return attach.release();
}

// For an owning list, deleting the attachment also takes it out of m_items and the archive through
// its destructor. A non-owning list only drops the pointer.
void TPwdFilesList::Delete(int index) {
    if (index < 0 || index >= Count()) throw Exception(Format(pwd::sListIndexOutOfBounds, index));
    TPwdFileAttach* attach = GetItem(index);
    if (!OwnsItems()) {
        m_items.erase(m_items.begin() + index);
        return;
    }
    // Rights are checked before the change is logged, so a refused deletion leaves no log entry.
    m_record->CheckRights("L");
    if (m_base != nullptr) m_base->AddChange(m_record, caUpdate, fcAttachment, attach->Name, {}, &attach->Guid);
    delete attach;
}

// Each Delete(0) shortens the list, directly or through the destructor. A Delete that throws ends
// the clearing with the rest of the list in place.
void TPwdFilesList::Clear() {
    while (!m_items.empty()) Delete(0);
}

// Replaces the list with copies of the source's attachments. With keepGuids, an update scope is
// open while they are added, Add(true) makes no GUID while the update depth is above zero, and
// each source GUID is copied over.
void TPwdFilesList::Assign(const TPwdFilesList& source, bool keepGuids) {
    if (&source == this) return;
    std::optional<TPwdBase::TUpdateScope> scope;
    if (keepGuids) scope.emplace(m_base);
    Clear();
    for (const TPwdFileAttach* from : source.m_items) {
        TPwdFileAttach* attach = Add(true);
        if (keepGuids) attach->Guid = from->Guid;
        attach->Assign(*from, false);
        // The archive is marked for every copied attachment of a record in a database; MarkChanged
        // itself ignores this during an update.
        if (m_record != nullptr && m_base != nullptr) m_base->Archive().MarkChanged(true);
    }
}

// A count of -1 means the count is read from the stream. Any other negative count means damage.
void TPwdFilesList::ReadFrom(TCryptStream& stream, std::int32_t count) {
    Clear();
    if (count == -1) count = detail::ReadCount(stream);
    if (count < 0) throw Exception(pwd::sDataDamaged);
    // Add(false) leaves the GUID for the attachment's ReadFrom to fill.
    for (std::int32_t i = 0; i < count; ++i) Add(false)->ReadFrom(stream);
    detail::ReadBlockEnd(stream, BlockIndex, m_base == nullptr || m_base->HasVersion(kAttachBlocksVersion));
}

// Writes the count, then each description in list order, then the block end.
void TPwdFilesList::WriteTo(TCryptStream& stream) {
    stream.WriteInt32(Count());
    for (TPwdFileAttach* attach : m_items) attach->WriteTo(stream);
    detail::WriteBlockEnd(stream, BlockIndex);
}

// =============================================================================================
// TPwdFilesArchive

void TPwdFilesArchive::MarkChanged(bool changed) {
    // Ignored without a database and during an update. Marking also sets the database modified;
    // clearing leaves that flag alone.
    if (m_base == nullptr || m_base->UpdateDepth() > 0) return;
    Changed = changed;
    if (changed) m_base->SetModified(true);
}

// Every attachment is marked changed, so the next save writes each container anew under the
// current key.
void TPwdFilesArchive::MarkReencrypt() {
    if (m_base == nullptr || m_base->UpdateDepth() > 0) return;
    Reencrypt = true;
    for (TPwdFileAttach* attach : m_items) attach->SetChanged(true);
}

// Forgets the archive read before. The attachments keep their place fields until ReadIndex sets or
// clears them.
void TPwdFilesArchive::Reset() {
    HasArchive = false;
    ArchiveStart = 0;
    NewArchiveStart = 0;
    Changed = false;
    Reencrypt = false;
    IndexUnreadable = false;
    m_source.reset();
    m_wroteAnew = false;
}

std::string TPwdFilesArchive::BaseFileName() const {
    return m_base != nullptr ? m_base->FileName() : std::string();
}

// Each call returns a new reader object over the same source file.
std::unique_ptr<TStream> TPwdFilesArchive::OpenSource() const {
    if (m_source == nullptr) throw Exception(Format(pwd::sAttachmentsUnreadable, BaseFileName()));
    return std::make_unique<TFileReader>(m_source);
}

// Returns where the archive starts if the stream ends in a valid trailer whose archive does not
// begin before the current position, and -1 otherwise. Stream errors count as no archive, and the
// position is restored in both cases.
std::int64_t TPwdFilesArchive::PeekStart(TStream& stream) {
    const std::int64_t position = stream.Position();
    std::int64_t start = -1;
    try {
        const std::int64_t size = stream.Size();
        // For example, with size 5000, position 3000 and distance 1500, the trailer is at 4986 and
        // the archive starts at 4986 - 1500 = 3486, which is not before 3000.
        if (size >= kTrailerSize && size - kTrailerSize >= position) {
            stream.SetPosition(size - kTrailerSize);
            std::uint8_t marker[6];
            stream.ReadBuffer(marker, sizeof marker);
            const std::int32_t distance = GetInt32(stream);
            if (std::equal(std::begin(marker), std::end(marker), std::begin(kArchiveMarker)) && distance >= 0 &&
                distance <= size - kTrailerSize - position)
                start = size - kTrailerSize - distance;
        }
    } catch (const EStreamError&) {
        start = -1;
    }
    stream.SetPosition(position);
    return start;
}

// Reads the trailer and then the zlib-packed index just before it, and gives every attachment its
// place. Index records are matched to attachments purely by GUID order, so the archive must list
// the same attachments the file was written with.
void TPwdFilesArchive::ReadIndex(TStream& stream) {
    Reset();
    const auto fail = [this] {
        // Offsets of a half-read index would point at other attachments' data: none is kept.
        IndexUnreadable = true;
        for (TPwdFileAttach* attach : m_items) {
            attach->Offset = 0;
            attach->StoredSize = 0;
            attach->HeaderLength = 0;
            attach->SharedCount = 0;
        }
    };
    try {
        const std::int64_t size = stream.Size();
        const auto invalid = [&] { return Exception(Format(pwd::sErr_InvalidSignature, BaseFileName())); };
        if (size < kTrailerSize) throw invalid();
        // For example, a 10000-byte file has its trailer at 9986. Distance 3000 puts ArchiveStart
        // at 6986, and indexLength 200 puts the index at 9786.
        const std::int64_t trailer = size - kTrailerSize;
        stream.SetPosition(trailer);
        std::uint8_t marker[6];
        stream.ReadBuffer(marker, sizeof marker);
        if (!std::equal(std::begin(marker), std::end(marker), std::begin(kArchiveMarker))) throw invalid();
        const std::int32_t distance = GetInt32(stream);
        const std::int32_t indexLength = GetInt32(stream);
        // The index must lie inside the archive, and the archive inside the file before the
        // trailer.
        if (distance < 0 || indexLength < 0 || indexLength > distance || distance > trailer)
            throw Exception(pwd::sDataDamaged);
        ArchiveStart = trailer - distance;
        TMemoryStream packed;
        stream.SetPosition(trailer - indexLength);
        CopyStreamBytes(stream, packed, indexLength);
        packed.SetPosition(0);

        struct TShared {
            std::int32_t Offset;
            std::int32_t HeaderLength;
        };
        // Entries for shared containers, numbered from 1 in the order read. The middle value of
        // each entry is read and not kept.
        std::vector<TShared> table;
        const std::vector<TPwdFileAttach*> sorted = SortedByGuid();
        TPwdBase::TUpdateScope loading(m_base);
        // The index lies in memory: a zlib error or an index that ends early is damage, said as
        // such rather than in zlib's words.
        try {
            TZDecompressionStream index(packed, false);
            for (;;) {
                const std::int32_t offset = GetInt32(index);
                if (offset == -1) break;
                // Three values per entry: the index cannot hold more entries than its bytes allow.
                if (table.size() > static_cast<std::size_t>(distance)) throw Exception(pwd::sDataDamaged);
                GetInt32(index);
                table.push_back({offset, GetInt32(index)});
            }
            for (TPwdFileAttach* attach : sorted) {
                // After the table comes one record per attachment in GUID order. Each is a 16-bit
                // SharedCount followed either by offset, stored size and header length for a
                // container of its own, or by a 1-based table entry.
                attach->SharedCount = GetUInt16(index);
                if (attach->SharedCount == 0) {
                    attach->Offset = GetInt32(index);
                    attach->StoredSize = GetInt32(index);
                    attach->HeaderLength = GetInt32(index);
                    // For a container of its own, the stored size from the index replaces the one
                    // read from the description.
                    attach->RecordStoredSize = attach->StoredSize;
                } else {
                    const std::int32_t entry = GetInt32(index);
                    // Entry 0, or one past the table, means damage. With two table entries only 1
                    // and 2 are valid.
                    if (entry < 1 || static_cast<std::size_t>(entry) > table.size()) throw Exception(pwd::sDataDamaged);
                    attach->Offset = table[static_cast<std::size_t>(entry - 1)].Offset;
                    attach->HeaderLength = table[static_cast<std::size_t>(entry - 1)].HeaderLength;
                }
                // Every place must lie inside the archive. For example, distance 3000 and Offset
                // 2800 allow a StoredSize of at most 200.
                if (attach->Offset < 0 || attach->StoredSize < 0 || attach->Offset > distance ||
                    attach->StoredSize > distance - attach->Offset)
                    throw Exception(pwd::sDataDamaged);
            }
        } catch (const EZDecompressionError&) {
            throw Exception(pwd::sDataDamaged);
        } catch (const EStreamError&) {
            throw Exception(pwd::sDataDamaged);
        }
    } catch (...) {
        fail();
        throw;
    }
    // Only a fully read index makes the archive readable.
    HasArchive = true;
    Changed = false;
}

// Writes the archive at the output's current position. Either the old archive is copied whole, or
// every container is written in GUID order followed by a new index and trailer. The new places go
// into the New fields and take effect only in AfterSave.
void TPwdFilesArchive::WriteTo(TStream& output) {
    TPwdBase& base = *m_base;
    // Progress is counted on the bytes that pass through this wrapper.
    TProgressStream stream(output, [&base](std::size_t count) { base.AddProgress(static_cast<std::int64_t>(count)); });
    NewArchiveStart = output.Position();
    // With an unreadable index no container can be found. An archive without attachments can still
    // be written.
    if (IndexUnreadable && !m_items.empty()) throw Exception(Format(pwd::sAttachmentsUnreadable, base.FileName()));
    const std::string caption = Format(pwd::sSavingDb, base.GetName());
    std::unique_ptr<TStream> source;
    // Ends the progress however the writing ends, including by an exception.
    struct TProgressEnd {
        TPwdBase& Base;
        ~TProgressEnd() { Base.EndProgress(); }
    };
    const auto openSource = [&]() -> TStream& {
        if (source == nullptr) source = OpenSource();
        return *source;
    };

    // An attachment changed while the database was updating has not marked the archive.
    bool changed = Changed || Reencrypt;
    for (const TPwdFileAttach* attach : m_items)
        changed = changed || attach->Changed || attach->m_tempFile != nullptr || attach->SharedCount != 0;
    // When the old file has no readable archive, it must be written from scratch.
    m_wroteAnew = changed || !HasArchive;
    if (!m_wroteAnew) {
        TStream& from = openSource();
        // The old archive runs from ArchiveStart to the end of the old file, trailer included, and
        // is copied whole. Its offsets stay valid because they count from the archive's start.
        const std::int64_t size = from.Size() - ArchiveStart;
        // Progress is counted in KiB, rounded up: 1500 bytes count as 2.
        base.BeginProgress((size + 1023) / 1024, caption);
        TProgressEnd end{base};
        from.SetPosition(ArchiveStart);
        CopyStreamBytes(from, stream, size);
        return;
    }

    const std::vector<TPwdFileAttach*> sorted = SortedByGuid();
    std::int64_t total = 0;
    // The estimate uses the current stored sizes; containers written anew may come out at a
    // different size.
    for (const TPwdFileAttach* attach : sorted) total += attach->StoredSize;
    base.BeginProgress((total + 1023) / 1024, caption);
    TProgressEnd end{base};
    {
        TPwdBase::TUpdateScope quiet(&base);
        for (TPwdFileAttach* attach : sorted) {
            base.ProgressText = attach->Name;
            // Every container is written on its own, so NewSharedCount is 0 for all of them and
            // shared containers are split up here.
            attach->NewSharedCount = 0;
            // Offsets count from the new archive's start and must fit in 32 bits.
            const std::int64_t offset = output.Position() - NewArchiveStart;
            if (offset > kMax32) throw Exception(pwd::sAttachmentTooLarge);
            attach->NewOffset = static_cast<std::int32_t>(offset);
            // Changed, temporary, shared and re-enciphered containers are written anew. The others
            // are copied from the old archive along with their header length.
            if (attach->Changed || attach->m_tempFile != nullptr || attach->SharedCount != 0 || Reencrypt) {
                attach->WriteContainer(stream);
            } else {
                if (attach->StoredSize <= 0) throw Exception(pwd::sStoredSizeIsZero);
                TStream& from = openSource();
                from.SetPosition(ArchiveStart + attach->Offset);
                CopyStreamBytes(from, stream, attach->StoredSize);
                attach->NewHeaderLength = attach->HeaderLength;
            }
        }
    }

    TMemoryStream packed;
    {
        TZCompressionStream index(packed);
        // The leading -1 ends the shared-entry table at once: the written index has no shared
        // entries, which matches NewSharedCount 0 for every attachment.
        PutInt32(index, -1);
        for (const TPwdFileAttach* attach : sorted) {
            PutUInt16(index, attach->NewSharedCount);
            PutInt32(index, attach->NewOffset);
            PutInt32(index, attach->StoredSize);
            PutInt32(index, attach->NewHeaderLength);
        }
        index.Finish();
    }
    packed.SetPosition(0);
    CopyStreamBytes(packed, stream, packed.Size());
    // The distance covers the containers and the index. ReadIndex subtracts it from the trailer's
    // position to find the archive's start.
    const std::int64_t distance = output.Position() - NewArchiveStart;
    stream.WriteBuffer(kArchiveMarker, sizeof kArchiveMarker);
    PutInt32(stream, distance);
    PutInt32(stream, packed.Size());
}

// Runs after the file is written and receives the new file to read from. The old source is
// replaced only here, so reads during the save still used it.
void TPwdFilesArchive::AfterSave(std::shared_ptr<const TFileStream> newSource) {
    ArchiveStart = NewArchiveStart;
    // Exactly when the save wrote the containers anew do their new places count: deciding this
    // again here could differ from what was written and swap contents on disk.
    if (m_wroteAnew) {
        Reencrypt = false;
        for (TPwdFileAttach* attach : m_items) {
            attach->Offset = attach->NewOffset;
            attach->HeaderLength = attach->NewHeaderLength;
            attach->SharedCount = attach->NewSharedCount;
            attach->Changed = false;
            attach->ReleaseTempFile();
        }
        if (m_base != nullptr) {
            TPwdBase::TUpdateScope quiet(m_base);
            // Records on the undo list drop their attachments inside an update scope, since their
            // places refer to the archive that was just replaced.
            for (TPwdItem* item : m_base->UndoList()) {
                if (auto* record = dynamic_cast<TPwdPassword*>(item)) record->DropAttachments();
            }
        }
    }
    m_source = std::move(newSource);
    m_wroteAnew = false;
    HasArchive = true;
    Changed = false;
    IndexUnreadable = false;
}

namespace {

/// The attachments in the order the content is written and read back: depth first through the
/// tree, each record's list in its order.
void CollectInTreeOrder(TPwdFolder& folder, std::vector<const TPwdFileAttach*>& out) {
    for (TPwdItem* item : folder.GetItems()) {
        if (item->IsFolder()) {
            // A folder's attachments are collected where the folder stands among its items, before
            // those of later siblings.
            CollectInTreeOrder(static_cast<TPwdFolder&>(*item), out);
        } else if (auto* record = dynamic_cast<TPwdPassword*>(item)) {
            TPwdFilesList& list = record->GetAttachments();
            for (int i = 0; i < list.Count(); ++i) out.push_back(list.GetItem(i));
        }
    }
}

}  // namespace

// The first stable_sort keeps list order among equal GUIDs. A second pass by tree order happens
// only when duplicates exist.
std::vector<TPwdFileAttach*> TPwdFilesArchive::SortedByGuid() const {
    std::vector<TPwdFileAttach*> sorted = m_items;
    const auto byGuid = [](const TPwdFileAttach* a, const TPwdFileAttach* b) {
        return CompareGuids(a->Guid, b->Guid) < 0;
    };
    std::stable_sort(sorted.begin(), sorted.end(), byGuid);
    bool duplicates = false;
    // After sorting, equal GUIDs sit next to each other, so comparing neighbours finds any
    // duplicate.
    for (std::size_t i = 1; i < sorted.size() && !duplicates; ++i)
        duplicates = SameGuid(sorted[i - 1]->Guid, sorted[i]->Guid);
    if (!duplicates || m_base == nullptr) return sorted;
    // The index is matched to the attachments by GUID order alone: attachments with one GUID
    // must be ordered the way a reader of the file lists them, or they swap contents.
    std::vector<const TPwdFileAttach*> tree;
    CollectInTreeOrder(*m_base, tree);
    // An attachment not found in the tree ranks after every one that is, at tree.size(). Each rank
    // is a linear search, paid only when duplicates exist.
    const auto rank = [&tree](const TPwdFileAttach* a) {
        return static_cast<std::size_t>(std::find(tree.begin(), tree.end(), a) - tree.begin());
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](const TPwdFileAttach* a, const TPwdFileAttach* b) {
        const int order = CompareGuids(a->Guid, b->Guid);
        return order != 0 ? order < 0 : rank(a) < rank(b);
    });
    return sorted;
}

}  // namespace qv
