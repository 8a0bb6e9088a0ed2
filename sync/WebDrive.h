#pragma once

// A cloud storage service seen as one folder of files that can be connected to, written, read,
// described and deleted. TWebDrive sets up every request, checks results, reports progress and
// builds the stream, file, buffer and text transfers on two operations that each service
// supplies (DoUpload, DoDownload); TWebDriveOAuth2 adds the OAuth2 tokens and the browser
// authorisation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/Clock.h"
#include "base/Stream.h"
#include "net/HttpSend.h"
#include "sync/CloudEndpoints.h"
#include "sync/OAuth2.h"

namespace qv {

namespace res::webdrive {
constexpr char sUploadSizeError[] = "File upload error. Uploaded %d bytes, Expected: %d bytes.";
constexpr char sDownloadSizeError[] = "File download error. Downloaded %d bytes, Expected: %d bytes.";
constexpr char sNoClientId[] =
    "%s cannot be used: no OAuth2 client id is configured. Set %s in the [%s] section of settings.ini.";
constexpr char sAuthTimedOut[] = "The authorization in the browser was not completed within %d minutes.";
}  // namespace res::webdrive

// Readers of the services' JSON answers, which the drives share. An answer is outside input:
// a member of an unexpected type reads as missing, never as an exception.

/// The member of an object; nullptr for a missing member or a value that is no object. The
/// name is literal: ".tag" or "lock.a.db" is one member, not a path.
const nlohmann::json* JsonMember(const nlohmann::json& value, const std::string& name);
/// A string member's text; "" when it is missing or of another type.
std::string JsonString(const nlohmann::json& value, const std::string& name);
/// A whole number given as a JSON number or as decimal text (blanks and control bytes around
/// it allowed). False, and out untouched, for anything that is no whole number in the signed
/// 64-bit range: a size that cannot be read is unknown, not the largest one.
bool ReadJsonInt64(const nlohmann::json& value, std::int64_t& out);

/// One remote file or folder.
class TWebFileInfo final {
public:
    std::string Name;
    /// Size in bytes as the service reports it.
    std::int64_t Size = 0;
    /// The service's revision text of the file.
    std::string Revision;
    /// Modification time in UTC; 0 when unknown. Read it through ModifiedLocal.
    TDateTime Modified = 0;
    /// The service reports the entry as deleted or trashed.
    bool IsDeleted = false;
    bool IsFolder = false;

    /// Modified in local time (0 stays 0).
    TDateTime ModifiedLocal() const;
    /// Empties every field and the child list.
    void Clear();
    int ChildCount() const { return static_cast<int>(m_children.size()); }
    /// The entry at index; nullptr outside the list.
    TWebFileInfo* Children(int index) const;
    /// Appends a new entry to the children.
    TWebFileInfo& AddChild();

private:
    std::vector<std::unique_ptr<TWebFileInfo>> m_children;
};

/// Splits a "/"-separated path at its last "/": dir is "" and name the whole path when there is
/// none.
void SplitPath(const std::string& path, std::string& dir, std::string& name);

class TWebDrive {
public:
    /// Requires OpenSSL ("Cannot load OpenSSL library files." otherwise).
    explicit TWebDrive(const TCloudEndpoints& endpoints);
    virtual ~TWebDrive();
    TWebDrive(const TWebDrive&) = delete;
    TWebDrive& operator=(const TWebDrive&) = delete;

    /// The installation's id and the product title (from the sync manager).
    std::string AppId;
    std::string AppName;
    /// An upload may replace an existing file; with false an upload of an existing file
    /// answers false.
    bool Overwrite = true;
    /// Failure messages get the response body appended.
    bool ErrorWithResponseBody = false;
    /// The largest answer to a request other than a download (JSON, metadata, listings), and
    /// the most of an error answer to a download that is read.
    std::int64_t MaxAnswerSize = THTTPSend::kDefaultMaxBodySize;
    /// The largest download when no metadata tells its size; with a size, that size and a
    /// margin are the limit (never above this).
    std::int64_t MaxDownloadSize = std::int64_t{1} << 30;
    /// Milliseconds a whole request may take, beside the time-out of each wait.
    int RequestDeadline = 120000;
    /// An upload or download may take as long as its link needs, but it may not stand still:
    /// milliseconds it may go without moving THTTPSend::kStallBytes of its body; the deadline
    /// moves on each time it does.
    int TransferDeadline = 120000;
    /// A request that the service refuses as rate-limited is sent again up to this many times,
    /// after RateLimitDelay ms, then twice and four times that, or after the wait the answer's
    /// Retry-After asks for; no wait is longer than MaxRetryWait ms.
    int RateLimitRetries = 3;
    std::uint32_t RateLimitDelay = 1000;
    std::uint32_t MaxRetryWait = 60000;

    /// The authorisation has finished (raised on the redirect listener's thread).
    std::function<void(TWebDrive& sender)> OnAuthorized;
    /// Opens the authorisation address in the browser; false gives the authorisation up.
    std::function<bool(TWebDrive& sender, const std::string& url)> OnOpenUrl;
    /// Transfer progress, at most every 100 ms; total 0 when the size is not known. Raising
    /// from it cancels the transfer.
    std::function<void(TWebDrive& sender, const std::string& name, std::int64_t done, std::int64_t total)> OnProgress;
    /// Last chance to supply saved tokens before a browser authorisation; the answer is not used.
    std::function<bool(TWebDrive& sender)> OnBeforeAuthorize;
    /// Waits until the authorisation has finished or been given up.
    std::function<void(TWebDrive& sender)> OnWaitAuthorization;
    /// Called between the polls of the drive's own wait for the browser and during the waits
    /// before a rate-limited request goes again; raises to stop them (the sync manager's cancel
    /// check).
    std::function<void(TWebDrive& sender)> OnCheckCanceled;
    /// Called at most every 100 ms while a request waits for the service or moves its bytes,
    /// also while the service says nothing; raises to stop the request. A drive used on the UI
    /// thread gives the window its turns here.
    std::function<void(TWebDrive& sender)> OnRequestWait;

    bool Connected() const { return m_connected.load(); }
    bool WaitingForAuthorization() const { return m_waitingForAuthorization.load(); }
    THTTPSend& Http() { return *m_http; }
    TWebFileInfo& FileInfo() { return *m_fileInfo; }
    const TCloudEndpoints& Endpoints() const { return m_endpoints; }

    /// Clears the client, switches certificate verification on (with the configured CA bundle),
    /// time-out 20 s when connected, else 60 s.
    virtual void BeginRequest();
    /// Clears the client and removes the progress handler.
    virtual void EndRequest();
    /// Raises for a failed method or a status outside 200-299 that allowedCodes ("401,409")
    /// does not list; when an answer came, the message gets LF and its ResponseDetail (cut to
    /// what a message shows, ShownAnswerText).
    virtual void CheckResult(bool methodOk, const std::string& allowedCodes = "");
    /// What a failed answer's body adds to CheckResult's message ("" adds nothing): the body
    /// itself with ErrorWithResponseBody; a service may put what its error answers say.
    virtual std::string ResponseDetail(const std::string& body);
    /// Sends stream as the file path; false when the file exists and Overwrite is false; fills
    /// FileInfo from the answer.
    virtual bool DoUpload(const std::string& path, TStream& stream) = 0;
    /// Appends the file's content to stream, answers the byte count and fills FileInfo.
    virtual std::int64_t DoDownload(const std::string& path, TStream& stream) = 0;
    /// The name shown to the user.
    virtual std::string DisplayName() const = 0;
    /// The id stored in settings: by default the lower-cased display name.
    virtual std::string Id() const;
    virtual void Connect();
    virtual void Disconnect();
    /// Uploads stream (from its start) as path; raises when the service reports another size.
    virtual bool UploadStream(const std::string& path, TStream& stream);
    /// Downloads path into stream at its position, with up to two retries after a connection
    /// that broke off or a TLS failure (each into the emptied stream); answers the byte count.
    virtual std::int64_t DownloadStream(const std::string& path, TStream& stream);
    /// Describes path in FileInfo; false when it does not exist. The base only prepares.
    virtual bool GetFileInfo(const std::string& path);
    /// Deletes path; false when it did not exist. The base only prepares.
    virtual bool DeleteFile(const std::string& path);

    bool UploadFile(const std::string& path, const std::string& localFile);
    bool UploadBuffer(const std::string& path, const void* buffer, std::int64_t count);
    /// The lines joined by LF (each line ends with LF).
    bool UploadStrings(const std::string& path, const std::vector<std::string>& strings);
    /// Downloads into localFile (replaced), dated with the remote modification time when known;
    /// a failure leaves no local file.
    std::int64_t DownloadFile(const std::string& path, const std::string& localFile);
    /// The file's lines (UTF-8, a leading byte-order mark dropped); answers their count.
    int DownloadStrings(const std::string& path, std::vector<std::string>& strings);

    /// The whole body of the last answer as text; the body is left at its start.
    std::string ResponseText();
    /// The trimmed value of the first response header of that name (case ignored); "" if none.
    std::string GetResponseHeader(const std::string& name);
    /// The HTTP status of the last request, unless a service set its own since BeginRequest.
    int ResultCode() const;
    void SetResultCode(int code);
    /// Appends a new entry to FileInfo's children.
    TWebFileInfo& AddChildInfo();
    /// OnWaitAuthorization when set; else polls every 100 ms until the authorisation ends, the
    /// cancel check raises or ten minutes have passed, then gives the browser a second.
    void WaitForAuthorization();
    /// Ends the wait and raises OnAuthorized.
    void AuthorizationDone();
    void BeforeAuthorize();

    /// Uploads count bytes as path only while the file there still has revision (as a
    /// description of it gave it; an empty one never matches), whatever Overwrite says: true
    /// when written; false, with nothing written, when by then it has another revision. A
    /// service that can make the upload itself conditional does so; this default reads the
    /// revision again right before an overwriting upload, which leaves the time between the two
    /// requests open.
    virtual bool UploadBufferIfRevision(const std::string& path, const void* buffer, std::int64_t count,
                                        const std::string& revision) {
        if (revision.empty() || !GetFileInfo(path) || FileInfo().Revision != revision) return false;
        const bool overwrite = Overwrite;
        Overwrite = true;
        try {
            const bool written = UploadBuffer(path, buffer, count);
            Overwrite = overwrite;
            return written;
        } catch (...) {
            Overwrite = overwrite;
            throw;
        }
    }
    /// Deletes the file path only while it still has revision (an empty one never matches):
    /// false, with nothing deleted, otherwise. This default reads the revision again right
    /// before the deletion, which leaves the time between the two requests open.
    virtual bool DeleteFileIfRevision(const std::string& path, const std::string& revision) {
        if (revision.empty() || !GetFileInfo(path) || FileInfo().Revision != revision) return false;
        return DeleteFile(path);
    }

protected:
    /// BeginRequest with the transfer's deadline (and, inside DownloadStream, the download's
    /// size limit), then with progress the byte counts of the socket reach OnProgress.
    void BeginTransfer(bool withProgress);
    /// The size of the file being downloaded as the service's metadata tells it, read once the
    /// answer's headers are in; -1 when they do not tell.
    virtual std::int64_t ExpectedDownloadSize() { return -1; }
    /// Sends the request set up so far (headers, content type) with the body that writeBody
    /// writes into the client's document. While the service answers that it is rate-limited
    /// the request goes again after a wait (RateLimitRetries): the same headers, the body
    /// written afresh, so a writer that copies a stream must put it back where it started.
    /// The client's answer: true when an answer came, whatever its status.
    bool SendRequest(const std::string& method, const std::string& url,
                     const std::function<void(TStream& body)>& writeBody = nullptr);
    /// The last answer asks to slow down: 429, or 503 with Retry-After, here; a service adds its
    /// own forms.
    virtual bool IsRateLimited();
    void SetConnected(bool value) { m_connected.store(value); }
    void SetWaitingForAuthorization(bool value) { m_waitingForAuthorization.store(value); }

private:
    /// Points the socket's status at SocketStatus (and, with OnRequestWait, cuts its waits).
    void WatchSocket();
    void SocketStatus(THookReason reason, const std::string& value);
    /// The byte counts of a transfer with progress, and OnProgress.
    void TransferStatus(THookReason reason, const std::string& value);
    /// The wait before retry number attempt (0 first): what the answer's Retry-After asks for
    /// (seconds or an HTTP-date), else the back-off; never above MaxRetryWait.
    std::uint32_t RetryDelay(int attempt);
    /// Waits milliseconds by the clock's tick, in short sleeps with the cancel check between them.
    void WaitBeforeRetry(std::uint32_t milliseconds);

    TCloudEndpoints m_endpoints;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_waitingForAuthorization{false};
    std::int64_t m_bytesDone = 0;
    /// The request under way reports its transfer's progress.
    bool m_transferProgress = false;
    std::uint32_t m_lastWaitTick = 0;
    /// DownloadStream runs: the transfers begun now are downloads.
    bool m_downloading = false;
    std::uint32_t m_lastProgressTick = 0;
    /// A service's own status for the current request (SetResultCode), valid while set.
    int m_resultCode = 0;
    bool m_resultCodeSet = false;
    std::unique_ptr<THTTPSend> m_http;
    std::unique_ptr<TWebFileInfo> m_fileInfo;
};

/// A drive whose service authorises through OAuth2.
class TWebDriveOAuth2 : public TWebDrive {
public:
    /// The client takes service's addresses and registration and endpoints' redirect port and
    /// CA bundle.
    TWebDriveOAuth2(const TCloudEndpoints& endpoints, const TCloudServiceEndpoints& service);
    ~TWebDriveOAuth2() override;

    TOAuth2& OAuth() { return *m_oauth; }
    const TCloudServiceEndpoints& Service() const { return m_service; }
    /// The token check's address; "" means no check request.
    std::string CheckTokenUrl;
    std::string CheckTokenMethod;
    /// Further statuses, comma-separated, that the token check tolerates.
    std::string CheckTokenAllowedCodes;

    /// Adds "Authorization: Bearer " + the access token when there is one.
    void BeginRequest() override;
    /// The token check, a refresh, saved tokens, then the browser. Raises naming the setting
    /// when no client id is configured.
    void Connect() override;
    /// True when the access token is there and the check request (if any) accepts it; a 401
    /// drops the access token, any other tolerated status both tokens.
    virtual bool CheckToken();

private:
    void OAuthComplete(TOAuth2& sender);
    bool OAuthOpenUrl(TOAuth2& sender, const std::string& url);

    TCloudServiceEndpoints m_service;
    std::unique_ptr<TOAuth2> m_oauth;
};

}  // namespace qv
