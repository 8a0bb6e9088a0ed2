#pragma once

// The drive for the Dropbox API v2. Files live in the application's Dropbox folder, addressed by
// paths that start with "/"; every call is a POST; arguments travel as JSON in the header
// Dropbox-API-Arg (transfers) or in the body (metadata calls); metadata comes back in the header
// Dropbox-API-Result or in the JSON body.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "sync/WebDrive.h"

namespace qv {

namespace res::wddropbox {
constexpr char sFileNotExist[] = "File does not exist: %s";
constexpr char sNameNotUtf8[] = "The file name is not valid UTF-8 text: %s";
}  // namespace res::wddropbox

class TDropBoxDrive final : public TWebDriveOAuth2 {
public:
    /// The drive's id in a sync-location line, and its name as the user sees it.
    static constexpr char KindId[] = "dropbox";
    static constexpr char KindName[] = "Dropbox";

    /// Uses endpoints.Dropbox: its OAuth2 addresses for the client, ApiUrl for the metadata calls
    /// and ContentUrl for the transfers.
    explicit TDropBoxDrive(const TCloudEndpoints& endpoints);

    std::string DisplayName() const override { return KindName; }
    std::string Id() const override { return KindId; }

    /// What a failed answer says (ErrorDetail) instead of its raw body.
    std::string ResponseDetail(const std::string& body) override;
    bool DoUpload(const std::string& path, TStream& stream) override;
    /// A missing file raises "File does not exist: <path>" with ResultCode 404.
    std::int64_t DoDownload(const std::string& path, TStream& stream) override;
    /// "/" (or "") is the application folder; a folder's entries, all pages of them, become
    /// FileInfo's children.
    bool GetFileInfo(const std::string& path) override;
    bool DeleteFile(const std::string& path) override;
    /// An upload in the service's update mode: the service itself writes only over that
    /// revision, and answers a conflict (false here) for any other.
    bool UploadBufferIfRevision(const std::string& path, const void* buffer, std::int64_t count,
                                const std::string& revision) override;
    /// A deletion with the service's parent_rev: it deletes only that revision.
    bool DeleteFileIfRevision(const std::string& path, const std::string& revision) override;

    /// The service's form of a path: always with a leading "/", except the application folder,
    /// which is "".
    static std::string ApiPath(const std::string& path);
    /// {"path":...} for a metadata call's body (UTF-8), or for the Dropbox-API-Arg header
    /// (forHeader: pure ASCII, everything else as \u escapes). Raises for a path that is not
    /// UTF-8.
    static std::string PathArgument(const std::string& apiPath, bool forHeader);
    /// {"path":...,"mode":"overwrite"|"add"} for the Dropbox-API-Arg header of an upload; with an
    /// updateRevision the mode is {".tag":"update","update":updateRevision} instead.
    static std::string UploadArgument(const std::string& apiPath, bool overwrite,
                                      const std::string& updateRevision = "");

    /// Fills info from a metadata object: its own fields when the object has a "name" (a listing
    /// has none), and one child per object of its "entries". Members of the wrong type, and
    /// anything that is not an object, are passed over.
    static void FillInfo(const nlohmann::json& value, TWebFileInfo& info);
    /// The tags of a 409 answer's error, outermost first, joined by "/" ("path/not_found");
    /// "" when the answer holds none.
    static std::string ErrorChain(const nlohmann::json& answer);
    /// What a 409 answer (its body text) says: its "user_message", else the error chain, else
    /// the text itself.
    static std::string ErrorMessage(const std::string& body);
    /// What a failed answer (its body text) says: its "user_message", else its "error_summary"
    /// without the trailing "/.." padding, else its error chain; "" for JSON that holds none of
    /// them. A body that is no JSON (the service's plain-text 400) is its own text.
    static std::string ErrorDetail(const std::string& body);

protected:
    /// The size in the download answer's Dropbox-API-Result header.
    std::int64_t ExpectedDownloadSize() override;

private:
    /// Raises for a failed request, any status outside 200-299 but 409, and a 409 whose error
    /// chain does not end with tolerated (the first occurrence of it); a tolerated 409 returns
    /// and the caller reads the status.
    void CheckApiResult(bool methodOk, const std::string& tolerated);
    /// FileInfo-style info from the Dropbox-API-Result header, else from the response body.
    void ReadMetadata(TWebFileInfo& info);
    /// POSTs a JSON body to the API host; true when an answer came.
    bool PostJson(const std::string& route, const std::string& body);
    /// Appends the folder's entries to FileInfo, following the listing's continuation; false
    /// when a page was not answered 200.
    bool ListFolder(const std::string& apiPath);

    /// The revision the upload under way may replace (UploadBufferIfRevision); "" otherwise.
    std::string m_updateRevision;
};

}  // namespace qv
