#include "sync/wdDropBox.h"

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/DateTime.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "net/synautil2.h"

namespace qv {

namespace {

using TJson = nlohmann::json;

constexpr char kGetCurrentAccount[] = "/2/users/get_current_account";
constexpr char kGetMetadata[] = "/2/files/get_metadata";
constexpr char kListFolder[] = "/2/files/list_folder";
constexpr char kListFolderContinue[] = "/2/files/list_folder/continue";
// files/delete is deprecated; v2 wraps the metadata in {"metadata": ...}.
constexpr char kDelete[] = "/2/files/delete_v2";
constexpr char kUpload[] = "/2/files/upload";
constexpr char kDownload[] = "/2/files/download";
constexpr char kApiResultHeader[] = "Dropbox-API-Result";

/// The described entry's own fields; false (and info untouched) for an object without a name.
bool FillEntry(const TJson& value, TWebFileInfo& info) {
    const TJson* name = JsonMember(value, "name");
    if (name == nullptr || !name->is_string()) return false;
    info.Name = name->get<std::string>();
    info.Size = 0;
    if (const TJson* size = JsonMember(value, "size")) ReadJsonInt64(*size, info.Size);
    info.Revision = JsonString(value, "rev");
    info.Modified = 0;
    TryIsoToDateTime(JsonString(value, "server_modified"), info.Modified);
    // Looked up as a member name: a JSON path reader would take the "." for a separator.
    const std::string tag = JsonString(value, ".tag");
    info.IsFolder = tag == "folder";
    info.IsDeleted = tag == "deleted";
    return true;
}

/// The answer's "user_message": the service words it as {"locale", "text"}; a plain text
/// serves as well. "" when there is none.
std::string UserMessage(const TJson& answer) {
    const TJson* userMessage = JsonMember(answer, "user_message");
    if (userMessage == nullptr) return {};
    return userMessage->is_string() ? userMessage->get<std::string>() : JsonString(*userMessage, "text");
}

/// Compact JSON; for a header every character outside printable ASCII is a \u escape.
std::string DumpArgument(const nlohmann::ordered_json& argument, bool forHeader, const std::string& path) {
    std::string text;
    try {
        text = argument.dump(-1, ' ', forHeader, TJson::error_handler_t::strict);
    } catch (const TJson::exception&) {
        throw Exception(Format(res::wddropbox::sNameNotUtf8, path));
    }
    if (!forHeader) return text;
    // A header value may not carry DEL, and ensure_ascii promises escapes only above ASCII. Outside
    // strings the dump holds no such byte, so every one found is inside a string.
    std::string header;
    header.reserve(text.size());
    for (const char c : text) {
        if (c == '\x7F')
            header += "\\u007f";
        else
            header += c;
    }
    return header;
}

}  // namespace

TDropBoxDrive::TDropBoxDrive(const TCloudEndpoints& endpoints) : TWebDriveOAuth2(endpoints, endpoints.Dropbox) {
    CheckTokenUrl = Service().ApiUrl + kGetCurrentAccount;
    CheckTokenMethod = "POST";
    ErrorWithResponseBody = true;
    // Only a grant for offline access comes with a refresh token; without one the drive would
    // need the browser again each time its four-hour access token ran out.
    OAuth().AuthorizeParams = "token_access_type=offline";
}

std::string TDropBoxDrive::ApiPath(const std::string& path) {
    if (path == "/") return {};
    if (!path.empty() && path.front() != '/') return "/" + path;
    return path;
}

std::string TDropBoxDrive::PathArgument(const std::string& apiPath, bool forHeader) {
    nlohmann::ordered_json argument;
    argument["path"] = apiPath;
    return DumpArgument(argument, forHeader, apiPath);
}

std::string TDropBoxDrive::UploadArgument(const std::string& apiPath, bool overwrite,
                                          const std::string& updateRevision) {
    nlohmann::ordered_json argument;
    argument["path"] = apiPath;
    if (!updateRevision.empty()) {
        nlohmann::ordered_json mode;
        mode[".tag"] = "update";
        mode["update"] = updateRevision;
        argument["mode"] = std::move(mode);
    } else {
        argument["mode"] = overwrite ? "overwrite" : "add";
    }
    return DumpArgument(argument, true, apiPath);
}

void TDropBoxDrive::FillInfo(const nlohmann::json& value, TWebFileInfo& info) {
    if (!value.is_object()) return;
    FillEntry(value, info);
    const TJson* entries = JsonMember(value, "entries");
    if (entries == nullptr || !entries->is_array()) return;
    // The entries' own "entries" are not followed: a listing is one level deep, and an answer
    // nested without end must not take the stack with it.
    for (const TJson& entry : *entries) {
        TWebFileInfo child;
        if (FillEntry(entry, child)) {
            TWebFileInfo& added = info.AddChild();
            added.Name = std::move(child.Name);
            added.Size = child.Size;
            added.Revision = std::move(child.Revision);
            added.Modified = child.Modified;
            added.IsDeleted = child.IsDeleted;
            added.IsFolder = child.IsFolder;
        }
    }
}

std::string TDropBoxDrive::ErrorChain(const nlohmann::json& answer) {
    // The error nests one union in the next, each naming its variant in ".tag" and holding the
    // variant's details under that name ({"path": {".tag": "not_found"}}) or, for the upload's
    // write failures, under "reason".
    std::string chain;
    const TJson* error = JsonMember(answer, "error");
    while (error != nullptr) {
        const std::string tag = JsonString(*error, ".tag");
        if (tag.empty()) break;
        if (!chain.empty()) chain += '/';
        chain += tag;
        const TJson* next = JsonMember(*error, tag);
        error = next != nullptr ? next : JsonMember(*error, "reason");
    }
    return chain;
}

std::string TDropBoxDrive::ErrorMessage(const std::string& body) {
    const TJson answer = TJson::parse(body, nullptr, false);
    if (!answer.is_discarded() && answer.is_object()) {
        std::string text = UserMessage(answer);
        if (!text.empty()) return text;
        std::string chain = ErrorChain(answer);
        if (!chain.empty()) return chain;
    }
    return std::string(Trimmed(body));
}

std::string TDropBoxDrive::ErrorDetail(const std::string& body) {
    const TJson answer = TJson::parse(body, nullptr, false);
    if (answer.is_discarded()) return std::string(Trimmed(body));
    std::string text = UserMessage(answer);
    if (!text.empty()) return text;
    // The summary is meant for developers and padded with dots of varying number.
    std::string summary = JsonString(answer, "error_summary");
    while (!summary.empty() && (summary.back() == '.' || summary.back() == '/')) summary.pop_back();
    if (!summary.empty()) return summary;
    return ErrorChain(answer);
}

std::string TDropBoxDrive::ResponseDetail(const std::string& body) {
    return ErrorWithResponseBody ? ErrorDetail(body) : std::string();
}

void TDropBoxDrive::CheckApiResult(bool methodOk, const std::string& tolerated) {
    CheckResult(methodOk, "409");
    if (Http().ResultCode() != 409) return;
    const std::string body = ResponseText();
    const TJson answer = TJson::parse(body, nullptr, false);
    const std::string chain = answer.is_discarded() ? std::string() : ErrorChain(answer);
    if (!chain.empty() && !tolerated.empty()) {
        const std::size_t at = chain.find(tolerated);
        if (at != std::string::npos && at + tolerated.size() == chain.size()) return;
    }
    const std::string message = ErrorMessage(body);
    // A 409 that says nothing at all: the plain HTTP failure.
    if (message.empty()) CheckResult(methodOk);
    throw Exception(ShownAnswerText(message));
}

void TDropBoxDrive::ReadMetadata(TWebFileInfo& info) {
    std::string text = GetResponseHeader(kApiResultHeader);
    if (text.empty()) text = ResponseText();
    if (text.empty()) return;
    const TJson value = TJson::parse(text, nullptr, false);
    if (!value.is_discarded()) FillInfo(value, info);
}

std::int64_t TDropBoxDrive::ExpectedDownloadSize() {
    const std::string text = GetResponseHeader(kApiResultHeader);
    if (text.empty()) return -1;
    const TJson value = TJson::parse(text, nullptr, false);
    const TJson* size = value.is_object() ? JsonMember(value, "size") : nullptr;
    std::int64_t result = -1;
    if (size == nullptr || !ReadJsonInt64(*size, result) || result < 0) return -1;
    return result;
}

bool TDropBoxDrive::PostJson(const std::string& route, const std::string& body) {
    Http().MimeType = "application/json";
    return SendRequest("POST", Service().ApiUrl + route,
                       [&](TStream& request) { request.WriteBuffer(body.data(), body.size()); });
}

bool TDropBoxDrive::DoUpload(const std::string& path, TStream& stream) {
    Http().Headers.push_back(std::string("Dropbox-API-Arg: ") +
                             UploadArgument(ApiPath(path), Overwrite, m_updateRevision));
    const std::int64_t from = stream.Position();
    const bool ok = SendRequest("POST", Service().ContentUrl + kUpload, [&](TStream& body) {
        stream.SetPosition(from);
        body.CopyFrom(stream, -1);
    });
    // conflict/file: the file is there and the mode was "add", or it has another revision than
    // the update mode named.
    CheckApiResult(ok, "conflict/file");
    const bool uploaded = Http().ResultCode() == 200;
    // A refusal's body describes no file; FileInfo keeps the size the upload meant to send.
    if (uploaded) ReadMetadata(FileInfo());
    EndRequest();
    return uploaded;
}

std::int64_t TDropBoxDrive::DoDownload(const std::string& path, TStream& stream) {
    Http().Headers.push_back(std::string("Dropbox-API-Arg: ") + PathArgument(ApiPath(path), true));
    const bool ok = SendRequest("POST", Service().ContentUrl + kDownload);
    CheckApiResult(ok, "not_found");
    if (Http().ResultCode() != 200) {
        // The sync reads 404 as "no remote copy yet".
        SetResultCode(404);
        throw Exception(Format(res::wddropbox::sFileNotExist, path));
    }
    TTempStream& body = Http().Document();
    body.SetPosition(0);
    const std::int64_t result = stream.CopyFrom(body, body.Size());
    // Wiped now rather than at the next request: it may be a temporary file of database content.
    body.Clear();
    ReadMetadata(FileInfo());
    EndRequest();
    return result;
}

bool TDropBoxDrive::GetFileInfo(const std::string& path) {
    TWebDrive::GetFileInfo(path);
    const std::string apiPath = ApiPath(path);
    bool found = true;
    if (!apiPath.empty()) {
        const bool ok = PostJson(kGetMetadata, PathArgument(apiPath, false));
        CheckApiResult(ok, "not_found");
        found = Http().ResultCode() == 200;
        if (found) ReadMetadata(FileInfo());
    } else {
        // The service describes no root folder: the application folder is known to be there.
        TWebFileInfo& info = FileInfo();
        info.Name.clear();
        info.IsFolder = true;
        info.Revision = "root";
    }
    found = found && !FileInfo().IsDeleted;
    if (found && FileInfo().IsFolder) found = ListFolder(apiPath);
    EndRequest();
    return found;
}

bool TDropBoxDrive::ListFolder(const std::string& apiPath) {
    BeginRequest();
    bool ok = PostJson(kListFolder, PathArgument(apiPath, false));
    // The service promises no page size, and a page may be empty while more follow: the cursor
    // is followed until the listing says it is whole.
    for (;;) {
        CheckResult(ok);
        if (Http().ResultCode() != 200) return false;
        const TJson page = TJson::parse(ResponseText(), nullptr, false);
        if (page.is_discarded()) return true;
        FillInfo(page, FileInfo());
        const TJson* more = JsonMember(page, "has_more");
        const std::string cursor = JsonString(page, "cursor");
        if (more == nullptr || !more->is_boolean() || !more->get<bool>() || cursor.empty()) return true;
        nlohmann::ordered_json argument;
        argument["cursor"] = cursor;
        BeginRequest();
        ok = PostJson(kListFolderContinue, DumpArgument(argument, false, apiPath));
    }
}

bool TDropBoxDrive::DeleteFile(const std::string& path) {
    TWebDrive::DeleteFile(path);
    const bool ok = PostJson(kDelete, PathArgument(ApiPath(path), false));
    // path_lookup/not_found: nothing to delete.
    CheckApiResult(ok, "not_found");
    const bool deleted = Http().ResultCode() == 200;
    if (deleted) {
        const TJson answer = TJson::parse(ResponseText(), nullptr, false);
        if (const TJson* metadata = answer.is_discarded() ? nullptr : JsonMember(answer, "metadata"))
            FillInfo(*metadata, FileInfo());
    }
    EndRequest();
    return deleted;
}

bool TDropBoxDrive::UploadBufferIfRevision(const std::string& path, const void* buffer, std::int64_t count,
                                           const std::string& revision) {
    if (revision.empty()) return false;
    m_updateRevision = revision;
    try {
        const bool written = UploadBuffer(path, buffer, count);
        m_updateRevision.clear();
        return written;
    } catch (...) {
        m_updateRevision.clear();
        throw;
    }
}

bool TDropBoxDrive::DeleteFileIfRevision(const std::string& path, const std::string& revision) {
    if (revision.empty()) return false;
    TWebDrive::DeleteFile(path);
    nlohmann::ordered_json argument;
    argument["path"] = ApiPath(path);
    argument["parent_rev"] = revision;
    const bool ok = PostJson(kDelete, DumpArgument(argument, false, path));
    CheckResult(ok, "409");
    if (Http().ResultCode() == 409) {
        // Another revision by now answers a write conflict, a file already gone not_found: both
        // leave nothing deleted. Any other refusal is raised with the service's words.
        const TJson answer = TJson::parse(ResponseText(), nullptr, false);
        const std::string chain = answer.is_discarded() ? std::string() : ErrorChain(answer);
        if (!chain.ends_with("conflict/file") && !chain.ends_with("not_found")) CheckApiResult(ok, "not_found");
        EndRequest();
        return false;
    }
    EndRequest();
    return true;
}

}  // namespace qv
