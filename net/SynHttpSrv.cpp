/*
 * Serves HTTP requests on top of TSynTcpServer's line mode. Each first line a connection receives
 * goes to ServeRequest, which chains ReadRequest, ProcessRequest and SendResponse. ReadRequest
 * reads the headers and any body under one read deadline on the connection. It turns away a bad
 * method, version, framing or Expect with an error answer, and each such error answer closes the
 * connection. ProcessRequest hands both messages to OnHttpGet. SendResponse writes the head, then
 * the body from Content or ContentStream, and closes the connection when sending fails or the
 * answer carries "Connection: close".
 */
#include "net/SynHttpSrv.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "base/Locale.h"

namespace qv {

namespace {

// The ceiling for a request's headers and body together, whatever RequestTimeout says.
constexpr int kRequestTimeoutMs = 32000;
// A request that waited for a worker past its time still has this long for what it sent.
constexpr int kRequestFloorMs = 50;
// The body is read in pieces of this size, each piece with its own time-out.
constexpr std::int64_t kContentPiece = 32768;

}  // namespace

TSynHttpServer::TSynHttpServer() {
    SetPort("80");
    // Every first line that arrives on any connection becomes a whole request served on that
    // connection's worker.
    OnCommand = [this](TSynTcpSrvConnection& connection, const std::string& line) { ServeRequest(connection, line); };
}

TSynHttpServer::~TSynHttpServer() {
    // The workers call back into this object: stop them before its members go.
    SetActive(false);
}

std::unique_ptr<TTCPListenSocket> TSynHttpServer::CreateSocket() {
    std::unique_ptr<TTCPListenSocket> socket = TSynTcpServer::CreateSocket();
    socket->RaiseExcept = true;
    // IPv6Only 0 lets an IPv6 listener take IPv4-mapped peers as well.
    socket->PreferIPv4 = !PreferIPv6;
    socket->IPv6Only = 0;
    return socket;
}

void TSynHttpServer::Execute(const std::string& address) {
    std::string effective = address;
    // An empty address becomes the any-address of the preferred family.
    if (effective.empty()) effective = PreferIPv6 ? "::0" : "0.0.0.0";
    if (effective == "::0") {
        // Hosts without IPv6 refuse the bind; they are served on IPv4 instead.
        TTCPListenSocket probe;
        // Without exceptions, a failed bind shows up in LastError. The probe is closed again so
        // that the real bind finds the port free.
        probe.RaiseExcept = false;
        probe.IPv6Only = 0;
        probe.Bind(effective, Port());
        if (probe.LastError() != 0) effective = "0.0.0.0";
        probe.CloseSocket();
    }
    TSynTcpServer::Execute(effective);
}

void TSynHttpServer::ServeRequest(TSynTcpSrvConnection& connection, const std::string& line) {
    auto request = std::make_unique<THttpRequest>();
    auto response = std::make_unique<THttpRequest>();
    // False means the request has already been answered or its connection closed.
    if (!ReadRequest(connection, *request, *response, line)) return;
    ProcessRequest(request, response);
    // The handler may reset either message to send nothing. A closed connection is no longer
    // Active, so nothing is sent on it.
    if (response && request && connection.Active()) SendResponse(connection, *request, *response);
}

bool TSynHttpServer::SendStatusOnly(TSynTcpSrvConnection& connection, THttpRequest& response) {
    std::string text = response.StatusLine();
    text += "\r\n\r\n";
    // True only when SendBuffer took the whole text.
    return connection.Socket().SendBuffer(text.data(), text.size()) == text.size();
}

void TSynHttpServer::SendError(TSynTcpSrvConnection& connection, THttpRequest& request, THttpRequest& response,
                               int code) {
    response.SetError(code);
    SendResponse(connection, request, response);
    // Close marks the connection inactive, so the line loop in Execute stops after this request.
    connection.Close();
}

bool TSynHttpServer::ReadRequest(TSynTcpSrvConnection& connection, THttpRequest& request, THttpRequest& response,
                                 const std::string& line) {
    request.Connection = &connection;
    response.Connection = &connection;
    SetHeader(response.Headers, "Server", kSynHttpServerName);

    TRequestLine parts = SplitRequestLine(line);
    request.Method = parts.Method;
    request.URI = parts.Uri;
    request.Protocol = parts.Protocol;
    // The comparison is case-sensitive, so "get" is answered 405 under the default list.
    if (std::find(AllowedMethods.begin(), AllowedMethods.end(), request.Method) == AllowedMethods.end()) {
        SendError(connection, request, response, 405);
        return false;
    }

    TTCPBlockSocket& socket = connection.Socket();
    THeaderBlockReader reader(request.Headers);
    const std::uint32_t start = Clock().TickCount();
    // The request's time counts from its line's wait; what is already here is still read. One
    // deadline for the headers and the body: however the bytes are spread over reads, the request
    // ends by then.
    int budget = kRequestTimeoutMs;
    if (RequestTimeout > 0) {
        // Unsigned subtraction survives a tick wrap, and the clamp keeps the cast in range. For
        // example, with RequestTimeout 32000 and a line awaited for 5000 ms the budget is 27000.
        // After 40000 ms of waiting it is max(50, -8000) = 50.
        const std::uint32_t used = std::min<std::uint32_t>(start - connection.RequestStart(), INT32_MAX);
        budget = std::min(budget, std::max(kRequestFloorMs, RequestTimeout - static_cast<int>(used)));
    }
    // Until it is cleared, every ReadLine and ReadBytes on the connection is capped to this tick.
    connection.SetReadDeadline(start + static_cast<std::uint32_t>(budget));
    struct TDeadlineScope {
        TSynTcpSrvConnection& connection;
        // The deadline is cleared on every return path, so the wait for the next request's line is
        // not cut short by it.
        ~TDeadlineScope() { connection.ClearReadDeadline(); }
    } deadlineScope{connection};
    bool headersOk = false;
    for (;;) {
        std::uint32_t elapsed = Clock().TickCount() - start;
        if (elapsed >= static_cast<std::uint32_t>(budget)) break;
        socket.SetLastError(0);
        // For example, with a budget of 27000 and 1000 ms elapsed, this read may take 26000 ms.
        std::string header = connection.ReadLine(budget - static_cast<int>(elapsed));
        if (socket.LastError() != 0) break;
        // A line that is no field (RFC 9112 5.1: a name that is not a token, a blank before the
        // colon included) ends the request at once, before any body byte is read.
        THeaderBlockReader::TResult r = reader.AddLine(header);
        if (r == THeaderBlockReader::TResult::Done) {
            headersOk = true;
            break;
        }
        if (r != THeaderBlockReader::TResult::More) break;
    }
    if (!headersOk) {
        // The 400 answer is prepared without the partial headers of the refused request.
        request.Headers.Clear();
        SendError(connection, request, response, 400);
        return false;
    }

    request.DecodeUri(true);

    const THttpVersion version = DecideHttpVersion(request.Protocol);
    if (version == THttpVersion::Missing) {
        // A request line without a version cannot read a status line: nothing to answer.
        connection.Close();
        return false;
    }
    if (version == THttpVersion::Unsupported) {
        SendError(connection, request, response, 400);
        return false;
    }
    // A request announced as HTTP/1.0 is answered as HTTP/1.0.
    response.Protocol = version == THttpVersion::Http11 ? "HTTP/1.1" : "HTTP/1.0";

    // Framing before any interim answer: a request whose end is unknown gets no 100 Continue.
    std::int64_t length = 0;
    const TRequestFraming framing = RequestFraming(request.Headers, length);
    // This check comes before the framing verdict, so with bodies off a Transfer-Encoding gets 400
    // rather than 501.
    if (!AcceptBodies && (length > 0 || request.Headers.IndexOfName("Transfer-Encoding") >= 0)) {
        SendError(connection, request, response, 400);
        return false;
    }
    switch (framing) {
        case TRequestFraming::Ok:
            break;
        case TRequestFraming::Bad:
            SendError(connection, request, response, 400);
            return false;
        case TRequestFraming::Unsupported:
            SendError(connection, request, response, 501);
            return false;
    }

    // Expect is honoured only for HTTP/1.1; on HTTP/1.0 it is ignored.
    if (version == THttpVersion::Http11 && request.Headers.IndexOfName("Expect") >= 0) {
        bool accept = SameTextAscii(GetHeader(request.Headers, "Expect"), "100-continue");
        if (OnExpect) OnExpect(*this, request, accept);
        if (!accept) {
            // The announced body stays unread, so the connection cannot carry another request and
            // is closed.
            response.SetStatus(417);
            SendStatusOnly(connection, response);
            connection.Close();
            return false;
        }
        response.SetStatus(100);
        if (!SendStatusOnly(connection, response)) {
            connection.Close();
            return false;
        }
    }

    if (length > 0 && !ReadContent(connection, request, length)) {
        SendError(connection, request, response, 400);
        return false;
    }

    // The answer stays 404 unless the handler sets a status.
    response.SetStatus(404);
    ChooseConnectionHeader(request, response);
    // This overrides whatever ChooseConnectionHeader chose.
    if (!KeepAlive) SetHeader(response.Headers, "Connection", "close");
    if (request.Method == "POST") request.DecodeFormFields();
    return true;
}

bool TSynHttpServer::AcceptContentSize(std::int64_t size) {
    // A body of exactly MaxInputContentSize is accepted; with the default, 65537 bytes is refused.
    return size <= MaxInputContentSize;
}

bool TSynHttpServer::ReadContent(TSynTcpSrvConnection& connection, THttpRequest& request, std::int64_t length) {
    // The size is checked before the buffer is allocated, so a huge Content-Length allocates
    // nothing.
    if (!AcceptContentSize(length)) return false;
    std::string body;
    body.resize(static_cast<std::size_t>(length));
    std::int64_t done = 0;
    while (done < length) {
        std::int64_t piece = std::min(kContentPiece, length - done);
        // Each piece within its own time and, in all, within the request's read deadline.
        int timeout = std::max<int>(1000, static_cast<int>(piece * 1000 / 1024));
        connection.Socket().SetLastError(0);
        std::size_t got = connection.ReadBytes(body.data() + done, static_cast<std::size_t>(piece), timeout);
        // A short read or a socket error fails the whole body, and the caller then answers 400.
        if (got != static_cast<std::size_t>(piece) || connection.Socket().LastError() != 0) return false;
        done += piece;
    }
    auto stream = std::make_unique<TMemoryStream>();
    // The bytes are offered both as Content and as a stream positioned at its start.
    stream->WriteBuffer(body.data(), body.size());
    stream->SetPosition(0);
    request.Content = std::move(body);
    request.ContentStream = std::move(stream);
    return true;
}

void TSynHttpServer::ProcessRequest(std::unique_ptr<THttpRequest>& request, std::unique_ptr<THttpRequest>& response) {
    if (OnHttpGet) OnHttpGet(*this, request, response);
}

void TSynHttpServer::SendResponse(TSynTcpSrvConnection& connection, THttpRequest& request, THttpRequest& response) {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    // PrepareResponse decides whether a body goes out and which range of it, as offset and length.
    bool body = PrepareResponse(request, response, NowGmt(), offset, length);
    std::string head = ResponseHead(response);
    bool fromStream = body && response.ContentStream;
    if (body && !fromStream)
        head.append(response.Content, static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    TTCPBlockSocket& socket = connection.Socket();
    bool ok = socket.SendBuffer(head.data(), head.size()) == head.size();
    if (ok && fromStream) {
        // The seek is relative to the stream's current position, not to its start.
        response.ContentStream->Seek(offset, TSeekOrigin::soCurrent);
        ok = SendStream(socket, *response.ContentStream, length, false);
    }
    if (!ok || HeaderHasToken(response.Headers, "Connection", "close")) connection.Close();
}

}  // namespace qv
