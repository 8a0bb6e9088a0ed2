#pragma once

// A small HTTP/1.1 server on the line mode of TSynTcpServer: the first line of a request comes in
// as a command, the headers and the body are read from the same connection, a handler fills the
// answer. The message parts (headers, dates, cookies, forms, the conditional rules) live in
// HttpMessage.h and know nothing of sockets.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/HttpMessage.h"
#include "net/SynSrv.h"

namespace qv {

class TSynHttpServer : public TSynTcpServer {
public:
    /// Fills the answer; may reset response to send nothing.
    using TSynOnHttpGet = std::function<void(TSynHttpServer& sender, std::unique_ptr<THttpRequest>& request,
                                             std::unique_ptr<THttpRequest>& response)>;
    /// Decides an "Expect" request; accept starts as whether it asks for "100-continue".
    using TSynOnHttpExpect = std::function<void(TSynHttpServer& sender, THttpRequest& request, bool& accept)>;

    TSynHttpServer();
    ~TSynHttpServer() override;

    /// Prefer the IPv6 any-address when LocalAddress is empty (IPv4 peers are accepted as well).
    bool PreferIPv6 = false;
    /// Largest request body accepted, in bytes.
    std::int64_t MaxInputContentSize = 65536;
    TSynOnHttpGet OnHttpGet;
    TSynOnHttpExpect OnExpect;
    /// Milliseconds a request's line, headers and body may take together, counted from when its
    /// line began to be awaited (a connection's first request: from its accept); never more than
    /// 32 seconds from its line. Every read of the request, its body's included, ends by then.
    int RequestTimeout = 32000;
    /// False: every answer closes its connection ("Connection: close"), so no worker waits on a
    /// connection for a next request.
    bool KeepAlive = true;
    /// False: a request that announces a body (a Content-Length above 0, or a Transfer-Encoding)
    /// is answered 400 before a byte of the body is read, so no worker waits for one.
    bool AcceptBodies = true;
    /// The methods served, compared exactly.
    std::vector<std::string> AllowedMethods{"GET", "POST", "HEAD"};

    /// Reads the rest of a request whose first line is line and prepares the answer's defaults.
    /// False when the request has already been answered or its connection closed.
    virtual bool ReadRequest(TSynTcpSrvConnection& connection, THttpRequest& request, THttpRequest& response,
                             const std::string& line);
    /// Reads a body of length bytes into the request; false when it is refused or cut short.
    virtual bool ReadContent(TSynTcpSrvConnection& connection, THttpRequest& request, std::int64_t length);
    virtual void ProcessRequest(std::unique_ptr<THttpRequest>& request, std::unique_ptr<THttpRequest>& response);
    /// Sends the answer; closes the connection when sending fails or the answer says "close".
    virtual void SendResponse(TSynTcpSrvConnection& connection, THttpRequest& request, THttpRequest& response);
    virtual bool AcceptContentSize(std::int64_t size);

protected:
    std::unique_ptr<TTCPListenSocket> CreateSocket() override;
    void Execute(const std::string& address) override;

private:
    void ServeRequest(TSynTcpSrvConnection& connection, const std::string& line);
    /// An error page as the answer, then the connection closes.
    void SendError(TSynTcpSrvConnection& connection, THttpRequest& request, THttpRequest& response, int code);
    /// A bare status line and the empty line (interim and refused "Expect" answers).
    bool SendStatusOnly(TSynTcpSrvConnection& connection, THttpRequest& response);
};

}  // namespace qv
