#pragma once

// The Google Drive API v3 as a cloud drive. The service addresses files by id and lets several
// files of one name share a folder, so paths are mapped to ids by queries (the oldest file of a
// name wins), folder ids are cached, every file lives in a folder named after the application,
// and the creation of a new file is serialised between installations by a lock kept as an
// appProperties entry of a one-byte marker file, "internal-settings.dat".

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/WebDrive.h"

namespace qv {

namespace res::googledrive {
constexpr char sAppNameNotSet[] = "AppName not set.";
constexpr char sUnableToLock[] = "Unable to lock file: %s";
constexpr char sUnlockFailed[] = "Unlock for file \"%s\" has failed. Incorrect lock value: %s";
constexpr char sFileNotExists[] = "File does not exist: %s";
constexpr char sEmptyMetadata[] = "Empty file metadata.";
constexpr char sEmptyFileId[] = "File ID is empty.";
constexpr char sNoUploadAddress[] = "The service answered no address for the upload of %s.";
constexpr char sEndlessListing[] = "The service's listing does not end: it repeated its page token.";
}  // namespace res::googledrive

/// Not final: tests fix the multipart boundary in a subclass.
class TGoogleDrive : public TWebDriveOAuth2 {
public:
    /// The marker file that carries the creation locks.
    static constexpr char kSettingsFileName[] = "internal-settings.dat";
    static constexpr char kFolderMimeType[] = "application/vnd.google-apps.folder";
    /// The fields of a file resource that FillInfo reads.
    static constexpr char kFileFields[] = "id,mimeType,name,version,size,modifiedTime,trashed";
    /// The id alias of the user's root folder.
    static constexpr char RootId[] = "root";
    static constexpr char SpacesParam[] = "drive";
    /// The service's drive.file scope: a fixed name, not an address, so it stays the same when
    /// the API is reached elsewhere.
    static constexpr char kScope[] = "https://www.googleapis.com/auth/drive.file";
    /// Bodies above this size go through a resumable upload session; the service takes
    /// multipart bodies up to 5 MB.
    static constexpr std::int64_t kMultipartLimit = 5 * 1024 * 1024;

    /// The drive's id in a sync-location line, and its name as the user sees it.
    static constexpr char KindId[] = "google";
    static constexpr char KindName[] = "Google Drive";

    explicit TGoogleDrive(const TCloudEndpoints& endpoints);

    std::string DisplayName() const override { return KindName; }
    std::string Id() const override { return KindId; }

    /// Raises "AppName not set." without an application name; once connected the marker file
    /// is looked up and created when missing.
    void Connect() override;
    /// Also forgets the folder ids.
    void Disconnect() override;
    /// A 403 or 429 that says "rate limited" is retried like every request and then raised
    /// with the tokens kept; any other 403 drops both tokens.
    bool CheckToken() override;
    /// The service's own error message of a failed answer, when it carries one.
    std::string ResponseDetail(const std::string& body) override;
    bool DoUpload(const std::string& path, TStream& stream) override;
    std::int64_t DoDownload(const std::string& path, TStream& stream) override;
    bool GetFileInfo(const std::string& path) override;
    bool DeleteFile(const std::string& path) override;
    /// The service takes no revision condition on an upload: under the creation lock of path
    /// the file's version is read again and, when it still is revision, the same file is
    /// written. Installations that take that lock for every write of path (creating or
    /// replacing it) cannot come in between; a writer that does not, can.
    bool UploadBufferIfRevision(const std::string& path, const void* buffer, std::int64_t count,
                                const std::string& revision) override;
    /// Reads the file's version again and deletes that same file when it still is revision;
    /// between the two requests another writer can still come in.
    bool DeleteFileIfRevision(const std::string& path, const std::string& revision) override;

    /// The id of kSettingsFileName, known once connected.
    const std::string& SettingsFileId() const { return m_settingsFileId; }
    /// Folder path (elements joined by "/", starting with the application name) -> folder id.
    const std::map<std::string, std::string>& FolderCache() const { return m_folderCache; }

    /// path without one leading "/".
    static std::string StripSlash(const std::string& path);
    /// The id of the folder path below the application folder ("" is that folder itself); with
    /// create missing folders are made, without it "" answers a missing one.
    std::string ResolveFolder(const std::string& path, bool create);
    /// The files of that name in its folder, oldest first (from the first page that holds
    /// any); for a folder path an array with one object holding the folder's "id". null when
    /// there are none.
    nlohmann::json FindFiles(const std::string& path);
    /// The id of the oldest file of that name; "" when there is none.
    std::string GetFileId(const std::string& path);
    /// The resource id with those fields; raises "Empty file metadata." for an answer that is
    /// no JSON object.
    nlohmann::json GetMetadata(const std::string& id, const std::string& fields);
    void PatchMetadata(const std::string& id, const nlohmann::json& metadata);
    /// A new folder below parentId; its id.
    std::string CreateFolder(const std::string& name, const std::string& parentId);
    /// The marker file (one byte 0x01) as path; its id.
    std::string CreateSettingsFile(const std::string& path);
    /// The creation lock of path: its whole value, the installation that holds it and its UTC
    /// time (0 when the value has none).
    void ReadLock(const std::string& path, std::string& value, std::string& owner, TDateTime& time);
    /// Takes the creation lock of path; waits up to 30 s while another installation holds a lock
    /// younger than 3 minutes, then raises "Unable to lock file: %s".
    void LockFile(const std::string& path);
    /// Removes our creation lock of path; raises when the lock is not ours (any more).
    void UnlockFile(const std::string& path);
    /// UnlockFile, tried a second time when the first try fails: a lock left behind holds every
    /// other installation's creation of path up until it goes stale. False when both failed.
    bool TryUnlockFile(const std::string& path);
    /// Removes the file or folder id (a folder with the cached folders below it); false when it
    /// was gone already.
    bool DeleteById(const std::string& id);
    /// Runs write under the creation lock of path and answers what it answers (whether it wrote).
    /// The lock goes whatever happens; a failure to remove it raises only when nothing was
    /// written, since a write that took place stands and the lock left behind goes stale.
    bool WriteUnderLock(const std::string& path, const std::function<bool()>& write);
    /// Sends stream as a new file path (id "") or as the content of id, in one multipart
    /// request; the file resource answered.
    nlohmann::json UploadMultipart(const std::string& path, TStream& stream, const std::string& id);
    /// The same through a resumable upload session: the metadata first, then the bytes to the
    /// address the service answers.
    nlohmann::json UploadResumable(const std::string& path, TStream& stream, const std::string& id);

    /// Fills info from a file resource: what is missing or of a wrong type reads as empty, 0 or
    /// false. "version" and "size" may be decimal strings or numbers. Never raises.
    static void FillInfo(const nlohmann::json& file, TWebFileInfo& info);
    /// A "modifiedTime" as a UTC date-time (TryIsoToDateTime); 0 for anything else.
    static TDateTime ParseRfc3339(std::string_view text);
    /// The service's error message of an error answer ({"error": {"message": ...}}); "" when the
    /// body holds none. Never raises.
    static std::string ErrorMessage(std::string_view body);
    /// The creation lock of path in the marker file's metadata ({"appProperties": {"lock." +
    /// path: value}}): the value, the text before its first "|" (the whole value without
    /// one) and the UTC time after it ("." decimals; 0 when absent or unreadable). Never raises.
    static void ReadLockValue(const nlohmann::json& metadata, const std::string& path, std::string& value,
                              std::string& owner, TDateTime& time);
    /// The first reason of an error answer ({"error": {"errors": [{"reason": ...}]}}); "" when
    /// there is none. Never raises.
    static std::string ErrorReason(std::string_view body);
    /// The id of the first file of a listing page ({"files": [{"id": ...}]}) that has one, and
    /// the page's continuation; both "" when absent. Never raises.
    static std::string FirstFileId(const nlohmann::json& page);
    static std::string NextPageToken(const nlohmann::json& page);
    /// A text as a literal of a files.list query: between single quotes, "\" and "'" escaped.
    static std::string QueryLiteral(std::string_view text);

    // The listing addresses (file, folder and children query), without and with a page token.
    std::string FileQueryUrl(const std::string& name, const std::string& folderId, const std::string& pageToken = "") const;
    std::string FolderQueryUrl(const std::string& name, const std::string& parentId,
                               const std::string& pageToken = "") const;
    std::string ChildrenQueryUrl(const std::string& folderId, const std::string& pageToken = "") const;

protected:
    /// The boundary of a multipart body: fresh random digits each time (tests fix it).
    virtual std::string NewBoundary();
    /// 429, or a 403 whose reason is a rate limit (the service's other 403s refuse for good).
    bool IsRateLimited() override;

private:
    std::string FilesUrl() const;
    std::string UploadUrl(const std::string& id) const;
    /// The first non-empty page of a "the oldest of a name" listing; null when there is none
    /// (or, with tolerate404, on a 404).
    nlohmann::json FirstListed(const std::function<std::string(const std::string&)>& url, bool tolerate404);
    /// Sends stream by the fitting upload kind and fills FileInfo from the answer.
    void SendContent(const std::string& path, TStream& stream, const std::string& id);
    /// The metadata of an upload: name and parent of a new file, nothing for an existing one.
    nlohmann::json UploadMetadata(const std::string& path, const std::string& id);
    /// The last answer's body parsed; discarded (not thrown) when it is no JSON.
    nlohmann::json ResponseJson();

    /// The id whose version UploadBufferIfRevision has checked: the upload under way replaces
    /// that file and no other; "" otherwise.
    std::string m_checkedId;
    /// The version of the file id ("" when it is gone).
    std::string CurrentVersion(const std::string& id);

    std::string m_settingsFileId;
    std::map<std::string, std::string> m_folderCache;
};

}  // namespace qv
